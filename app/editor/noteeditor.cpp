// The note editor: a modal dialog with the note's title, text or checklist, colour, labels and
// pin, and its Save, Archive and Delete.
#include "editor/noteeditor.h"

#include "account/accent.h"
#include "editor/checklistrows.h"
#include "editor/editordialog.h"
#include "editor/noteconflict.h"
#include "editor/plaintext.h"
#include "editor/editactivity.h"
#include "notes/activestore.h"
#include "notes/draftkeeper.h"
#include "notes/notestore.h"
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
// A new note was made from the edits, and its second request failed.
const QString kCopyUnfinished = QStringLiteral(
    "A new note was made with your title and text, but the rest of your edits (colour, labels, "
    "pin, checklist) could not be added to it. Check your connection and save again to finish "
    "it; discarding your changes removes the new note.");
// The same, when the second request found the session ended and the user did not sign in again:
// something was sent, so "not sent" would be untrue.
const QString kCopyUnfinishedSignedOut = QStringLiteral(
    "A new note was made with your title and text, but you are not signed in, so the rest of "
    "your edits (colour, labels, pin, checklist) were not added to it. Save again to sign in and "
    "finish it; discarding your changes removes the new note.");
const QString kCopyNotRemoved =
    QStringLiteral("The new note made with your title and text could not be removed. It stays "
                   "on your board.");

} // namespace

// One run of the editor: the dialog, what it was filled with, and its actions.
class NoteEditor {
public:
    // restored: edits kept as a draft by an earlier run, shown instead of note's content.
    NoteEditor(QWidget* parent, NoteStore* store, const QJsonObject& note,
               const QJsonObject& restored = {});
    ~NoteEditor() { delete dialog.data(); }
    NoteEditor(const NoteEditor&) = delete;
    NoteEditor& operator=(const NoteEditor&) = delete;

    bool run();
    // The note as Save sends it: each field the user did not touch as it was loaded.
    QJsonObject buildNote() const;
    // Shows another note, as if the editor had been opened on it.
    void fill(const QJsonObject& shown);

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
    // Leaving without saving takes away the unfinished new note this editor made; false when
    // the dialog is gone afterwards.
    bool removeUnfinishedCopy();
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
    QLabel* changedBar = nullptr;
    QString selectedColour;
    // What the text fields showed once filled, and what Save sent then.
    QString titleShown;
    QString bodyShown;
    QString labelsShown;
    QJsonObject unedited;
    // For restored edits: the note they were made against; empty otherwise (note is).
    QJsonObject opened;
    // The edits' way to the service, against the revision of the note filled in.
    std::unique_ptr<NoteChanges> changes;
    // A new note made from the edits was left on the service unfinished.
    bool copyLeft = false;
};

NoteEditor::NoteEditor(QWidget* parent, NoteStore* store, const QJsonObject& note,
                       const QJsonObject& restored)
    : store(store), dialog(new EditorDialog(parent))
{
    build();
    connectActions();
    fill(note);
    if (restored.isEmpty())
        return;
    // The draft's edits are shown over the note as it was opened then (its id, revision and
    // archived state stay), and go against that revision.
    QJsonObject shown = note;
    for (auto it = restored.begin(); it != restored.end(); ++it)
        shown.insert(it.key(), it.value());
    opened = note;
    fill(shown);
    unedited = QJsonObject(); // closing asks before the restored edits are dropped
}

void NoteEditor::build()
{
    dialog->setObjectName(QStringLiteral("noteEditor"));
    dialog->setWindowTitle(QStringLiteral("Note"));
    dialog->resize(520, 620);
    auto* column = new QVBoxLayout(dialog);

    // Said when the note changes on another device while it is open; Save then merges.
    changedBar = new QLabel(QStringLiteral("This note was changed on another device."));
    changedBar->setObjectName(QStringLiteral("changedElsewhereBar"));
    changedBar->setAccessibleName(changedBar->text());
    changedBar->setStyleSheet(QStringLiteral(
        "background:#FEF3C7;color:#78350F;border:1px solid #FCD34D;border-radius:6px;"
        "padding:6px 10px;"));
    changedBar->hide();
    column->addWidget(changedBar);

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
        QToolButton* swatch = buildSwatch(hex, paletteName(i));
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

void NoteEditor::fill(const QJsonObject& shown)
{
    note = shown;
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
            dialog, *store, opened.isEmpty() ? note : opened,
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
    dialog->beforeLeaving = [this] { return removeUnfinishedCopy(); };
}

bool NoteEditor::run()
{
    // What is typed is kept as a draft while the editor is open, so that a kill or a crash
    // loses nothing; Save, Discard and a closed editor leave none.
    LocalStore* local = store ? localStore() : nullptr;
    const QJsonObject base = opened.isEmpty() ? note : opened;
    DraftKeeper keeper(local, LocalStore::DraftKind::Editor, [this, base] {
        LocalStore::Draft draft;
        draft.noteId = base.value(QStringLiteral("id")).toString();
        draft.baseRev = base.value(QStringLiteral("rev")).toInteger(-1);
        draft.note = buildNote();
        draft.opened = base;
        return draft;
    });
    EditActivity activity(dialog, &keeper);
    // Text put in by an assistive tool or dictation comes without keys: the fields tell.
    const auto touched = [&keeper] { keeper.touched(); };
    const QList<QMetaObject::Connection> fieldsTell{
        QObject::connect(w.title, &QLineEdit::textChanged, dialog, touched),
        QObject::connect(w.labels, &QLineEdit::textChanged, dialog, touched),
        QObject::connect(w.body, &QPlainTextEdit::textChanged, dialog, touched)};
    if (store) {
        const QString id = base.value(QStringLiteral("id")).toString();
        QObject::connect(store, &NoteStore::changedElsewhere, dialog,
                         [this, id](const QStringList& ids) {
                             if (ids.contains(id))
                                 changedBar->show();
                         });
    }
    // Restored edits are kept at once: a second kill before a keystroke loses them neither.
    if (!opened.isEmpty()) {
        keeper.touched();
        keeper.flush();
    }
    const bool accepted = dialog->exec() == QDialog::Accepted;
    for (const QMetaObject::Connection& connection : fieldsTell)
        QObject::disconnect(connection);
    if (localStore() == local)
        keeper.discard();
    return accepted || copyLeft;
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
    if (end == NoteChanges::End::Failed && changes->hasUnfinishedCopy()) {
        // A new note exists: the user reads that, whatever stopped its second step.
        showWarning(dialog, kTitle,
                    outcome.unauthorized() ? kCopyUnfinishedSignedOut : kCopyUnfinished);
        return;
    }
    if (end == NoteChanges::End::Done || end == NoteChanges::End::Failed)
        finish(outcome, end == NoteChanges::End::Done, kSaveFailed);
}

bool NoteEditor::removeUnfinishedCopy()
{
    if (!changes || !changes->hasUnfinishedCopy())
        return true;
    ApiClient::Outcome outcome;
    const NoteChanges::End end = changes->removeCopy(&outcome);
    if (end == NoteChanges::End::Gone || !dialog)
        return false;
    if (end == NoteChanges::End::Failed) {
        // The user leaves all the same; the board shows what was left.
        copyLeft = true;
        showWarning(dialog, kTitle, kCopyNotRemoved);
    }
    return !dialog.isNull();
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

bool runNoteEditor(QWidget* parent, NoteStore& store, const QJsonObject& note,
                   const QJsonObject& restored)
{
    NoteEditor editor(parent, &store, note, restored);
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
