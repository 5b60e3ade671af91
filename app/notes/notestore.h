#pragma once

#include "net/apiclient.h"
#include "notes/localstore.h"
#include "notes/notecache.h"
#include "session/account.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QTimer;
class ChangeFeed;
class SyncEngine;

// The signed-in account's notes as the client holds them: the list of the view last loaded
// (current or archived) and how that load went, the lists' entity tags, and the lists of both
// views as the note cache keeps them, which this store alone reads and writes. Lists are loaded
// on request through the service client, which waits in a nested loop; watchers learn of every
// change of the list by signal. New notes, edits, pins and deletions go through it. A request
// the user did not start never asks for the password: meeting an expired session, it leaves
// the list as it is and says so by signal.
//
// With a local store (a credential store keeps its key) the store is the truth: the lists are
// read from it, every change goes into it, and a change the service cannot take now (it cannot
// be reached) is committed there and counts as done. The sync engine sends it later.
class NoteStore : public QObject {
    Q_OBJECT

public:
    // How the last list request went; a failure is told apart from an empty list. Offline:
    // the service could not be reached and the list is the cached one.
    enum class LoadState { Loaded, Failed, Expired, Offline };
    // Why the list changed: a load asked for, the cached list at start, or a look that found
    // the list changed elsewhere.
    enum class Change { Loaded, Cached, ChangedElsewhere };
    // Runs one request while the caller waits; false when the caller is gone afterwards, and
    // the answer is dropped.
    using Waiter = std::function<bool(const std::function<void()>& request)>;

    explicit NoteStore(QObject* parent = nullptr);
    ~NoteStore() override;

    // The list of the view last loaded, in the service's order: empty after a failed load,
    // the cached one offline.
    const QJsonArray& notes() const { return shown; }
    bool archivedView() const { return shownArchived; }
    LoadState loadState() const { return state; }
    // When the cached lists were loaded from the service; shown while offline.
    QDateTime cachedAt() const;
    // True from a request the user did not start meeting an expired session until a list
    // comes from the service again.
    bool needsSignIn() const { return signInWanted; }
    // The account the lists are of, as the cache kept it or the service last named it; empty
    // while neither did.
    const Account& account() const { return accountNow; }
    // The service named the account: kept, and sealed beside the cached lists.
    void setAccount(const Account& account);

    // Takes the current list from this session's note cache; false, and nothing changes, when
    // there is none.
    bool loadCached();
    // Loads the view's list. A load overtaken by a newer one (a view switch meanwhile) drops
    // its answer. A service that cannot be reached leaves the cached list, when there is one.
    // With Renewal::Never (a load the user did not start) an expired session leaves the list
    // and its state as they are.
    void load(bool archived, const Waiter& wait,
              ApiClient::Renewal renewal = ApiClient::Renewal::Ask);
    // Asks whether the view's list changed, with its tag, and never for a sign-in: an
    // unchanged list (304), a failure or an overtaken answer leave everything as it was.
    void lookForChanges(bool archived, const Waiter& wait);
    // The window's first frame is on screen: the cache, which waited so as not to take the
    // processors that frame needs, is fetched and written now.
    void firstFramePainted();

    // Changes, sent as the service client sends them (see ApiClient). The list stays as it
    // is until the next load.
    QJsonObject createNote(const QJsonObject& note, ApiClient::Outcome* outcome);
    // opened: the note as the editor opened it, what a change kept locally is merged against
    // later; the store's own copy when empty.
    QJsonObject updateNote(const QString& id, const QJsonObject& note, ApiClient::Outcome* outcome,
                           const QByteArray& ifMatch = {}, const QJsonObject& opened = {});
    void deleteNote(const QString& id, ApiClient::Outcome* outcome, const QByteArray& ifMatch = {},
                    QJsonObject* reply = nullptr);

