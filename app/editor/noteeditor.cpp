// The note editor: a modal dialog with the note's title, text or checklist, colour, labels and
// pin, and its Save, Archive and Delete.
#include "editor/noteeditor.h"

#include "account/accent.h"
#include "editor/checklistrows.h"
#include "editor/noteconflict.h"
#include "editor/plaintext.h"
#include "notes/palette.h"
#include "ui/messages.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace {

const QString kTitle = QStringLiteral("Larkpad");

// What a screen reader calls each swatch, in palette order.
const QStringList kPaletteNames = {
    QStringLiteral("No colour"), QStringLiteral("Red"),   QStringLiteral("Orange"),
    QStringLiteral("Yellow"),    QStringLiteral("Green"), QStringLiteral("Blue"),
    QStringLiteral("Purple"),    QStringLiteral("Grey"),
};

// The editor's dialog. While one of its requests waits it refuses to close (Escape, the close
// button), so that a request that fails still finds the dialog and every edit in it. With
// changes, closing asks first.
class EditorDialog : public QDialog {
public:
    using QDialog::QDialog;

    void reject() override
    {
        if (waiting)
            return;
        if (hasChanges && hasChanges()) {
            const QPointer<EditorDialog> self(this);
            const bool discard =
                askDiscard(this, kTitle, QStringLiteral("Discard your changes to this note?"));
            if (!self || !discard)
                return;
        }
        QDialog::reject();
    }

    bool waiting = false;
    std::function<bool()> hasChanges;
};

// The widgets that the handlers read or switch; all belong to the dialog.
struct EditorWidgets {
    QLineEdit* title = nullptr;
    QCheckBox* checklistBox = nullptr;
    QPlainTextEdit* body = nullptr;
    QLineEdit* labels = nullptr;
    QCheckBox* pinned = nullptr;
    QPushButton* archive = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* save = nullptr;
};

// A push button of the dialog. None is auto-default: Return in the title, a checklist item or
// the labels would otherwise press the first button after it (a row's "×", say).
QPushButton* dialogButton(const QString& name, const QString& text, const QString& styleSheet)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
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
    return QStringLiteral("QToolButton{background:%1;border:2px solid %2;border-radius:15px;}")
        .arg(hex.isEmpty() ? QStringLiteral("#ffffff") : hex, ring);
}

// One swatch for a palette value. Checkable, so that assistive tools can tell the ringed one;
// its style sheet gives the checked state no look of its own.
QToolButton* buildSwatch(const QString& hex, const QString& name)
{
    auto* swatch = new QToolButton;
    swatch->setObjectName(QStringLiteral("swatch"));
    swatch->setProperty("hex", hex);
    swatch->setAccessibleName(name);
    swatch->setCheckable(true);
    swatch->setFixedSize(30, 30);
    swatch->setCursor(Qt::PointingHandCursor);
    swatch->setStyleSheet(swatchStyle(hex, QStringLiteral("#dddace")));
    return swatch;
}

// The labels, each element as text, in order.
QStringList labelsOf(const QJsonObject& note)
{
    QStringList labels;
    for (const QJsonValue& label : note.value(QStringLiteral("labels")).toArray())
        labels.append(label.toString());
    return labels;
}

QJsonArray labelsFromText(const QString& text)
{
    QJsonArray labels;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString label = part.trimmed();
        if (!label.isEmpty())
            labels.append(label);
    }
    return labels;
}

const QString kSaveFailed =
    QStringLiteral("Couldn't save the note. Check your connection and try again.");
const QString kDeleteFailed =
    QStringLiteral("Couldn't delete the note. Check your connection and try again.");

} // namespace

// One run of the editor: the dialog, what it was filled with, and its actions.
class NoteEditor {
public:
    NoteEditor(QWidget* parent, NoteStore* store, const QJsonObject& note);
    ~NoteEditor() { delete dialog.data(); }
    NoteEditor(const NoteEditor&) = delete;
    NoteEditor& operator=(const NoteEditor&) = delete;

    bool run();
    // The note as Save sends it: each field the user did not touch as it was loaded.
    QJsonObject buildNote() const;
    // Shows another note, as if the editor had been opened on it.
    void fill(const QJsonObject& opened);

private:
    void build();
    void buildSwatches(QVBoxLayout* column);
    void buildButtons(QVBoxLayout* column);
    void connectActions();
    void refreshSwatches();

    void save();
    void archive();
    void remove();
    void send(const QJsonObject& built);
    bool whileWaiting(const std::function<void()>& request);
    void finish(const ApiClient::Outcome& outcome, bool done, const QString& failed);

    NoteStore* store;
    QJsonObject note;
    bool archived = false;
    // On the heap: the dialog belongs to the main window, which may be destroyed while a
    // request of the dialog waits, and take the dialog with it.
    QPointer<EditorDialog> dialog;
    EditorWidgets w;
    std::unique_ptr<ChecklistRows> rows;
    QList<QToolButton*> swatches;
    QString selectedColour;
    // What the text fields showed once filled, and what Save sent then.
    QString titleShown;
    QString bodyShown;
    QString labelsShown;
    QJsonObject unedited;
    // The edits' way to the service, against the revision of the note filled in.
    std::unique_ptr<NoteChanges> changes;
};

