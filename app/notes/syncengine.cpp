#include "notes/syncengine.h"

#include "editor/noteconflict.h"
#include "notes/merge.h"

#include <QSet>
#include <QTimer>
#include <QUuid>

#include <utility>

namespace {

constexpr int kFirstBackoffMs = 1000;
constexpr int kLongestBackoffMs = 60000;
// Merges against a note that keeps changing meanwhile are tried this often per pass.
constexpr int kMergeAttempts = 3;

const QString kNotes = QStringLiteral("/api/notes");

QString titleOf(const QJsonObject& note)
{
    return note.value(QStringLiteral("title")).toString();
}

// Only what a note's request carries: the fields the user changes.
QJsonObject contentOf(const QJsonObject& note)
{
    QJsonObject content;
    for (const QString& field : noteContentFields())
        if (note.contains(field))
            content.insert(field, note.value(field));
    return content;
}

// The key of a note the engine makes for a change (made again after it was deleted elsewhere,
// or a conflicted copy): the same on every attempt, so a retried creation never makes two.
QByteArray creationKey(const LocalStore::Change& change, const char* purpose)
{
    static const QUuid space = QUuid::fromString(u"3f0e9a52-8d3c-4f0b-9a43-2b6c7f1d5e10");
    return QUuid::createUuidV5(space, QLatin1String(purpose) + u'/' + change.noteId + u'/' +
                                          QString::number(change.seq) + u'/' +
                                          QString::number(change.baseRev))
        .toString(QUuid::WithoutBraces)
        .toLatin1();
}

// Whether note holds everything sent: then an attempt whose answer was lost made it so.
bool holdsSent(const QJsonObject& note, const QJsonObject& sent)
{
    if (sent.isEmpty())
        return false;
    QJsonObject withSent = note;
    for (auto it = sent.constBegin(); it != sent.constEnd(); ++it)
        withSent.insert(it.key(), it.value());
    return sameNoteContent(withSent, note);
}

// Whether the note as last loaded holds a change the base of a waiting change does not: a
// later revision, or on a service without revisions other content.
bool isNewer(const QJsonObject& loaded, const QJsonObject& base)
{
    if (base.isEmpty())
        return false;
    const QJsonValue loadedRev = loaded.value(QStringLiteral("rev"));
    const QJsonValue baseRev = base.value(QStringLiteral("rev"));
    if (loadedRev.isDouble() && baseRev.isDouble())
        return loadedRev.toInteger() > baseRev.toInteger() && !sameNoteContent(loaded, base);
    return !sameNoteContent(loaded, base);
}

} // namespace

SyncEngine::SyncEngine(LocalStore& store, ApiClient& api, QObject* parent)
    : QObject(parent), store(store), api(api), random(QRandomGenerator::securelySeeded())
{
    retry = new QTimer(this);
    retry->setSingleShot(true);
    connect(retry, &QTimer::timeout, this, [this] { run(); });
}

bool SyncEngine::unreachable(const ApiClient::Outcome& outcome)
{
    // A gateway that could not reach the service counts as the service being away too.
    if (outcome.httpStatus == 502 || outcome.httpStatus == 503 || outcome.httpStatus == 504)
        return true;
    // An answer cut off by a closed connection (its status line came, its body did not) is
    // as good as none: what the request did is found out by the next attempt.
    return outcome.unreachable() ||
           outcome.networkError == QNetworkReply::RemoteHostClosedError ||
           outcome.networkError == QNetworkReply::ProxyConnectionClosedError;
}

int SyncEngine::backoffMs(int failures, QRandomGenerator& random)
{
    qint64 ceiling = kFirstBackoffMs;
    for (int i = 1; i < failures && ceiling < kLongestBackoffMs; ++i)
        ceiling *= 2;
    ceiling = std::min<qint64>(ceiling, kLongestBackoffMs);
    return int(ceiling / 2 + random.bounded(int(ceiling / 2) + 1));
}

void SyncEngine::kick()
{
    if (running)
        return;
    retry->start(0);
}

SyncEngine::Pass SyncEngine::run()
{
    if (running)
        return Pass::Failed;
    running = true;
    retry->stop();
    Pass pass = pull();
    // A change the service refused (a 400, 403, 413 or 500) keeps waiting, and the changes to
    // other notes behind it go on.
    QSet<qint64> refused;
    bool anyRefused = false;
    // Bounded: a change that keeps moving under it waits for the next pass.
    for (int turns = int(store.outbox().size()) * kMergeAttempts + 8; pass == Pass::Done; --turns) {
        const QList<LocalStore::Change> outbox = store.outbox();
        const auto next = std::find_if(outbox.cbegin(), outbox.cend(), [&refused](const auto& c) {
            return !refused.contains(c.seq);
        });
        if (next == outbox.cend())
            break;
        if (turns == 0) {
            pass = Pass::Failed;
            break;
        }
        pass = send(*next);
        if (pass == Pass::Failed) {
            refused.insert(next->seq);
            anyRefused = true;
            pass = Pass::Done;
        }
    }
    if (pass == Pass::Done && anyRefused)
        pass = Pass::Failed;
    running = false;
    if (pass == Pass::Offline) {
        ++failures;
        retry->start(backoffMs(failures, random));
    } else {
        failures = 0;
    }
    emit passEnded(pass);
    return pass;
}

