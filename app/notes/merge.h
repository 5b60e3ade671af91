#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Three-way merge of one note, field by field, between the version both sides started from
// (base), the user's (mine) and the service's (theirs). No clock takes part: only what each
// side changed against the base counts.
//
// - A field changed on one side only takes that side's value.
// - Labels merge as sets: additions of both sides are kept, removals of both sides applied.
// - Checklist items merge by item (an item is its text): added, removed and ticked on either
//   side. An item removed on one side and ticked on the other is removed.
// - Title and text changed on both sides merge line by line when the changed lines neither
//   overlap nor touch.
// Anything else changed on both sides in different ways is a conflict: the service's version
// stays, and the user's is kept as a new note titled "TITLE (conflicted copy)".
struct NoteMerge {
    enum class Result {
        Merged,   // merged holds both sides' changes
        Conflict, // merged is theirs; copy holds the user's version as a new note
    };
    Result result = Result::Merged;
    // The note as it is to be on the service (theirs with the user's changes merged in; its id
    // and rev are the service's).
    QJsonObject merged;
    // For a conflict: the user's version as a new note (no id, no rev), to be created.
    QJsonObject copy;
    // The merged note equals theirs in every field the user can change: the service holds all
    // of it already (the user changed nothing, or a retry after a lost answer), so nothing is
    // to be sent.
    bool nothingToSend = false;
    // The fields that could not be merged (names as in the note's JSON), for a conflict.
    QStringList conflictingFields;

    bool isConflict() const { return result == Result::Conflict; }
};

NoteMerge mergeNote(const QJsonObject& base, const QJsonObject& mine, const QJsonObject& theirs);

// The fields of a note the user changes, as the service names them.
const QStringList& noteContentFields();
// Whether a and b hold the same content (every field of noteContentFields()).
bool sameNoteContent(const QJsonObject& a, const QJsonObject& b);
// The title a conflicted copy of a note with title gets.
QString conflictedCopyTitle(const QString& title);

// Line-by-line three-way merge of one text; false when changes of both sides overlap.
bool mergeLines(const QString& base, const QString& mine, const QString& theirs, QString* merged);
