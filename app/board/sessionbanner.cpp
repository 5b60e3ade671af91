// The banner over a board that met an expired session on its own, and its sign-in button.
#include "board/sessionbanner.h"

#include "notes/waitingtexts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

SessionBanner::SessionBanner(std::function<void()> signIn, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("sessionBanner"));
    setAccessibleName(kText);
    // QLabel is itself a QFrame, so the frame rules are scoped to this object's name; unscoped,
    // the text would take the background and border too.
    setStyleSheet(QStringLiteral("QFrame#sessionBanner{background:#FEF3C7;"
                                 "border-bottom:1px solid #FCD34D;} "
                                 "QLabel{color:#78350F;}"));

    text = new QLabel(kText);
    text->setObjectName(QStringLiteral("sessionBannerText"));
    // Plain text, so the message is never read as markup.
    text->setTextFormat(Qt::PlainText);

    auto* button = new QPushButton(QStringLiteral("Sign in"));
    button->setObjectName(QStringLiteral("sessionSignInButton"));
    button->setAccessibleName(QStringLiteral("Sign in"));
    button->setCursor(Qt::PointingHandCursor);
    // The callback is moved into the connection and runs on each click.
    connect(button, &QPushButton::clicked, this, [signIn = std::move(signIn)] { signIn(); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    // Stretches on both sides keep the text and the button together in the middle of the row.
    row->addStretch(1);
    row->addWidget(text);
    row->addWidget(button);
    row->addStretch(1);
    // Hidden until the board shows it.
    hide();
}

void SessionBanner::setWaiting(int waiting)
{
    // A count of zero or less falls back to kText; with 3, the text from signInToSendText(3) is
    // shown. The accessible name is kept in step, so assistive tools read the same words.
    const QString now = waiting > 0 ? signInToSendText(waiting) : kText;
    text->setText(now);
    setAccessibleName(now);
}
