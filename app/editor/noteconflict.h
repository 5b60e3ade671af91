#pragma once

// An edit that meets a note changed elsewhere since it was opened: the editor's changes sent
// against the revision it opened, and the question the user answers when the service refuses.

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

    // Sends edited with PUT (Save, Archive/Unarchive).
    End update(const QJsonObject& edited, ApiClient::Outcome* outcome);
    // Deletes the note; a note already gone counts as deleted.
    End remove(ApiClient::Outcome* outcome);

private:
    End keepBoth(const QJsonObject& edited, ApiClient::Outcome* outcome);

    QPointer<QWidget> editor;
    NoteStore& store;
    QString id;
    QByteArray revision; // sent as If-Match; empty when the note carried none
    Waiter wait;
};
