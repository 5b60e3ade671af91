/*
 * Makes the toolbar's account button: a QToolButton owned by parent that shows the letter U and
 * has a tooltip and accessible name. It has no menu or action.
 */
#include "profilemenu.h"

#include <QToolButton>

QWidget* ProfileMenu::makeButton(QWidget* parent, const QString& appName, const QString& appKey,
                                 const QString& version)
{
    // Holds the account's place in the toolbar; it has no menu yet.
    Q_UNUSED(appName);
    Q_UNUSED(appKey);
    Q_UNUSED(version);
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("accountButton"));
    button->setText(QStringLiteral("U"));
    button->setToolTip(QStringLiteral("Account"));
    button->setAccessibleName(QStringLiteral("Account"));
    button->setCursor(Qt::PointingHandCursor);
    // The 14px radius is half the fixed 28px width and height, so the square button is drawn as a
    // circle.
    button->setStyleSheet(QStringLiteral(
        "QToolButton{background:#2F6FED;color:white;font-weight:bold;border:none;"
        "border-radius:14px;min-width:28px;max-width:28px;min-height:28px;max-height:28px;}"));
    return button;
}
