// The accent colour: the one picked and kept in the settings, what it colours, and the account
// menu's row of swatches that picks it.
#include "account/accent.h"

#include "account/profilemenu.h"

#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSettings>
#include <QSignalBlocker>
#include <QToolButton>

namespace {

const QString kAccentKey = QStringLiteral("accent");
const QString kCurrentDescription = QStringLiteral("Current accent");

QString& pickedAccent()
{
    static QString picked;
    return picked;
}

// One swatch of the Theme row: a disc of its colour (its style sheet), with a white check mark
// while it is the accent picked and a dark ring around it while it has the focus.
class Swatch : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QToolButton::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF disc = QRectF(rect()).adjusted(kRing, kRing, -kRing, -kRing);
        if (isChecked()) {
            QPainterPath tick;
            tick.moveTo(disc.left() + disc.width() * 0.27, disc.top() + disc.height() * 0.52);
            tick.lineTo(disc.left() + disc.width() * 0.44, disc.top() + disc.height() * 0.69);
            tick.lineTo(disc.left() + disc.width() * 0.74, disc.top() + disc.height() * 0.33);
            painter.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPath(tick);
        }
        if (hasFocus()) {
            painter.setPen(QPen(QColor(0x1F, 0x29, 0x37), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }

public:
    // The room around the disc where the focus ring is drawn (the style sheet's margin).
    static constexpr int kRing = 4;
};

// Moves the focus along the swatches with the arrow keys and Tab (Tab leaves the row past its
// ends, to the menu's next entry), and picks the focused one with Return or Enter; Space picks
// it as it presses any button.
class SwatchKeys : public QObject {
public:
    SwatchKeys(QList<QToolButton*> swatches, QObject* parent)
        : QObject(parent), swatches(std::move(swatches))
    {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* swatch = qobject_cast<QToolButton*>(watched);
        const qsizetype at = swatches.indexOf(swatch);
        if (at < 0)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const qsizetype count = swatches.size();
        switch (key->key()) {
        case Qt::Key_Left:
            swatches.at((at + count - 1) % count)->setFocus(Qt::BacktabFocusReason);
            return true;
        case Qt::Key_Right:
            swatches.at((at + 1) % count)->setFocus(Qt::TabFocusReason);
            return true;
        case Qt::Key_Tab:
            if (at + 1 >= count || key->modifiers() != Qt::NoModifier)
                return false;
            swatches.at(at + 1)->setFocus(Qt::TabFocusReason);
            return true;
        case Qt::Key_Backtab:
            if (at == 0)
                return false;
            swatches.at(at - 1)->setFocus(Qt::BacktabFocusReason);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (!key->isAutoRepeat())
                swatch->click();
            return true;
        default:
            return false;
        }
    }

private:
    QList<QToolButton*> swatches;
};

// Checks the swatch of hex and unchecks the others; the row's focus goes to the checked one.
void markCurrent(QWidget* row, const QList<QToolButton*>& swatches, const QString& hex)
{
    QToolButton* current = nullptr;
    for (QToolButton* swatch : swatches) {
        const bool isCurrent =
            swatch->property("hex").toString().compare(hex, Qt::CaseInsensitive) == 0;
        const QSignalBlocker quiet(swatch);
        swatch->setChecked(isCurrent);
        swatch->setAccessibleDescription(isCurrent ? kCurrentDescription : QString());
        if (isCurrent)
            current = swatch;
    }
    row->setFocusProxy(current ? current : swatches.value(0));
}

} // namespace

QString accentColour()
{
    const QString& picked = pickedAccent();
    return !picked.isEmpty() && QColor::isValidColor(picked) ? picked
                                                             : QString::fromLatin1(kBrandColour);
}

void useAccent(const QString& hex)
{
    pickedAccent() = hex;
    const QString colour = accentColour();
    const QString primary = primaryButtonStyle(colour);
    for (QWidget* widget : QApplication::allWidgets()) {
        const QString name = widget->objectName();
        if (name == QLatin1String("addNoteButton") || name == QLatin1String("saveButton"))
            widget->setStyleSheet(primary);
        else if (name == QLatin1String("noteCard"))
            widget->update();
    }
}

QString primaryButtonStyle(const QString& hex)
{
    return QStringLiteral(
               "background:%1;color:white;padding:6px 14px;font-weight:600;border-radius:6px;")
        .arg(hex);
}

QString storedAccent(const QString& appName)
{
    QSettings settings(QStringLiteral("Tesselo"), appName);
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
    return QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                          "QPushButton#tePrimary{background:%1;color:white;}")
        .arg(hex);
}

QString swatchStyle(const QString& hex)
{
    // The margin leaves room for the focus ring around the disc.
    return QStringLiteral("QToolButton{background:%1;border:none;border-radius:10px;"
                          "min-width:20px;max-width:20px;min-height:20px;max-height:20px;"
                          "margin:%2px;}")
        .arg(hex)
        .arg(Swatch::kRing);
}

QWidget* buildSwatchRow(QWidget* owner, QWidget* window, QToolButton* accountButton,
                        QLabel* planLabel, const QString& appName)
{
    auto* row = new QWidget(owner);
    row->setObjectName(QStringLiteral("swatchRow"));
    row->setAccessibleName(QStringLiteral("Theme"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 4, 12, 8);

    const QPointer<QToolButton> button(accountButton);
    const QPointer<QLabel> plan(planLabel);
    QList<QToolButton*> swatches;
    for (const AccentColour& accent : ProfileMenu::kAccents) {
        const QString name = QString::fromLatin1(accent.name);
        const QString hex = QString::fromLatin1(accent.hex);
        auto* swatch = new Swatch(row);
        swatch->setObjectName(QStringLiteral("swatch") + name);
        swatch->setProperty("hex", hex);
        swatch->setToolTip(name);
        swatch->setAccessibleName(name);
        swatch->setCursor(Qt::PointingHandCursor);
        // Checked while it is the accent picked, which assistive tools announce.
        swatch->setCheckable(true);
        swatch->setFocusPolicy(Qt::TabFocus);
        swatch->setStyleSheet(swatchStyle(hex));
        swatches.append(swatch);
        layout->addWidget(swatch);
    }
    const QPointer<QWidget> guardRow(row);
    auto* keys = new SwatchKeys(swatches, row);
    for (QToolButton* swatch : std::as_const(swatches)) {
        const QString hex = swatch->property("hex").toString();
        // A click, a key or an assistive tool's toggle checks the swatch: that is the pick.
        // Unchecking the current one picks nothing, and it stays checked.
        QObject::connect(
            swatch, &QToolButton::toggled, window,
            [button, plan, appName, hex, guardRow, swatches, swatch](bool checked) {
                if (!checked) {
                    const QSignalBlocker quiet(swatch);
                    swatch->setChecked(true);
                    return;
                }
                qApp->setStyleSheet(applicationAccentRule(hex));
                if (button)
                    button->setStyleSheet(accountButtonStyle(hex));
                if (plan)
                    plan->setStyleSheet(planLabelStyle(hex));
                useAccent(hex);
                if (guardRow)
                    markCurrent(guardRow, swatches, hex);
                QSettings(QStringLiteral("Tesselo"), appName).setValue(kAccentKey, hex);
            });
        swatch->installEventFilter(keys);
    }
    // The menu gives the focus to the row when the keyboard reaches it; the row passes it on.
    row->setFocusPolicy(Qt::TabFocus);
    markCurrent(row, swatches, storedAccent(appName));
    return row;
}
