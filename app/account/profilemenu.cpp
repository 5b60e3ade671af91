// The account button at the end of the toolbar and its menu, filled in from the account reply.
#include "account/profilemenu.h"

#include "account/accent.h"
#include "net/accountrequest.h"
#include "net/apiclient.h"
#include "buildconfig.h"
#include "session/session.h"
#include "account/signout.h"
#include "account/updatecheck.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

// The header's three lines, filled in by the account reply.
struct Header {
    QWidget* widget = nullptr;
    QLabel* name = nullptr;
    QLabel* email = nullptr;
    QLabel* plan = nullptr;
};

// The first user-perceived character of text: a surrogate pair or a letter with its combining
// marks stays whole.
QString firstCharacter(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = finder.toNextBoundary();
    if (end <= 0)
        end = text.size();
    // The toolkit's finder may put a boundary inside a surrogate pair when letters of some
    // scripts follow (an emoji before Devanagari, Thai, Khmer or Myanmar); no character ends
    // there.
    if (end < text.size() && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
        ++end;
    return text.left(end);
}

QToolButton* buildAccountButton(QWidget* parent, const QString& accent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("accountButton"));
    button->setText(QStringLiteral("U"));
    button->setToolTip(QStringLiteral("Account"));
    button->setAccessibleName(QStringLiteral("Account"));
    button->setCursor(Qt::PointingHandCursor);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet(accountButtonStyle(accent));
    return button;
}

QLabel* buildLabel(QWidget* owner, const char* objectName, const QString& text,
                   Qt::TextFormat format, const QString& style)
{
    auto* label = new QLabel(text, owner);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(format);
    if (!style.isEmpty())
        label->setStyleSheet(style);
    return label;
}

// The name in bold (escaped rich text); the e-mail and the plan exactly as the service sends
// them, so no markup in them ever takes effect.
Header buildHeader(QMenu* menu, const QString& accent)
{
    Header header;
    header.widget = new QWidget(menu);
    header.widget->setObjectName(QStringLiteral("accountHeader"));
    auto* layout = new QVBoxLayout(header.widget);
    layout->setContentsMargins(12, 8, 12, 8);
    header.name = buildLabel(header.widget, "nameLabel", QStringLiteral("<b>User</b>"),
                             Qt::RichText, QString());
    header.email = buildLabel(header.widget, "emailLabel", QString(), Qt::PlainText,
                              QStringLiteral("color:#777;font-size:11px;"));
    header.plan =
        buildLabel(header.widget, "planLabel", QString(), Qt::PlainText, planLabelStyle(accent));
    layout->addWidget(header.name);
    layout->addWidget(header.email);
    layout->addWidget(header.plan);

    auto* action = new QWidgetAction(menu);
    action->setObjectName(QStringLiteral("headerAction"));
    action->setDefaultWidget(header.widget);
    menu->addAction(action);
    return header;
}

QAction* addEntry(QMenu* menu, const char* objectName, const QString& text)
{
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    return action;
}

// Tells whether the menu's highlight last moved by a key rather than by the mouse.
class KeyboardWatch : public QObject {
public:
    using QObject::QObject;

    bool byKeyboard = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            byKeyboard = true;
        else if (event->type() == QEvent::MouseMove)
            byKeyboard = false;
        return QObject::eventFilter(watched, event);
    }
};

void buildThemeRow(QMenu* menu, QWidget* swatches)
{
    auto* row = new QWidget(menu);
    row->setObjectName(QStringLiteral("themeRow"));
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildLabel(row, "themeCaption", QStringLiteral("Theme"), Qt::PlainText,
                                 QStringLiteral("color:#777;font-size:10px;margin-left:12px;")));
    layout->addWidget(swatches);

    auto* action = new QWidgetAction(menu);
    action->setObjectName(QStringLiteral("themeAction"));
    action->setDefaultWidget(row);
    menu->addAction(action);

    // The keyboard reaching the row gives the focus to its swatches, and takes it back to the
    // menu when it moves on.
    auto* watch = new KeyboardWatch(menu);
    menu->installEventFilter(watch);
    QObject::connect(menu, &QMenu::hovered, menu, [menu, action, swatches, watch](QAction* at) {
        if (at == action && watch->byKeyboard)
            swatches->setFocus(Qt::TabFocusReason);
        else if (at != action && swatches->isAncestorOf(QApplication::focusWidget()))
            menu->setFocus(Qt::TabFocusReason);
    });
}

void display(const Account& account, QToolButton* button, const Header& header)
{
    if (!account.name.isEmpty())
        header.name->setText(QStringLiteral("<b>") + account.name.toHtmlEscaped() +
                             QStringLiteral("</b>"));
    header.email->setText(account.email);
    header.plan->setText(account.plan);
    // Doubled, an "&" shows as itself rather than marking the next letter as a shortcut.
    button->setText(
        accountInitials(account.name, account.email).replace(QLatin1Char('&'), QStringLiteral("&&")));
    const QString who = !account.name.trimmed().isEmpty() ? account.name : account.email;
    if (!who.isEmpty())
        button->setAccessibleDescription(who);
}

