// The note store's changes: sent to the service at once while it answers, committed to the
// local store when it cannot be reached, and the sync engine that sends those later.
#include "notes/activestore.h"
#include "notes/notestore.h"
#include "notes/syncengine.h"
#include "session/session.h"

#include <QTimer>

namespace {

// The engine's changes come one confirmed change at a time; the board is redrawn once for a
// run of them.
constexpr int kEngineRedrawMs = 50;

} // namespace

LocalStore* NoteStore::local()
{
    LocalStore* store = localStore();
    if (store == engineStore)
        return store;
    // Opened, closed or replaced (another account) since the engine was made.
    stopFollowing();
    delete engine;
    engine = nullptr;
    engineStore = store;
    pendingList.reset();
    if (!store)
        return nullptr;
    engine = new SyncEngine(*store, api, this);
    // Made once: a lambda cannot be connected uniquely, and a second connection would redraw
    // twice.
    if (!engineNotes) {
        engineNotes = new QTimer(this);
        engineNotes->setSingleShot(true);
        engineNotes->setInterval(kEngineRedrawMs);
        connect(engineNotes, &QTimer::timeout, this, [this] { engineChangedNotes(); });
    }
    connect(engine, &SyncEngine::notesChanged, engineNotes, qOverload<>(&QTimer::start));
    // Until the timer redraws, the list shown is older than the rows.
    connect(engine, &SyncEngine::notesChanged, this, [this] { shownFollowsStore = false; });
    connect(engine, &SyncEngine::keptAsCopy, this, &NoteStore::keptAsCopy);
    connect(engine, &SyncEngine::deletionKept, this, &NoteStore::deletionKept);
    connect(engine, &SyncEngine::passEnded, this, [this](SyncEngine::Pass pass) {
        engineChangedNotes();
        // Nobody asked for the pass: an expired session is said on the board.
        if (pass == SyncEngine::Pass::SignInNeeded)
            expiredUnbidden(Session::token);
    });
    return store;
}

void NoteStore::keepInLocalStore(const QJsonArray& loaded, bool archived)
{
    LocalStore* store = local();
    if (!framePainted && waiting.isEmpty()) {
        pendingList = loaded;
        pendingArchived = archived;
        shown = loaded;
        shownFollowsStore = false;
        return;
    }
    pendingList.reset();
    store->replaceList(archived, loaded, QDateTime::currentDateTimeUtc());
    engine->listLoaded(archived);
    shown = store->view(archived);
    shownFollowsStore = true;
}

void NoteStore::flushPendingList()
{
    LocalStore* store = local();
    if (!store || !pendingList)
        return;
    const QJsonArray list = std::move(*pendingList);
    pendingList.reset();
    const bool written = store->replaceList(pendingArchived, list, QDateTime::currentDateTimeUtc()) >= 0;
    engine->listLoaded(pendingArchived);
    // Shown while it waited, it is the view now that nothing waits (the same data when the
    // list shown is still that one).
    shownFollowsStore = written && waiting.isEmpty() && shownArchived == pendingArchived &&
                        shown == list;
}

void NoteStore::sendWaiting()
{
    if (!local())
        return;
    flushPendingList();
    if (framePainted || !waiting.isEmpty())
        engine->kick();
}

void NoteStore::refreshWaiting()
{
    LocalStore* store = local();
    QSet<QString> now = store ? store->waitingIds() : QSet<QString>();
    if (now == waiting)
        return;
    waiting = std::move(now);
    emit waitingChanged();
}

void NoteStore::engineChangedNotes()
{
    LocalStore* store = local();
    if (!store)
        return;
    refreshWaiting();
    if (pendingList)
        return; // the list shown is newer than the store's until it is written
    const QJsonArray now = store->view(shownArchived);
    shownFollowsStore = true;
    if (now == shown)
        return;
    shown = now;
    emit listChanged(Change::ChangedElsewhere);
}

bool NoteStore::serviceAway() const
{
    return state == LoadState::Offline || (engine && engine->failuresInARow() > 0);
}

QJsonObject NoteStore::keptLocally(const LocalStore::Change& change, ApiClient::Outcome* outcome)
{
    if (outcome) {
        *outcome = ApiClient::Outcome();
        outcome->httpStatus = 202;
        outcome->keptLocally = true;
    }
    refreshWaiting();
    engineChangedNotes();
    if (engine)
        engine->kick();
    if (change.kind == LocalStore::ChangeKind::Delete || !local())
        return {};
    return local()->current(change.noteId).value_or(QJsonObject());
}