SyncEngine::Pass SyncEngine::failure(const ApiClient::Outcome& outcome)
{
    if (unreachable(outcome))
        return Pass::Offline;
    if (outcome.unauthorized())
        return Pass::SignInNeeded;
    return Pass::Failed;
}

SyncEngine::Pass SyncEngine::pull()
{
    for (const bool archived : {false, true}) {
        if (std::exchange(fresh[archived ? 1 : 0], false))
            continue;
        ApiClient::Outcome outcome;
        const QJsonArray notes = api.listNotes(archived, &outcome, {}, ApiClient::Renewal::Never);
        if (!outcome.ok())
            return failure(outcome);
        if (store.replaceList(archived, notes, QDateTime::currentDateTimeUtc()) < 0)
            return Pass::Failed;
    }
    emit notesChanged();
    return Pass::Done;
}

SyncEngine::Pass SyncEngine::send(LocalStore::Change change)
{
    Pass pass = Pass::Failed;
    switch (change.kind) {
    case LocalStore::ChangeKind::Create:
        pass = sendCreate(change);
        break;
    case LocalStore::ChangeKind::Update:
        pass = sendUpdate(change);
        break;
    case LocalStore::ChangeKind::Delete:
        pass = sendDelete(change);
        break;
    }
    if (pass == Pass::Done)
        emit notesChanged();
    return pass;
}

SyncEngine::Pass SyncEngine::sendCreate(const LocalStore::Change& change)
{
    ApiClient::Outcome outcome;
    const QJsonObject body = contentOf(change.note);
    if (!store.markSent(change, body))
        return Pass::Failed;
    const QJsonObject created = api.reqObj("POST", kNotes, &body, &outcome,
                                           {{}, {}, change.idempotencyKey.toLatin1()},
                                           ApiClient::Renewal::Never);
    if (!outcome.ok() || !created.value(QStringLiteral("id")).isString())
        return failure(outcome);
    if (!store.confirm(change, created))
        return Pass::Failed;
    // The key's note as an earlier attempt made it, before the user's later edits: those go
    // as an edit of it (unless a change made meanwhile waits for it already).
    const QString id = created.value(QStringLiteral("id")).toString();
    if (!holdsSent(created, body) && !store.isWaiting(id)) {
        QJsonObject mine = created;
        for (auto it = body.constBegin(); it != body.constEnd(); ++it)
            mine.insert(it.key(), it.value());
        if (!store.addChange(LocalStore::ChangeKind::Update, id, mine))
            return Pass::Failed;
    }
    return Pass::Done;
}

SyncEngine::Pass SyncEngine::mergeWith(LocalStore::Change& change, const QJsonObject& theirs,
                                       bool* again)
{
    *again = false;
    // What the service holds now is the newest known base, also for the board.
    if (!store.putBase(theirs))
        return Pass::Failed;
    // Their note holds what an attempt whose answer was lost sent: the change moved it there
    // itself, so it is what the user's later edits are merged against, never another device's.
    const QJsonObject& base = holdsSent(theirs, change.sent) ? theirs : change.base;
    const NoteMerge merge = mergeNote(base, change.note, theirs);
    if (merge.isConflict()) {
        // The service's note stays; the user's version becomes a note of its own.
        ApiClient::Outcome outcome;
        const QJsonObject copy = merge.copy;
        const QJsonObject created = api.reqObj("POST", kNotes, &copy, &outcome,
                                               {{}, {}, creationKey(change, "copy")},
                                               ApiClient::Renewal::Never);
        if (!outcome.ok())
            return failure(outcome);
        if (!store.confirm(change, theirs) || !store.putBase(created))
            return Pass::Failed;
        emit keptAsCopy(titleOf(change.note));
        return Pass::Done;
    }
    if (merge.nothingToSend)
        return store.confirm(change, theirs) ? Pass::Done : Pass::Failed;
    // Sent again, merged, against the service's revision.
    if (!store.rebase(change, theirs, merge.merged)) {
        *again = true; // changed here meanwhile: merged afresh on the next turn
        return Pass::Done;
    }
    change.base = theirs;
    change.baseRev = theirs.value(QStringLiteral("rev")).toInteger(-1);
    change.note = merge.merged;
    *again = true;
    return Pass::Done;
}