    // How many notes have changes that have not reached the service yet, and whether id's do.
    int waitingCount() const { return waiting.size(); }
    bool isWaiting(const QString& id) const { return waiting.contains(id); }
    // The waiting changes are sent soon (the service answered, or the user acted).
    void sendWaiting();
    // Whether the service's change feed is followed now: changes made elsewhere arrive by
    // themselves, and the board's periodic reload is not needed.
    bool followsChanges() const;
    // Stops following the feed (sign-out, the window closing).
    void stopFollowing();

signals:
    // The notes with changes waiting changed (see waitingCount()).
    void waitingChanged();
    // A waiting change met edits made elsewhere; see SyncEngine.
    void keptAsCopy(const QString& title);
    void deletionKept(const QString& title);
    // The list (notes(), loadState()) changed.
    void listChanged(NoteStore::Change why);
    // A few notes of the list changed elsewhere (by the change feed): notes() is the list
    // before with edit made to it; the load state is as it was.
    void listEdited(const ListEdit& edit);
    // A list came from the service.
    void listLoaded();
    // A request the user did not start met an expired session (see needsSignIn()).
    void signInNeeded();
    // Notes changed on another device arrived by the change feed (their ids; the list was
    // updated and listChanged told already).
    void changedElsewhere(const QStringList& ids);
    // The lists are to be loaded in full again: the feed lost its place, or the local store
    // was opened only now.
    void fullLoadNeeded();

private:
    // The local store of this run, and the engine sending its changes; null without one.
    LocalStore* local();
    // A list loaded into the local store; what the board shows is its view.
    void keepInLocalStore(const QJsonArray& loaded, bool archived);
    // Whether a change now would only wait for a service that cannot be reached.
    bool serviceAway() const;
    // The answer to a change sent at once: confirmed in the store, kept there for later when
    // the service could not be reached, or dropped with the service's refusal.
    QJsonObject settle(const LocalStore::Change& change, const ApiClient::Outcome& sent,
                       const QJsonObject& reply, ApiClient::Outcome* outcome);
    // A change committed locally, answered as done.
    QJsonObject keptLocally(const LocalStore::Change& change, ApiClient::Outcome* outcome);
    void refreshWaiting();
    // After a list was loaded with the feed's cursor: the feed is followed from there.
    void followFrom(const QByteArray& cursor);
    void applyFeed(const QJsonArray& notes, const QStringList& deleted);
    // The notes changed (whose ids were asked about, standing at places before) put into the
    // shown list on their own; false, with the list as it was, when only a new view can.
    bool editShown(const QStringList& changed, const QStringList& ids,
                   const QList<qsizetype>& places);
    void flushPendingList();
    // The engine changed the store: the shown list follows.
    void engineChangedNotes();

    // Keeps the tag of a list just loaded, for the next look at that view.
    void rememberListTag(const ApiClient::Outcome& outcome, bool archived);
    void keepLoadedList(const QJsonArray& loaded, bool archived);
    // Fetches the other view's list aside and writes the cache of the last load once it is in.
    void writeCacheAside();
    // The cache write that waited for the first frame, if one waits.
    void writeWaitingCache();
    // A load that could not reach the service: the view's cached list, when there is one.
    void fallBackToCache(const ApiClient::Outcome& outcome, bool archived);
    // A request the user did not start, sent with refusedToken, was refused for want of a
    // sign-in.
    void expiredUnbidden(const QString& refusedToken);

    ApiClient api;
    LocalStore* engineStore = nullptr; // the store the engine was made for
    // A list loaded before the window's first frame, written to the store after it (a first
    // load writes every row); the view is the list itself meanwhile, as nothing waits.
    std::optional<QJsonArray> pendingList;
    bool pendingArchived = false;
    QTimer* engineNotes = nullptr; // gathers the engine's changes into one redraw
    SyncEngine* engine = nullptr;
    ChangeFeed* feed = nullptr;
    bool feedUnsupported = false; // a service without the feed: the reloads go on as before
    QSet<QString> waiting;
    QJsonArray shown;
    bool shownArchived = false;
    // Whether shown is the local store's view as its rows now stand, so that a change to a few
    // rows can be made to it alone.
    bool shownFollowsStore = false;
    LoadState state = LoadState::Loaded;
    bool signInWanted = false;
    Account accountNow;
    // The service's tag of the list last loaded, and of which view; empty when it gave none.
    QByteArray listTag;
    bool listTagArchived = false;
    // Bumped by every load, so that a load overtaken by a newer one drops its result.
    int loadGeneration = 0;

    // The lists as the cache has them, newest load first; empty without a cache.
    std::optional<CachedNotes> known;
    QString knownFor; // the session token the known lists were loaded with
    // Bumped by every load kept, so that a fetch of the other view's list overtaken by a
    // newer load does not write an older list.
    int cacheGeneration = 0;
    // Until the window's first frame is painted, the cache waits.
    bool framePainted = false;
    bool cacheWaitsForFrame = false;
    bool cacheOtherArchived = true; // the view the cache fetches aside for the last load kept
    bool cacheFetchingAside = false; // the newest load's fetch aside is on its way
};
