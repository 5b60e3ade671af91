#pragma once

#include "store/databaseaddress.h"

#include <QByteArray>

#include <functional>
#include <thread>

// Sees the writes of other processes on the same database, to wake the feeds held here: on
// PostgreSQL through LISTEN on a connection of its own (every note write notifies with its
// account, see store/changes.cpp), connected again when it drops; on SQLite by looking at the
// change sequence at most every 250 ms while requests are held. The sequence stays the truth:
// a wake only makes held requests look at it. Also prunes old tombstones now and then.
struct pg_conn;

class ChangeWatch {
public:
    static constexpr int kPollMs = 250;
    static constexpr int kReconnectMs = 1000;
    // For connecting and starting to listen, however the server behaves meanwhile.
    static constexpr int kListenTimeoutMs = 5000;
    static constexpr qint64 kPruneEveryMs = 60LL * 60 * 1000;

    using Wake = std::function<void(qint64 account)>;
    using WakeAll = std::function<void()>;
    // Whether any request is held here: SQLite is looked at only then.
    using Wanted = std::function<bool()>;

    ChangeWatch(const DatabaseAddress& database, qint64 keepTombstonesMs, Wake wake,
                WakeAll wakeAll, Wanted wanted);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

private:
    void runSqlite();
    void runPostgres();
    // Waits up to ms for the stop signal (or, with socket >= 0, for it to be readable, or
    // writable with forWriting); false once stopping.
    bool waitFor(int ms, int socket = -1, bool* readable = nullptr, bool forWriting = false);
    // A connection listening for changes, or null (with running false once stopping). Never
    // blocks: a server that takes the connection and then hangs holds no shutdown.
    pg_conn* connectListening(const QByteArray& conninfo, bool* running);

    DatabaseAddress m_database;
    qint64 m_keepTombstonesMs;
    Wake m_wake;
    WakeAll m_wakeAll;
    Wanted m_wanted;
    int m_stop[2] = {-1, -1};
    // The listener's failure to connect is logged once until it listens again: it tries every
    // few seconds, and a changed password would otherwise fill the log.
    bool m_listenFailureTold = false;
    std::thread m_thread;
};
