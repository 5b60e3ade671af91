// An edit that meets a note changed elsewhere since it was opened: the editor's changes sent
// against the revision it opened, and the question the user answers when the service refuses.
#include "editor/noteconflict.h"

#include "ui/messages.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

const QString kTitle = QStringLiteral("Larkpad");
const QString kChangedText =
    QStringLiteral("This note was changed on another device after you opened it.");
const QString kDeleteChangedText = QStringLiteral(
    "This note was changed on another device after you opened it. Delete it anyway?");

ConflictAsker& conflictAsker()
{
    static ConflictAsker asker;
    return asker;
}

QPushButton* choiceButton(QMessageBox* box, const QString& text, const char* name,
                          QMessageBox::ButtonRole role)
{
    QPushButton* button = box->addButton(text, role);
    button->setObjectName(QLatin1String(name));
    button->setAccessibleName(text);
    return button;
}

// The note the service holds now, as a 412 answer carries it.
QJsonObject currentNote(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("note")).toObject();
}

} // namespace

ConflictChoice askAboutConflict(QWidget* parent, const QString& text)
{
    if (conflictAsker())
        return conflictAsker()(parent, text);
    // On the heap: the editor that owns the box may be destroyed while it is open.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, kTitle, text, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("conflictBox"));
    QPushButton* keep =
        choiceButton(box, QStringLiteral("Keep both"), "keepBothButton", QMessageBox::AcceptRole);
    QPushButton* overwrite = choiceButton(box, QStringLiteral("Overwrite"), "overwriteButton",
                                          QMessageBox::DestructiveRole);
    QPushButton* back = choiceButton(box, QStringLiteral("Back to editing"), "backToEditingButton",
                                     QMessageBox::RejectRole);
    // Nothing is sent without a choice made on purpose.
    box->setDefaultButton(back);
    box->setEscapeButton(back);
    box->exec();
    if (!box)
        return ConflictChoice::BackToEditing;
    QAbstractButton* clicked = box->clickedButton();
    delete box.data();
    if (clicked == keep)
        return ConflictChoice::KeepBoth;
    if (clicked == overwrite)
        return ConflictChoice::Overwrite;
    return ConflictChoice::BackToEditing;
}

void setConflictAsker(ConflictAsker asker)
{
    conflictAsker() = std::move(asker);
}

QByteArray revisionTag(const QJsonObject& note)
{
    const QJsonValue rev = note.value(QStringLiteral("rev"));
    if (!rev.isDouble() || double(rev.toInteger()) != rev.toDouble())
        return {};
    return '"' + QByteArray::number(rev.toInteger()) + '"';
}

NoteChanges::NoteChanges(QWidget* editor, NoteStore& store, const QJsonObject& opened,
                         Waiter wait)
    : editor(editor), store(store), id(opened.value(QStringLiteral("id")).toString()),
      revision(revisionTag(opened)), wait(std::move(wait))
{}

NoteChanges::End NoteChanges::update(const QJsonObject& edited, ApiClient::Outcome* outcome)
{
    QByteArray ifMatch = revision;
    for (;;) {
        QJsonObject reply;
        if (!wait([&] { reply = store.updateNote(id, edited, outcome, ifMatch); }))
            return End::Gone;
        if (!outcome->changedElsewhere() || ifMatch.isEmpty())
            return outcome->ok() ? End::Done : End::Failed;
        const ConflictChoice choice = askAboutConflict(editor, kChangedText);
        if (!editor)
            return End::Gone;
        switch (choice) {
        case ConflictChoice::BackToEditing:
            return End::Stay;
        case ConflictChoice::KeepBoth:
            return keepBoth(edited, outcome);
        case ConflictChoice::Overwrite:
            // Against the note as the service holds it now; changed yet again, it asks again.
            ifMatch = revisionTag(currentNote(reply));
            if (ifMatch.isEmpty()) {
                outcome->readable = false;
                return End::Failed;
            }
            break;
        }
    }
}

NoteChanges::End NoteChanges::keepBoth(const QJsonObject& edited, ApiClient::Outcome* outcome)
{
    const QJsonObject fresh{{QStringLiteral("title"), edited.value(QStringLiteral("title"))},
                            {QStringLiteral("body"), edited.value(QStringLiteral("body"))}};
    QJsonObject created;
    if (!wait([&] { created = store.createNote(fresh, outcome); }))
        return End::Gone;
    if (!outcome->ok())
        return End::Failed;
    const QString createdId = created.value(QStringLiteral("id")).toString();
    if (createdId.isEmpty()) {
        outcome->readable = false;
        return End::Failed;
    }
    // From here on the editor's edits are the new note's: a retry goes there, and the other
    // note stays as it is.
    id = createdId;
    revision = revisionTag(created);
    QJsonObject rest = edited;
    rest.remove(QStringLiteral("title"));
    rest.remove(QStringLiteral("body"));
    if (!wait([&] { store.updateNote(id, rest, outcome, revision); }))
        return End::Gone;
    return outcome->ok() ? End::Done : End::Failed;
}

NoteChanges::End NoteChanges::remove(ApiClient::Outcome* outcome)
{
    QByteArray ifMatch = revision;
    for (;;) {
        QJsonObject reply;
        if (!wait([&] { store.deleteNote(id, outcome, ifMatch, &reply); }))
            return End::Gone;
        if (!outcome->changedElsewhere() || ifMatch.isEmpty())
            return outcome->ok() || outcome->httpStatus == 404 ? End::Done : End::Failed;
        const bool yes = askYesNo(editor, kTitle, kDeleteChangedText);
        if (!editor)
            return End::Gone;
        if (!yes)
            return End::Stay;
        ifMatch = revisionTag(currentNote(reply));
        if (ifMatch.isEmpty()) {
            outcome->readable = false;
            return End::Failed;
        }
    }
}
