#pragma once

#include "http/heldrequests.h"
#include "http/httpserver.h"

#include <QByteArray>
#include <QThreadPool>

#include <functional>
#include <memory>

class Store;

// GET /api/notes/changes: the account's notes changed after a cursor, and the cursor to ask
// from next; with wait, held until a change of the account arrives or the time is up. The
// cursor names the database's change sequence and a position in it; it is opaque to clients.
class ChangeFeed {
public:
    // Changes in one answer, and the bytes of notes beyond which an answer stops early.
    static constexpr int kMaxChanges = 1000;
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
    static constexpr int kMaxWaitSeconds = 60;
    // Tombstones are kept this long at least.
    static constexpr qint64 kKeepTombstonesMs = 30LL * 24 * 60 * 60 * 1000;
    // Threads that check held requests when they wake, apart from the request workers.
    static constexpr int kCheckThreads = 2;

    // This thread's store, opened again if it was lost.
    using StoreOf = std::function<Store*()>;
    // A store failure as an answer (503 when busy, 500 otherwise).
    using StoreError = std::function<HttpResponse()>;
    // A token found ended while its request was held.
    using TokenEnded = std::function<void(const QByteArray& digest)>;

    ChangeFeed(HttpServer* server, StoreOf storeOf, StoreError storeError, TokenEnded tokenEnded);
    ~ChangeFeed();

    // Answers the request of the account (whose token digest the request showed) now, or
    // holds it: then the answer's status is 0 and done is called later, exactly once.
    HttpResponse open(const HttpRequest& request, qint64 account, const QByteArray& token,
                      const HttpServer::Done& done);
    // A change of the account was committed (by this process or, seen by a watcher, another).
    void changed(qint64 account);
    // Changes may have been missed (a listener reconnected): every held request looks again.
    void changedAll();
    int held() const;
    // Answers every held request at once, with no changes and its own cursor.
    void closeAll();
    void waitForChecks();

    // Runs before each read of changes, after the cursor was checked: for tests that prune
    // tombstones in between.
    void setBeforeRead(std::function<void()> beforeRead) { m_beforeRead = std::move(beforeRead); }

    // The cursor the list answers carry, read before the notes: a change made while the list
    // is read comes again through the feed. Empty when it cannot be read.
    static QByteArray currentCursor(Store* store, qint64 account);

private:
    std::optional<HttpResponse> check(const HeldRequests::Request& request, bool timeUp);
    // The changes after a cursor; 410 when tombstones after it were pruned before they were
    // read.
    HttpResponse answer(Store* store, qint64 account, qint64 after, bool* empty);

    HttpServer* m_server;
    StoreOf m_storeOf;
    StoreError m_storeError;
    TokenEnded m_tokenEnded;
    QThreadPool m_checks;
    std::unique_ptr<HeldRequests> m_held;
    std::function<void()> m_beforeRead;
};
