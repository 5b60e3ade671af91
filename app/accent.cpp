/*
 * Keeps the accent colour in each application's settings store, builds the style sheets that carry
 * a colour, and builds a row with one swatch button per entry of ProfileMenu::kAccents. A click on
 * a swatch applies its colour to the whole application, the account button and the plan label,
 * then stores it where storedAccent reads it, so the next start finds it.
 */
#include "accent.h"

#include "profilemenu.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QToolButton>

namespace {

// The same key is read by storedAccent and written by the swatch handler; changing it on one side
// only loses the stored accent.
const QString kAccentKey = QStringLiteral("accent");

} // namespace

QString storedAccent(const QString& appName)
{
    QSettings settings(QStringLiteral("Tesselo"), appName);
    // A missing key gives an invalid value, which converts to an empty string.
    return settings.value(kAccentKey).toString();
}

QString accountButtonStyle(const QString& hex)
{
    return QStringLiteral(
               "QToolButton{background:%1;color:white;font-weight:bold;border:none;"
               "border-radius:14px;min-width:28px;max-width:28px;min-height:28px;max-height:28px;}"
               "QToolButton::menu-indicator{image:none;}")
        .arg(hex);
}

QString planLabelStyle(const QString& hex)
{
    return QStringLiteral("color:%1;font-size:11px;font-weight:bold;").arg(hex);
}

QString applicationAccentRule(const QString& hex)
{
    // Both %1 markers are filled by the one arg call.
    return QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                          "QPushButton#tePrimary{background:%1;color:white;}")
        .arg(hex);
}

QString swatchStyle(const QString& hex)
{
    return QStringLiteral("QToolButton{background:%1;border:none;border-radius:10px;"
                          "min-width:20px;max-width:20px;min-height:20px;max-height:20px;}")
        .arg(hex);
}

QWidget* buildSwatchRow(QWidget* owner, QWidget* window, QToolButton* accountButton,
                        QLabel* planLabel, const QString& appName)
{
    auto* row = new QWidget(owner);
    row->setObjectName(QStringLiteral("swatchRow"));
    row->setAccessibleName(QStringLiteral("Theme"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 4, 12, 8);

    // QPointer lets the handler skip a button or label already destroyed, since the handler lives
    // as long as window.
    const QPointer<QToolButton> button(accountButton);
    const QPointer<QLabel> plan(planLabel);
    for (const AccentColour& accent : ProfileMenu::kAccents) {
        const QString name = QString::fromLatin1(accent.name);
        const QString hex = QString::fromLatin1(accent.hex);
        auto* swatch = new QToolButton(row);
        swatch->setObjectName(QStringLiteral("swatch") + name);
        swatch->setToolTip(name);
        swatch->setAccessibleName(name);
        swatch->setCursor(Qt::PointingHandCursor);
        swatch->setStyleSheet(swatchStyle(hex));
        // Connections end when window is destroyed; hex and appName are captured by value, one
        // copy per swatch.
        QObject::connect(swatch, &QToolButton::clicked, window, [button, plan, appName, hex] {
            // This replaces the application's whole style sheet rather than adding to it.
            qApp->setStyleSheet(applicationAccentRule(hex));
            if (button)
                button->setStyleSheet(accountButtonStyle(hex));
            if (plan)
                plan->setStyleSheet(planLabelStyle(hex));
            QSettings(QStringLiteral("Tesselo"), appName).setValue(kAccentKey, hex);
        });
        layout->addWidget(swatch);
    }
    return row;
}
