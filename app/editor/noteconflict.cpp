// An edit that meets a note changed or deleted elsewhere since it was opened: the editor's
// changes sent against the revision it opened, the questions the user answers when the service
// refuses, and the new note the edits become when they cannot go to the one opened.
#include "editor/noteconflict.h"

#include "notes/merge.h"
#include "ui/messages.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

const QString kTitle = QStringLiteral("Larkpad");
const QString kChangedText =
    QStringLiteral("This note was changed on another device after you opened it.");
const QString kDeleteChangedText = QStringLiteral(
    "This note was changed on another device after you opened it. Delete it anyway?");
const QString kDeletedText = QStringLiteral("This note was deleted on another device.");
const QString kArchivedKey = QStringLiteral("archived");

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
    : editor(editor), store(store), opened(opened),
      id(opened.value(QStringLiteral("id")).toString()),
      revision(revisionTag(opened)), openedArchived(opened.value(kArchivedKey).toBool()),
      wait(std::move(wait))
{}

NoteChanges::End NoteChanges::update(const QJsonObject& edited, ApiClient::Outcome* outcome)
{
    QByteArray ifMatch = revision;
    // What goes to the service: the edits, or the edits merged into a note changed elsewhere.
    QJsonObject toSend = edited;
    for (;;) {
        QJsonObject reply;
        const QJsonObject sent = forCopy(toSend);
        const QJsonObject made = unfinishedCopy ? QJsonObject() : opened;
        if (!wait([&] { reply = store.updateNote(id, sent, outcome, ifMatch, made); }))
            return End::Gone;
        if (outcome->httpStatus == 404) {
            const bool asNew = askSaveAsNew(editor, kTitle, kDeletedText);
            if (!editor)
                return End::Gone;
            return asNew ? saveAsNew(edited, outcome) : End::Stay;
        }
        if (!outcome->changedElsewhere() || ifMatch.isEmpty()) {
            if (!outcome->ok())
                return End::Failed;
            unfinishedCopy = false;
            return End::Done;
        }
        // Edits that do not overlap what was changed elsewhere are merged without a question.
        const QJsonObject theirs = currentNote(reply);
        if (!unfinishedCopy && !theirs.isEmpty() && !revisionTag(theirs).isEmpty()) {
            QJsonObject mine = opened;
            for (auto field = edited.begin(); field != edited.end(); ++field)
                mine.insert(field.key(), field.value());
            const NoteMerge merge = mergeNote(opened, mine, theirs);
            if (!merge.isConflict()) {
                if (merge.nothingToSend) {
                    *outcome = ApiClient::Outcome();
                    outcome->httpStatus = 200;
                    return End::Done;
                }
                toSend = QJsonObject();
                for (const QString& field : noteContentFields())
                    if (merge.merged.contains(field))
                        toSend.insert(field, merge.merged.value(field));
                ifMatch = revisionTag(theirs);
                continue;
            }
        }
        const ConflictChoice choice = askAboutConflict(editor, kChangedText);
        if (!editor)
            return End::Gone;
        switch (choice) {
        case ConflictChoice::BackToEditing:
            return End::Stay;
        case ConflictChoice::KeepBoth:
            return saveAsNew(edited, outcome);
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

QJsonObject NoteChanges::forCopy(const QJsonObject& edited) const
{
    // A new note starts unarchived: one made from an archived note's edits is archived unless
    // the action itself says otherwise (Unarchive).
    QJsonObject sent = edited;
    if (unfinishedCopy && openedArchived && !sent.contains(kArchivedKey))
        sent.insert(kArchivedKey, true);
    return sent;
}

NoteChanges::End NoteChanges::saveAsNew(const QJsonObject& edited, ApiClient::Outcome* outcome)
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
    // From here on the editor's edits are the new note's: a retry goes there and only
    // finishes it, and the other note stays as it is (or gone).
    id = createdId;
    revision = revisionTag(created);
    unfinishedCopy = true;
    QJsonObject rest = forCopy(edited);
    rest.remove(QStringLiteral("title"));
    rest.remove(QStringLiteral("body"));
    if (!wait([&] { store.updateNote(id, rest, outcome, revision); }))
        return End::Gone;
    if (!outcome->ok())
        return End::Failed;
    unfinishedCopy = false;
    return End::Done;
}

NoteChanges::End NoteChanges::removeCopy(ApiClient::Outcome* outcome)
{
    if (!unfinishedCopy)
        return End::Done;
    if (!wait([&] { store.deleteNote(id, outcome, revision); }))
        return End::Gone;
    if (!outcome->ok() && outcome->httpStatus != 404)
        return End::Failed;
    unfinishedCopy = false;
    return End::Done;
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