// The header of an account button's menu, or an incomplete one when it has none.
Header headerOf(QToolButton* button)
{
    QMenu* menu = button ? button->menu() : nullptr;
    if (!menu)
        return {};
    return {nullptr, menu->findChild<QLabel*>(QStringLiteral("nameLabel")),
            menu->findChild<QLabel*>(QStringLiteral("emailLabel")),
            menu->findChild<QLabel*>(QStringLiteral("planLabel"))};
}

void displayOn(QWidget* button, const Account& account)
{
    auto* toolButton = qobject_cast<QToolButton*>(button);
    const Header header = headerOf(toolButton);
    if (header.name && header.email && header.plan)
        display(account, toolButton, header);
}

// Where an account button's account comes from: the account requests, and whether the
// service has named the account in this run.
class AccountSource : public QObject {
    Q_OBJECT

public:
    AccountSource(QToolButton* button, std::function<void(const Account&)> onAccount)
        : QObject(button), button(button), onAccount(std::move(onAccount))
    {
        setObjectName(QStringLiteral("accountSource"));
    }

    void ask(ApiClient::Renewal renewal, std::function<void()> expired)
    {
        asking = true;
        getAnswer(this, QStringLiteral("/api/me"), renewal,
                  [this, expired = std::move(expired)](const AsyncAnswer& answer) {
                      asking = false;
                      take(answer, expired);
                  });
    }

    bool answered = false;
    bool asking = false;

private:
    void take(const AsyncAnswer& answer, const std::function<void()>& expired)
    {
        // For a session renewed since: the next list of the new one asks again.
        if (answer.token != Session::token)
            return;
        if (answer.status == 401 && expired)
            expired();
        // A failure says nothing about the account: what is shown (the cached one) stays.
        if (!answer.ok())
            return;
        answered = true;
        const Account account = Account::fromReply(answer.reply);
        // Known from here on, for the sign-in asked for when the session expires.
        if (!account.email.isEmpty())
            Session::email = account.email;
        displayOn(button, account);
        if (onAccount && !account.isEmpty())
            onAccount(account);
    }

    QToolButton* button; // the parent
    std::function<void(const Account&)> onAccount;
};

} // namespace

QString accountInitials(const QString& name, const QString& email)
{
    QString source = name;
    if (name.trimmed().isEmpty())
        source = email.left(email.indexOf(QLatin1Char('@'))); // all of it without an "@"
    static const QRegularExpression separators(QStringLiteral("[ ._-]+"));
    const QStringList parts = source.split(separators, Qt::SkipEmptyParts);
    QString first = parts.isEmpty() ? QString() : firstCharacter(parts.at(0));
    const QString second = parts.size() < 2 ? QString() : firstCharacter(parts.at(1));
    if (first.isEmpty())
        first = QStringLiteral("U");
    return (first + second).toUpper();
}

QWidget* ProfileMenu::makeButton(QWidget* parent, const QString& appName, const QString& appKey,
                                 const QString& version,
                                 std::function<void(const Account&)> onAccount)
{
    const QString stored = storedAccent(appName);
    const QString accent = stored.isEmpty() ? QString::fromLatin1(kDefaultAccent) : stored;
    QToolButton* button = buildAccountButton(parent, accent);
    if (!stored.isEmpty())
        qApp->setStyleSheet(applicationAccentRule(stored));
    useAccent(stored);

    auto* menu = new QMenu(button);
    menu->setObjectName(QStringLiteral("accountMenu"));
    menu->setAccessibleName(QStringLiteral("Account"));
    // The menu sits below the toolbar, whose white label text would otherwise reach the header
    // and hide the name on the menu's light background.
    menu->setStyleSheet(QStringLiteral("QLabel{color:palette(window-text);}"));
    const Header header = buildHeader(menu, accent);
    menu->addSeparator();

    QObject::connect(
        addEntry(menu, "profileSettingsAction", QStringLiteral("Profile settings")),
        &QAction::triggered, parent,
        [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(LARKPAD_ACCOUNT_PAGE_URL))); });

    QObject::connect(addEntry(menu, "checkUpdatesAction", QStringLiteral("Check for updates")),
                     &QAction::triggered, parent,
                     [parent, appKey, version] { startUpdateCheck(parent, appKey, version); });

    buildThemeRow(menu, buildSwatchRow(menu, parent, button, header.plan, appName));
    menu->addSeparator();
    QObject::connect(addEntry(menu, "signOutAction", QStringLiteral("Sign out")),
                     &QAction::triggered, parent, [parent] { signOut(parent); });

    button->setMenu(menu);
    // The window's start asks for the account as it asks for the notes.
    (new AccountSource(button, std::move(onAccount)))->ask(ApiClient::Renewal::Ask, {});
    return button;
}

void showAccountReply(QWidget* button, const QJsonObject& reply)
{
    displayOn(button, Account::fromReply(reply));
}

void showAccount(QWidget* button, const Account& account)
{
    displayOn(button, account);
}

void askAccountAgain(QWidget* button, std::function<void()> expired)
{
    auto* source = button ? button->findChild<AccountSource*>(QStringLiteral("accountSource"),
                                                              Qt::FindDirectChildrenOnly)
                          : nullptr;
    if (source && !source->answered && !source->asking)
        source->ask(ApiClient::Renewal::Never, std::move(expired));
}

#include "profilemenu.moc"