NoteEditor::NoteEditor(QWidget* parent, NoteStore* store, const QJsonObject& note)
    : store(store), dialog(new EditorDialog(parent))
{
    build();
    connectActions();
    fill(note);
}

void NoteEditor::build()
{
    dialog->setObjectName(QStringLiteral("noteEditor"));
    dialog->setWindowTitle(QStringLiteral("Note"));
    dialog->resize(520, 620);
    auto* column = new QVBoxLayout(dialog);

    w.title = buildTitleField();
    column->addWidget(w.title);

    w.checklistBox = new QCheckBox(QStringLiteral("Checklist"));
    w.checklistBox->setObjectName(QStringLiteral("checklistBox"));
    column->addWidget(w.checklistBox);

    w.body = buildBodyEditor();
    column->addWidget(w.body);

    rows = std::make_unique<ChecklistRows>(dialog);
    column->addWidget(rows->area());

    column->addWidget(new QLabel(QStringLiteral("Color")));
    buildSwatches(column);

    column->addWidget(new QLabel(QStringLiteral("Labels (comma separated)")));
    w.labels = wholeTextField(QString());
    w.labels->setObjectName(QStringLiteral("labelsEdit"));
    w.labels->setAccessibleName(QStringLiteral("Labels"));
    column->addWidget(w.labels);

    w.pinned = new QCheckBox(QStringLiteral("Pinned"));
    w.pinned->setObjectName(QStringLiteral("pinnedBox"));
    column->addWidget(w.pinned);

    column->addStretch(0);
    buildButtons(column);
}

void NoteEditor::buildSwatches(QVBoxLayout* column)
{
    auto* swatchRow = new QHBoxLayout;
    for (qsizetype i = 0; i < kPalette.size(); ++i) {
        const QString hex = kPalette.at(i);
        QToolButton* swatch = buildSwatch(hex, kPaletteNames.value(i));
        // On toggled, not clicked: assistive tools toggle a checkable button without clicking
        // it. Toggling the selected swatch off only puts its check back: a colour stays chosen.
        QObject::connect(swatch, &QToolButton::toggled, dialog, [this, hex](bool checked) {
            if (checked)
                selectedColour = hex;
            if (checked || hex == selectedColour)
                refreshSwatches();
        });
        swatches.append(swatch);
        swatchRow->addWidget(swatch);
    }
    swatchRow->addStretch(0);
    column->addLayout(swatchRow);
}

void NoteEditor::buildButtons(QVBoxLayout* column)
{
    w.archive = dialogButton(QStringLiteral("archiveButton"), QStringLiteral("Archive"), QString());
    w.remove = dialogButton(QStringLiteral("deleteButton"), QStringLiteral("Delete"),
                            QStringLiteral("color:#c0362c;"));
    w.cancel = dialogButton(QStringLiteral("cancelButton"), QStringLiteral("Cancel"), QString());
    w.save = dialogButton(QStringLiteral("saveButton"), QStringLiteral("Save"),
                          primaryButtonStyle(accentColour()));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(w.archive);
    buttonRow->addWidget(w.remove);
    buttonRow->addStretch(0);
    buttonRow->addWidget(w.cancel);
    buttonRow->addWidget(w.save);
    column->addLayout(buttonRow);
}

void NoteEditor::fill(const QJsonObject& opened)
{
    note = opened;
    archived = note.value(QStringLiteral("archived")).toBool();
    w.archive->setText(archived ? QStringLiteral("Unarchive") : QStringLiteral("Archive"));
    // Filling is no switch of mode: the rows and the text are shown as loaded.
    const QSignalBlocker quiet(w.checklistBox);
    rows->clear();
    w.title->setText(note.value(QStringLiteral("title")).toString());
    w.body->setPlainText(note.value(QStringLiteral("body")).toString());
    const QJsonArray checklist = note.value(QStringLiteral("checklist")).toArray();
    rows->load(checklist);
    w.checklistBox->setChecked(!checklist.isEmpty());
    rows->showMode(!checklist.isEmpty(), w.body);
    selectedColour = note.value(QStringLiteral("color")).toString();
    refreshSwatches();
    w.labels->setText(labelsOf(note).join(QStringLiteral(", ")));
    w.pinned->setChecked(note.value(QStringLiteral("pinned")).toBool());

    titleShown = w.title->text();
    bodyShown = exactPlainText(w.body);
    labelsShown = w.labels->text();
    unedited = buildNote();
    if (store)
        changes = std::make_unique<NoteChanges>(
            dialog, *store, note,
            [this](const std::function<void()>& request) { return whileWaiting(request); });
}

void NoteEditor::refreshSwatches()
{
    for (QToolButton* swatch : std::as_const(swatches)) {
        const QString hex = swatch->property("hex").toString();
        const bool selected = hex == selectedColour;
        // A style sheet is parsed whenever it is set; only a ring that moves is restyled.
        const QString style =
            swatchStyle(hex, selected ? accentColour() : QStringLiteral("#dddace"));
        if (swatch->styleSheet() != style)
            swatch->setStyleSheet(style);
        swatch->setChecked(selected);
    }
}

