// The note store: the signed-in account's lists, loaded, cached and changed through it.
#include "notes/notestore.h"

#include "net/accountrequest.h"
#include "notes/activestore.h"
#include "notes/syncengine.h"
#include "session/session.h"

#include <QPointer>
#include <QTimer>

namespace {

// How long the first load's cache waits for the window's first frame at most.
constexpr int kCacheWithoutFrameMs = 2000;

QString listPath(bool archived)
{
    return QStringLiteral("/api/notes?archived=%1")
        .arg(archived ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

NoteStore::NoteStore(QObject* parent) : QObject(parent) {}

NoteStore::~NoteStore() = default;

QDateTime NoteStore::cachedAt() const
{
    if (LocalStore* store = localStore()) {
        const QDateTime at = store->loadedAt(shownArchived);
        return at.isValid() ? at : store->loadedAt(!shownArchived);
    }
    return known ? known->loadedAt : QDateTime();
}

bool NoteStore::loadCached()
{
    if (LocalStore* store = local()) {
        const Account kept = Account::fromJson(store->profile());
        if (!kept.isEmpty())
            accountNow = kept;
        refreshWaiting();
        if (!store->loadedAt(false).isValid() && waiting.isEmpty())
            return false;
        shown = store->view(false);
        shownArchived = false;
        shownFollowsStore = true;
        emit listChanged(Change::Cached);
        return true;
    }
    NoteCache* cache = noteCache();
    if (!cache)
        return false;
    known = cache->read();
    if (!known)
        return false;
    knownFor = Session::token;
    if (!known->account.isEmpty())
        accountNow = known->account;
    shown = known->current;
    shownArchived = false;
    emit listChanged(Change::Cached);
    return true;
}

void NoteStore::load(bool archived, const Waiter& wait, ApiClient::Renewal renewal)
{
    const int generation = ++loadGeneration;
    const QString token = Session::token;
    ApiClient::Outcome outcome;
    QJsonArray loaded;
    const QPointer<NoteStore> self(this);
    if (!wait([&] { loaded = api.listNotes(archived, &outcome, {}, renewal); }) || !self)
        return;
    // A load started meanwhile (a view switch) has the newer list already.
    if (generation != loadGeneration)
        return;
    if (renewal == ApiClient::Renewal::Never && outcome.unauthorized()) {
        expiredUnbidden(token);
        return;
    }
    if (LocalStore* store = local()) {
        shownArchived = archived;
        if (outcome.ok()) {
            state = LoadState::Loaded;
            keepInLocalStore(loaded, archived);
        } else if (SyncEngine::unreachable(outcome) &&
                   (cachedAt().isValid() || !waiting.isEmpty())) {
            state = LoadState::Offline;
            shown = store->view(archived);
            shownFollowsStore = true;
        } else {
            state = outcome.unauthorized() ? LoadState::Expired : LoadState::Failed;
            shown = QJsonArray();
            shownFollowsStore = false;
        }
        rememberListTag(outcome, archived);
        emit listChanged(Change::Loaded);
        if (outcome.ok()) {
            followFrom(outcome.cursor);
            sendWaiting();
        }
        return;
    }

    shown = outcome.ok() ? loaded : QJsonArray();
    shownArchived = archived;
    rememberListTag(outcome, archived);
    if (outcome.ok())
        state = LoadState::Loaded;
    else
        state = outcome.unauthorized() ? LoadState::Expired : LoadState::Failed;
    if (outcome.ok())
        keepLoadedList(loaded, archived);
    fallBackToCache(outcome, archived);
    emit listChanged(Change::Loaded);
}

void NoteStore::lookForChanges(bool archived, const Waiter& wait)
{
    const int generation = ++loadGeneration;
    const QByteArray tag = listTagArchived == archived ? listTag : QByteArray();
    const QString token = Session::token;
    ApiClient::Outcome outcome;
    QJsonArray loaded;
    const QPointer<NoteStore> self(this);
    if (!wait([&] {
            loaded = api.listNotes(archived, &outcome, tag, ApiClient::Renewal::Never);
        }) ||
        !self)
        return;
    // A load the user started meanwhile has the newer list already.
    if (generation != loadGeneration)
        return;
    if (outcome.unauthorized()) {
        expiredUnbidden(token);
        return;
    }
    // Unchanged, or not known: the next action loads and reports as it always does.
    if (outcome.httpStatus == 304 || !outcome.ok())
        return;
    rememberListTag(outcome, archived);
    if (local()) {
        const QJsonArray before = shown;
        state = LoadState::Loaded;
        shownArchived = archived;
        keepInLocalStore(loaded, archived);
        if (shown != before)
            emit listChanged(Change::ChangedElsewhere);
        followFrom(outcome.cursor);
        sendWaiting();
        return;
    }
    if (loaded == shown && state == LoadState::Loaded)
        return;

    shown = loaded;
    shownArchived = archived;
    state = LoadState::Loaded;
    keepLoadedList(loaded, archived);
    emit listChanged(Change::ChangedElsewhere);
}

void NoteStore::rememberListTag(const ApiClient::Outcome& outcome, bool archived)
{
    listTag = outcome.ok() ? outcome.entityTag : QByteArray();
    listTagArchived = archived;
    if (!outcome.ok())
        return;
    signInWanted = false;
    emit listLoaded();
}

void NoteStore::expiredUnbidden(const QString& refusedToken)
{
    // Renewed meanwhile: the refusal was of a session that is over.
    if (refusedToken != Session::token)
        return;
    signInWanted = true;
    emit signInNeeded();
}

void NoteStore::setAccount(const Account& account)
{
    // A start that did not know the account yet opens its local store now. The lists shown
    // went to the cache alone: loaded again, they go to the store, and the feed is followed
    // from their cursor rather than only after the next change here.
    if (!localStore() && noteCache() && !account.email.isEmpty() && openLocalStore(account.email))
        emit fullLoadNeeded();
    if (LocalStore* store = local(); store && Account::fromJson(store->profile()) != account)
        store->setProfile(account.toJson());
    if (account == accountNow)
        return;
    accountNow = account;
    // The cache waiting for the first frame, or for its fetch aside, takes it when it writes.
    NoteCache* cache = noteCache();
    if (!known || knownFor != Session::token || cacheWaitsForFrame || cacheFetchingAside ||
        !cache || !cache->isFor(knownFor.toUtf8()))
        return;
    known->account = account;
    cache->write(*known);
}

void NoteStore::keepLoadedList(const QJsonArray& loaded, bool archived)
{
    if (!noteCache())
        return;
    // Lists of another sign-in (the session was renewed as someone else) are never kept.
    if (!known || knownFor != Session::token)
        known = CachedNotes{};
    knownFor = Session::token;
    (archived ? known->archived : known->current) = loaded;
    known->loadedAt = QDateTime::currentDateTimeUtc();
    known->account = accountNow;

    ++cacheGeneration;
    cacheOtherArchived = !archived;
    if (framePainted) {
        writeCacheAside();
        return;
    }
    // The first load is written after the first frame (or a while later, should no frame
    // come): until then the window's first paint has the processors to itself.
    cacheWaitsForFrame = true;
    QTimer::singleShot(kCacheWithoutFrameMs, this, [this] { writeWaitingCache(); });
}

void NoteStore::firstFramePainted()
{
    if (framePainted)
        return;
    framePainted = true;
    // Queued: the frame is flushed to the screen before the cache's work starts.
    if (local())
        QTimer::singleShot(0, this, [this] { sendWaiting(); });
    if (cacheWaitsForFrame)
        QTimer::singleShot(0, this, [this] { writeWaitingCache(); });
}

void NoteStore::writeWaitingCache()
{
    if (!cacheWaitsForFrame)
        return;
    cacheWaitsForFrame = false;
    writeCacheAside();
}

void NoteStore::writeCacheAside()
{
    const int generation = cacheGeneration;
    // The cache holds both views, so the other one's list is fetched aside, never in the way
    // of the board; the file is written once it is in, or without it when it fails.
    const bool otherArchived = cacheOtherArchived;
    cacheFetchingAside = true;
    // The user did not ask for it: an expired session is said on the board, never asked.
    getAnswer(this, listPath(otherArchived), ApiClient::Renewal::Never,
              [this, generation, otherArchived](const AsyncAnswer& answer) {
                  if (generation == cacheGeneration)
                      cacheFetchingAside = false;
                  if (answer.status == 401)
                      expiredUnbidden(answer.token);
                  if (generation != cacheGeneration || !known)
                      return; // a newer load writes the cache
                  const QJsonValue other = answer.reply.value(QStringLiteral("notes"));
                  if (answer.ok() && other.isArray())
                      (otherArchived ? known->archived : known->current) = other.toArray();
                  NoteCache* cache = noteCache();
                  known->account = accountNow;
                  if (cache && knownFor == Session::token && cache->isFor(knownFor.toUtf8()))
                      cache->write(*known);
              });
}

void NoteStore::fallBackToCache(const ApiClient::Outcome& outcome, bool archived)
{
    if (outcome.ok() || !known || knownFor != Session::token || !noteCache() ||
        !outcome.unreachable())
        return;
    shown = known->list(archived);
    state = LoadState::Offline;
}
