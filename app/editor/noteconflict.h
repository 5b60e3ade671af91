#pragma once

// An edit that meets a note changed or deleted elsewhere since it was opened: the editor's
// changes sent against the revision it opened, the questions the user answers when the service
// refuses, and the new note the edits become when they cannot go to the one opened.

#include "net/apiclient.h"
#include "notes/notestore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

// What the user picks when an edit meets a note that was changed elsewhere since it was opened.
enum class ConflictChoice { KeepBoth, Overwrite, BackToEditing };

// Asks over parent with "Keep both", "Overwrite" and "Back to editing"; Escape goes back.
ConflictChoice askAboutConflict(QWidget* parent, const QString& text);
// Receives every such question instead of the box; an empty asker restores the box.
using ConflictAsker = std::function<ConflictChoice(QWidget* parent, const QString& text)>;
void setConflictAsker(ConflictAsker asker);

// The If-Match value for the note's "rev" ("7" in quotes), or empty when it carries none.
QByteArray revisionTag(const QJsonObject& note);

// The editor's changes to one note, handed to the note store and sent only against the
// revision the editor opened when the note carried one, so that nothing changed on another
// device is overwritten without asking.
// Against a service without revisions every request goes as it would without this.
//
// Edits that cannot go to the note opened (changed elsewhere and kept apart, or deleted there)
// become a new note: a POST of the title and text, then a PUT of the rest. Until that second
// step is done the new note is unfinished; every later change goes to it and finishes it, and
// removeCopy takes it away again, so that nothing half made is left behind.
class NoteChanges {
public:
    // Runs one request while the editor waits; false when the editor is gone afterwards.
    using Waiter = std::function<bool(const std::function<void()>&)>;
    enum class End {
        Done,   // the service did it
        Failed, // it did not; the outcome says why
        Stay,   // the user went back to editing
        Gone,   // the editor was destroyed meanwhile
    };

    NoteChanges(QWidget* editor, NoteStore& store, const QJsonObject& opened, Waiter wait);

    // Sends edited with PUT (Save, Archive/Unarchive). A note deleted elsewhere asks whether to
    // save the edits as a new note.
    End update(const QJsonObject& edited, ApiClient::Outcome* outcome);
    // Deletes the note; a note already gone counts as deleted.
    End remove(ApiClient::Outcome* outcome);

    // Whether this editor made a new note that still lacks what its second request carries.
    bool hasUnfinishedCopy() const { return unfinishedCopy; }
    // Deletes the unfinished new note, when there is one; Done when none is left.
    End removeCopy(ApiClient::Outcome* outcome);

private:
    // Makes the edits a new note; archived as the note opened unless edited says otherwise.
    End saveAsNew(const QJsonObject& edited, ApiClient::Outcome* outcome);
    // What a change to the unfinished new note carries besides the edits.
    QJsonObject forCopy(const QJsonObject& edited) const;

    QPointer<QWidget> editor;
    NoteStore& store;
    QJsonObject opened; // the note as the editor opened it: what edits are merged against
    QString id;
    QByteArray revision; // sent as If-Match; empty when the note carried none
    bool openedArchived = false;
    bool unfinishedCopy = false;
    Waiter wait;
};