QJsonObject NoteStore::settle(const LocalStore::Change& change, const ApiClient::Outcome& sent,
                              const QJsonObject& reply, ApiClient::Outcome* outcome)
{
    LocalStore* store = local();
    if (SyncEngine::unreachable(sent) && store)
        return keptLocally(change, outcome);
    const bool deleted = change.kind == LocalStore::ChangeKind::Delete &&
                         (sent.ok() || sent.httpStatus == 404);
    if (store && (sent.ok() || deleted)) {
        // What the service now holds is the new base; nothing of this change waits.
        if (!store->confirm(change, deleted ? QJsonObject() : reply) && !deleted)
            store->putBase(reply);
    } else if (store) {
        // Refused: the caller says why, as without a local store; nothing waits.
        store->dropChange(change);
    }
    if (outcome)
        *outcome = sent;
    refreshWaiting();
    return reply;
}

QJsonObject NoteStore::createNote(const QJsonObject& note, ApiClient::Outcome* outcome)
{
    // What the service answers may change rows the list shown does not follow yet.
    shownFollowsStore = false;
    LocalStore* store = local();
    if (!store)
        return api.createNote(note, outcome);
    flushPendingList();
    // Committed first, with its key: an answer lost on the way leaves a change whose retry the
    // service recognises, never a second note.
    const std::optional<LocalStore::Change> change =
        store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), note);
    if (!change)
        return api.createNote(note, outcome);
    if (serviceAway())
        return keptLocally(*change, outcome);
    // Recorded as sent before it goes: a deletion made after an answer that never came removes
    // what the request may have made.
    if (!store->markSent(*change, note))
        return keptLocally(*change, outcome);
    ApiClient::Outcome sent;
    const QJsonObject created = api.createNote(note, &sent, change->idempotencyKey.toLatin1());
    if (local() != store)
        return outcome ? (*outcome = sent, created) : created;
    return settle(*change, sent, created, outcome);
}

QJsonObject NoteStore::updateNote(const QString& named, const QJsonObject& note,
                                  ApiClient::Outcome* outcome, const QByteArray& ifMatch,
                                  const QJsonObject& openedAs)
{
    // What the service answers may change rows the list shown does not follow yet.
    shownFollowsStore = false;
    LocalStore* store = local();
    if (!store)
        return api.updateNote(named, note, outcome, ifMatch);
    flushPendingList();
    // An editor opened on a note created here before it was sent names it by its local id;
    // the note the service made is the one changed, against the store's copy of it.
    const QString id = store->serviceId(named);
    const QJsonObject opened = id == named ? openedAs : QJsonObject();
    // The whole note as the user now has it: a pin carries one field.
    QJsonObject full = store->current(id).value_or(opened);
    for (auto field = note.begin(); field != note.end(); ++field)
        full.insert(field.key(), field.value());
    // Waiting changes to the note go first, in order: this one joins them.
    if (serviceAway() || store->isWaiting(id) || LocalStore::isLocalId(id)) {
        const std::optional<LocalStore::Change> change = store->addChange(
            LocalStore::ChangeKind::Update, id, full, opened.isEmpty() ? nullptr : &opened);
        if (change)
            return keptLocally(*change, outcome);
        return api.updateNote(id, note, outcome, ifMatch);
    }
    ApiClient::Outcome sent;
    const QJsonObject reply = api.updateNote(id, note, &sent, ifMatch);
    if (local() != store || !SyncEngine::unreachable(sent)) {
        if (sent.ok() && local() == store)
            store->putBase(reply);
        if (outcome)
            *outcome = sent;
        return reply;
    }
    const std::optional<LocalStore::Change> change = store->addChange(
        LocalStore::ChangeKind::Update, id, full, opened.isEmpty() ? nullptr : &opened);
    if (!change) {
        if (outcome)
            *outcome = sent;
        return reply;
    }
    return keptLocally(*change, outcome);
}

void NoteStore::deleteNote(const QString& named, ApiClient::Outcome* outcome,
                           const QByteArray& ifMatch, QJsonObject* reply)
{
    // What the service answers may change rows the list shown does not follow yet.
    shownFollowsStore = false;
    LocalStore* store = local();
    if (!store) {
        api.deleteNote(named, outcome, ifMatch, reply);
        return;
    }
    flushPendingList();
    // As for an edit: the note the service made from a creation sent meanwhile.
    const QString id = store->serviceId(named);
    if (serviceAway() || store->isWaiting(id) || LocalStore::isLocalId(id)) {
        if (const auto change = store->addChange(LocalStore::ChangeKind::Delete, id, {})) {
            keptLocally(*change, outcome);
            return;
        }
        api.deleteNote(id, outcome, ifMatch, reply);
        return;
    }
    ApiClient::Outcome sent;
    api.deleteNote(id, &sent, ifMatch, reply);
    if (local() == store && SyncEngine::unreachable(sent)) {
        if (const auto change = store->addChange(LocalStore::ChangeKind::Delete, id, {})) {
            keptLocally(*change, outcome);
            return;
        }
    }
    if (local() == store && (sent.ok() || sent.httpStatus == 404)) {
        store->removeBase(id);
        engineChangedNotes();
    }
    if (outcome)
        *outcome = sent;
}
