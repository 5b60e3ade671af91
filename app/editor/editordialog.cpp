// The note editor's dialog, which refuses to close while a request waits and asks before
// changes are discarded, and the builders of its controls.
#include "editor/editordialog.h"

#include "editor/checklistrows.h"
#include "ui/messages.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace {

// The names are in the order of the palette values, one per index.
const QStringList kPaletteNames = {
    QStringLiteral("No colour"), QStringLiteral("Red"),   QStringLiteral("Orange"),
    QStringLiteral("Yellow"),    QStringLiteral("Green"), QStringLiteral("Blue"),
    QStringLiteral("Purple"),    QStringLiteral("Grey"),
};

} // namespace

void EditorDialog::reject()
{
    // Checked first: while a request waits, Escape and the close button do nothing and ask
    // nothing.
    if (waiting)
        return;
    if (hasChanges && hasChanges()) {
        // The question runs its own event loop, in which the dialog may be destroyed; self tells
        // whether it still exists before this is touched again.
        const QPointer<EditorDialog> self(this);
        const bool discard = askDiscard(this, QStringLiteral("Larkpad"),
                                        QStringLiteral("Discard your changes to this note?"));
        if (!self || !discard)
            return;
    }
    // Runs only after any discard has been confirmed, and before the dialog closes, so that the
    // unfinished note goes away while the dialog still exists.
    if (beforeLeaving) {
        const QPointer<EditorDialog> self(this);
        if (!beforeLeaving() || !self)
            return;
    }
    QDialog::reject();
}

QPushButton* dialogButton(const QString& name, const QString& text, const QString& styleSheet)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    // An empty style sheet is not set, so the button keeps its default look.
    if (!styleSheet.isEmpty())
        button->setStyleSheet(styleSheet);
    return button;
}

QLineEdit* buildTitleField()
{
    auto* title = wholeTextField(QString());
    title->setObjectName(QStringLiteral("titleEdit"));
    title->setPlaceholderText(QStringLiteral("Title"));
    title->setAccessibleName(QStringLiteral("Title"));
    title->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
    return title;
}

QPlainTextEdit* buildBodyEditor()
{
    auto* body = new QPlainTextEdit;
    body->setObjectName(QStringLiteral("bodyEdit"));
    body->setPlaceholderText(QStringLiteral("Note text"));
    body->setAccessibleName(QStringLiteral("Note text"));
    body->setMinimumHeight(160);
    // Tab moves on to the next control instead of typing a tab, so no keyboard user is trapped.
    body->setTabChangesFocus(true);
    return body;
}

QString swatchStyle(const QString& hex, const QString& ring)
{
    // An empty hex value, the "No colour" swatch, is drawn white. A radius of 15 on a 30 by 30
    // button makes the swatch round.
    return QStringLiteral("QToolButton{background:%1;border:2px solid %2;border-radius:15px;}")
        .arg(hex.isEmpty() ? QStringLiteral("#ffffff") : hex, ring);
}

QToolButton* buildSwatch(const QString& hex, const QString& name)
{
    auto* swatch = new QToolButton;
    swatch->setObjectName(QStringLiteral("swatch"));
    // Kept on the button so that the selected colour can be matched by reading the swatch itself.
    swatch->setProperty("hex", hex);
    swatch->setAccessibleName(name);
    swatch->setCheckable(true);
    swatch->setFixedSize(30, 30);
    swatch->setCursor(Qt::PointingHandCursor);
    swatch->setStyleSheet(swatchStyle(hex, QStringLiteral("#dddace")));
    return swatch;
}

QString paletteName(qsizetype index)
{
    // An index outside the list gives an empty name instead of failing.
    return kPaletteNames.value(index);
}
