#pragma once

#include "net/apiclient.h"
#include "notes/localstore.h"

#include <QObject>
#include <QRandomGenerator>
#include <QString>

class QTimer;

// Brings the service up to date with the local store. A pass first loads both lists (so a
// change is never sent before what changed elsewhere is known), then sends the outbox in the
// order the changes were made: a creation with its Idempotency-Key, an edit or a deletion with
// If-Match on the revision it was made against. What the service changed meanwhile is merged
// in (a 412, or a list whose note differs from the change's base on a service that keeps no
// revisions); edits that cannot be merged leave the service's note as it is and the user's
// version as a conflicted copy. A pass that cannot reach the service is tried again after an
// exponential back-off with jitter, at most a minute. Background requests never ask for a
// password: an expired session stops the pass until the user signs in.
class SyncEngine : public QObject {
    Q_OBJECT

public:
    enum class Pass {
        Done,         // the lists are loaded and the outbox is empty
        Offline,      // the service cannot be reached; tried again later
        SignInNeeded, // the session has expired
        Failed,       // the service refused something; what it refused keeps waiting
    };

    SyncEngine(LocalStore& store, ApiClient& api, QObject* parent = nullptr);

    // One pass now; nested calls (from the local loops a request waits in) do nothing.
    Pass run();
    // A pass soon (a user action, the window becoming active), unless one is waiting anyway.
    void kick();
    // Whether a request failed the way one does while the service cannot be reached:
    // connection refused, host not found, closed before the answer or in the middle of it,
    // the transfer time-out, or a gateway's 502, 503 or 504.
    static bool unreachable(const ApiClient::Outcome& outcome);
    // The wait after failures failed passes in a row: doubling from one second, at most a
    // minute, each drawn at random between half and all of it.
    static int backoffMs(int failures, QRandomGenerator& random);
    // The list was just loaded into the store by its owner: the next pass does not load it
    // again.
    void listLoaded(bool archived) { fresh[archived ? 1 : 0] = true; }
    void setRandom(QRandomGenerator random) { this->random = random; }
    int failuresInARow() const { return failures; }
    bool isRunning() const { return running; }

signals:
    // The lists in the store changed (a pull or a confirmed change): the board reads them.
    void notesChanged();
    // "“TITLE” was also changed on another device. Your version was kept as a separate note."
    void keptAsCopy(const QString& title);
    // "“TITLE” was changed on another device, so it was not deleted."
    void deletionKept(const QString& title);
    void passEnded(SyncEngine::Pass pass);

private:
    Pass pull();
    Pass send(LocalStore::Change change);
    Pass sendCreate(const LocalStore::Change& change);
    Pass sendUpdate(LocalStore::Change change);
    Pass sendDelete(const LocalStore::Change& change);
    // theirs is the note as the service holds it now; true when the change was dealt with.
    Pass mergeWith(LocalStore::Change& change, const QJsonObject& theirs, bool* again);
    Pass failure(const ApiClient::Outcome& outcome);

    LocalStore& store;
    ApiClient& api;
    QTimer* retry = nullptr;
    QRandomGenerator random;
    int failures = 0;
    bool running = false;
    bool fresh[2] = {false, false};
};
