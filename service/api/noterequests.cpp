// The note endpoints of the notes service: create, change and delete, each guarded by the
// revision the client saw.
#include "api/notesservice.h"

#include "api/changefeed.h"
#include "api/note.h"
#include "api/replies.h"
#include "http/entitytags.h"
#include "store/store.h"

#include <QJsonObject>

namespace {

// A create or update body: a JSON object with at least one note field, each of its type.
bool readPatch(const QByteArray& bytes, NotePatch* patch, QString* error)
{
    QJsonObject body;
    if (!parseJsonObject(bytes, &body, error) || !NotePatch::fromJson(body, patch, error))
        return false;
    if (patch->isEmpty()) {
        *error = QStringLiteral("The body holds no note field.");
        return false;
    }
    return true;
}

HttpResponse noteTooLarge()
{
    return errorReply(413, QStringLiteral("The note would take more than 1 MiB once stored."));
}

} // namespace

HttpResponse NotesService::createNote(const HttpRequest& request, qint64 userId)
{
    QString key;
    if (request.headerCount("Idempotency-Key") > 0 && !readIdempotencyKey(request, &key))
        return errorReply(400, QStringLiteral("Idempotency-Key must be one value of 1 to %1 "
                                              "printable ASCII characters.")
                                   .arg(kMaxIdempotencyKeyLength));
    NotePatch patch;
    QString error;
    if (!readPatch(request.body, &patch, &error))
        return errorReply(400, error);
    Note note;
    patch.applyTo(note);
    if (note.storedBytes() > Note::kMaxStoredBytes)
        return noteTooLarge();
    QMutexLocker writing(writeLock());
    if (key.isEmpty()) {
        if (store()->insertNote(userId, &note) != Store::Result::Ok)
            return storeError();
        m_feed->changed(userId);
        return jsonReply(note.toJson(), 201);
    }
    // The same key again (an answer that was lost, a retry): the note it made, as it is now,
    // and no second one.
    bool repeated = false;
    switch (store()->insertNoteOnce(userId, key, &note, &repeated)) {
    case Store::Result::Ok:
        if (!repeated)
            m_feed->changed(userId);
        return jsonReply(note.toJson(), 201);
    case Store::Result::NotFound:
        return errorReply(410, QStringLiteral("The note made with this Idempotency-Key has "
                                              "been deleted since."));
    default:
        return storeError();
    }
}

bool NotesService::readIdempotencyKey(const HttpRequest& request, QString* key)
{
    if (request.headerCount("Idempotency-Key") != 1)
        return false;
    const QByteArray value = request.header("Idempotency-Key");
    if (value.isEmpty() || value.size() > kMaxIdempotencyKeyLength)
        return false;
    for (const char c : value) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    *key = QString::fromLatin1(value);
    return true;
}

HttpResponse NotesService::updateNote(const HttpRequest& request, qint64 userId, const QString& id)
{
    NotePatch patch;
    QString error;
    if (!readPatch(request.body, &patch, &error))
        return errorReply(400, error);
    const IfMatch condition = readIfMatch(request);
    if (condition.malformed)
        return badIfMatch();
    Note note;
    // The read and the write of the change as one step against other writers here.
    QMutexLocker writing(writeLock());
    if (condition.present) {
        // The client's revision, tried once: a change made meanwhile is the client's to see.
        if (std::optional<HttpResponse> refused = readForChange(userId, id, condition, &note))
            return *refused;
        const qint64 readRev = note.rev;
        patch.applyTo(note);
        if (note.storedBytes() > Note::kMaxStoredBytes)
            return noteTooLarge();
        switch (store()->updateNote(userId, &note, readRev)) {
        case Store::Result::Ok:
            m_feed->changed(userId);
            return jsonReply(note.toJson());
        case Store::Result::NotFound:
            return errorReply(404, QStringLiteral("No such note."));
        case Store::Result::Conflict:
            return changedElsewhere(userId, id);
        default:
            return storeError();
        }
    }
    // Without If-Match the note is read under its row lock (SQLite: the write lock) and the
    // patch applied to it once: a writer elsewhere waits for this one, or this one for it,
    // so the keys the patch leaves out are never put back as they were, and no change is
    // given up for contention.
    Store* s = store();
    if (!s->transaction(true))
        return storeError();
    const auto abandon = [&](HttpResponse response) {
        s->rollback();
        return response;
    };
    switch (s->note(userId, id, &note, Store::Lock::ForUpdate)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound:
        return abandon(errorReply(404, QStringLiteral("No such note.")));
    default:
        return abandon(storeError());
    }
    const qint64 readRev = note.rev;
    patch.applyTo(note);
    if (note.storedBytes() > Note::kMaxStoredBytes)
        return abandon(noteTooLarge());
    if (s->updateNote(userId, &note, readRev) != Store::Result::Ok) {
        HttpResponse failed = storeError();
        return abandon(failed);
    }
    if (!s->commit())
        return storeError();
    m_feed->changed(userId);
    return jsonReply(note.toJson());
}

// Reads the note a change is about: the answer instead of the change when there is no such
// note, it cannot be read, or its revision is not the one the condition names.
std::optional<HttpResponse> NotesService::readForChange(qint64 userId, const QString& id,
                                                        const IfMatch& condition, Note* note)
{
    switch (store()->note(userId, id, note)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    default:
        return storeError();
    }
    if (!condition.holds(note->rev))
        return changedElsewhere(*note);
    return std::nullopt;
}

HttpResponse NotesService::deleteNote(const HttpRequest& request, qint64 userId, const QString& id)
{
    const IfMatch condition = readIfMatch(request);
    if (condition.malformed)
        return badIfMatch();
    QMutexLocker writing(writeLock());
    qint64 expectedRev = 0;
    if (condition.present) {
        Note note;
        if (std::optional<HttpResponse> refused = readForChange(userId, id, condition, &note))
            return *refused;
        expectedRev = note.rev;
    }
    switch (store()->deleteNote(userId, id, expectedRev)) {
    case Store::Result::Ok: {
        m_feed->changed(userId);
        HttpResponse r;
        r.status = 204;
        return r;
    }
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    case Store::Result::Conflict:
        return changedElsewhere(userId, id);
    default:
        return storeError();
    }
}

HttpResponse NotesService::badIfMatch()
{
    return errorReply(400, QStringLiteral("If-Match must name the note's revision in quotes, "
                                          "such as \"7\"."));
}

HttpResponse NotesService::changedElsewhere(const Note& current)
{
    return jsonReply(
        {{QStringLiteral("detail"), QStringLiteral("This note was changed elsewhere.")},
         {QStringLiteral("note"), current.toJson()}},
        412);
}

HttpResponse NotesService::changedElsewhere(qint64 userId, const QString& id)
{
    Note current;
    switch (store()->note(userId, id, &current)) {
    case Store::Result::Ok:
        return changedElsewhere(current);
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    default:
        return storeError();
    }
}