QJsonObject NoteEditor::buildNote() const
{
    QJsonObject built;
    built.insert(QStringLiteral("title"), sentText(note.value(QStringLiteral("title")).toString(),
                                                   titleShown, w.title->text()));
    built.insert(QStringLiteral("color"), selectedColour);
    built.insert(QStringLiteral("pinned"), w.pinned->isChecked());
    // Untouched, the labels go as loaded: a label holding ", " or spaces stays one label.
    built.insert(QStringLiteral("labels"), w.labels->text() == labelsShown
                                               ? QJsonArray::fromStringList(labelsOf(note))
                                               : labelsFromText(w.labels->text()));
    // A mode switch moves the content across, so the side not shown is empty, or holds what it
    // was loaded with: both go, and nothing is dropped.
    built.insert(QStringLiteral("body"), sentText(note.value(QStringLiteral("body")).toString(),
                                                  bodyShown, exactPlainText(w.body)));
    built.insert(QStringLiteral("checklist"), rows->items());
    return built;
}

void NoteEditor::connectActions()
{
    QObject::connect(w.checklistBox, &QCheckBox::toggled, dialog,
                     [this](bool on) { rows->switchMode(on, w.body); });
    QObject::connect(w.save, &QPushButton::clicked, dialog, [this] { save(); });
    QObject::connect(w.archive, &QPushButton::clicked, dialog, [this] { archive(); });
    QObject::connect(w.remove, &QPushButton::clicked, dialog, [this] { remove(); });
    QObject::connect(w.cancel, &QPushButton::clicked, dialog, [this] { dialog->reject(); });
    auto* saveShortcut = new QShortcut(QKeySequence::Save, dialog);
    QObject::connect(saveShortcut, &QShortcut::activated, w.save, &QPushButton::click);
    dialog->hasChanges = [this] { return buildNote() != unedited; };
}

bool NoteEditor::run()
{
    return dialog->exec() == QDialog::Accepted;
}

void NoteEditor::save()
{
    send(buildNote());
}

void NoteEditor::archive()
{
    QJsonObject built = buildNote();
    built.insert(QStringLiteral("archived"), !archived);
    send(built);
}

// Sent against the revision opened; a change made elsewhere meanwhile is asked about.
void NoteEditor::send(const QJsonObject& built)
{
    ApiClient::Outcome outcome;
    const NoteChanges::End end = changes->update(built, &outcome);
    if (end == NoteChanges::End::Done || end == NoteChanges::End::Failed)
        finish(outcome, end == NoteChanges::End::Done, kSaveFailed);
}

void NoteEditor::remove()
{
    const bool yes = askYesNo(dialog, kTitle, QStringLiteral("Delete this note?"));
    if (!dialog || !yes)
        return;
    ApiClient::Outcome outcome;
    // A note that is already gone is as good as deleted.
    const NoteChanges::End end = changes->remove(&outcome);
    if (end == NoteChanges::End::Done || end == NoteChanges::End::Failed)
        finish(outcome, end == NoteChanges::End::Done, kDeleteFailed);
}

// Runs one request with every control of the dialog disabled: nothing typed meanwhile can be
// lost with the dialog, and a second click cannot send a second request. Afterwards the
// controls come back as they were, the focus too. False when the dialog is gone by then.
bool NoteEditor::whileWaiting(const std::function<void()>& request)
{
    QList<QPointer<QWidget>> disabled;
    const QPointer<QWidget> focus = dialog->focusWidget();
    for (QWidget* control : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!control->isEnabled())
            continue;
        control->setEnabled(false);
        disabled.append(control);
    }
    dialog->waiting = true;
    request();
    if (!dialog)
        return false;
    dialog->waiting = false;
    for (const QPointer<QWidget>& control : std::as_const(disabled))
        if (control)
            control->setEnabled(true);
    if (focus)
        focus->setFocus();
    return true;
}

// The dialog ends accepted only once the service has done what was asked; otherwise it says why
// and stays open with every edit, so nothing typed is lost.
void NoteEditor::finish(const ApiClient::Outcome& outcome, bool done, const QString& failed)
{
    if (done)
        dialog->accept();
    else
        showWarning(dialog, kTitle, outcome.unauthorized() ? kNotSentText : failed);
}

bool runNoteEditor(QWidget* parent, NoteStore& store, const QJsonObject& note)
{
    NoteEditor editor(parent, &store, note);
    return editor.run();
}

QJsonObject noteSavedUnedited(const QJsonObject& note)
{
    const NoteEditor editor(nullptr, nullptr, note);
    return editor.buildNote();
}

UneditedSaves::UneditedSaves()
    : editor(std::make_unique<NoteEditor>(nullptr, nullptr, QJsonObject()))
{}

UneditedSaves::~UneditedSaves() = default;

QJsonObject UneditedSaves::of(const QJsonObject& note)
{
    editor->fill(note);
    return editor->buildNote();
}