SyncEngine::Pass SyncEngine::sendUpdate(LocalStore::Change change)
{
    for (int attempt = 0; attempt < kMergeAttempts; ++attempt) {
        bool again = false;
        // A service without revisions cannot refuse a stale edit: the note as just loaded is
        // compared with the change's base, and merged with when it differs.
        const std::optional<QJsonObject> current = store.base(change.noteId);
        if (current && isNewer(*current, change.base)) {
            const Pass merged = mergeWith(change, *current, &again);
            if (!again)
                return merged;
            if (store.outbox().isEmpty() || store.outbox().first().seq != change.seq)
                return Pass::Done;
            change = store.outbox().first();
        }
        ApiClient::Outcome outcome;
        const QJsonObject body = contentOf(change.note);
        if (!store.markSent(change, body))
            return Pass::Failed;
        change.sent = body;
        QJsonObject reply = api.reqObj("PUT", ApiClient::notePath(change.noteId), &body, &outcome,
                                       {revisionTag(change.base), {}, {}},
                                       ApiClient::Renewal::Never);
        if (outcome.ok())
            return store.confirm(change, reply) ? Pass::Done : Pass::Failed;
        if (outcome.httpStatus == 404) {
            // Deleted elsewhere, edited here: made again with the user's version.
            reply = api.reqObj("POST", kNotes, &body, &outcome, {{}, {}, creationKey(change, "again")},
                               ApiClient::Renewal::Never);
            if (!outcome.ok())
                return failure(outcome);
            const QString oldId = change.noteId;
            if (!store.confirm(change, reply))
                return Pass::Failed;
            store.removeBase(oldId);
            return Pass::Done;
        }
        if (!outcome.changedElsewhere())
            return failure(outcome);
        const QJsonObject theirs = reply.value(QStringLiteral("note")).toObject();
        if (theirs.isEmpty())
            return Pass::Failed;
        const Pass merged = mergeWith(change, theirs, &again);
        if (!again)
            return merged;
        const QList<LocalStore::Change> outbox = store.outbox();
        if (outbox.isEmpty() || outbox.first().seq != change.seq)
            return Pass::Done;
        change = outbox.first();
    }
    return Pass::Failed;
}

SyncEngine::Pass SyncEngine::sendDelete(const LocalStore::Change& change)
{
    LocalStore::Change target = change;
    if (LocalStore::isLocalId(change.noteId)) {
        // Deleted here after its creation was sent unanswered: the key finds the note that
        // creation made (or makes it as it was sent), and that note is deleted.
        ApiClient::Outcome outcome;
        const QJsonObject made = api.reqObj("POST", kNotes, &change.sent, &outcome,
                                            {{}, {}, change.idempotencyKey.toLatin1()},
                                            ApiClient::Renewal::Never);
        if (outcome.httpStatus == 410) // deleted since
            return store.confirm(change, {}) ? Pass::Done : Pass::Failed;
        if (!outcome.ok() || !made.value(QStringLiteral("id")).isString())
            return failure(outcome);
        target.noteId = made.value(QStringLiteral("id")).toString();
        target.base = made;
        target.baseRev = made.value(QStringLiteral("rev")).toInteger(-1);
    }
    // Changed elsewhere since it was deleted here (also on a service without revisions).
    const std::optional<QJsonObject> current = store.base(target.noteId);
    QJsonObject theirs;
    ApiClient::Outcome outcome;
    if (current && isNewer(*current, target.base)) {
        theirs = *current;
    } else {
        QJsonObject reply;
        api.reqObj("DELETE", ApiClient::notePath(target.noteId), nullptr, &outcome,
                   {revisionTag(target.base), {}, {}}, ApiClient::Renewal::Never);
        if (outcome.ok() || outcome.httpStatus == 404) {
            // The note a lost creation made may have come in a pull under its own id.
            const bool confirmed = store.confirm(change, {}) &&
                                   (target.noteId == change.noteId || store.removeBase(target.noteId));
            return confirmed ? Pass::Done : Pass::Failed;
        }
        if (!outcome.changedElsewhere())
            return failure(outcome);
        ApiClient::Outcome again;
        theirs = api.reqObj("GET", ApiClient::notePath(target.noteId), nullptr, &again, {},
                            ApiClient::Renewal::Never);
        if (!again.ok())
            theirs = current.value_or(target.base);
    }
    // Kept: the other device's change outweighs a deletion made without seeing it.
    if (!store.dropChange(change) || !store.putBase(theirs))
        return Pass::Failed;
    emit deletionKept(titleOf(theirs));
    return Pass::Done;
}
