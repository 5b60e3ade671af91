/*
 * Watches the database from a thread of its own and calls the given callbacks, which then look at
 * the change sequence. The constructor prunes once before starting that thread, and the destructor
 * signals a stop pipe and joins it. Every wait goes through waitFor, which also watches the stop
 * pipe, so a stop ends any wait at once. The SQLite loop compares the sequence's newest position
 * with the last one seen. The PostgreSQL loop keeps a LISTEN connection and wakes the account
 * named in each notification. Both loops prune every kPruneEveryMs through a Store of their own.
 */
#include "store/changewatch.h"

#include "store/store.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

namespace {

// A conninfo value in single quotes.
QByteArray quoted(const QString& value)
{
    // Backslash is escaped before the quote, so the backslashes added for quotes are not doubled
    // again.
    QByteArray out = value.toUtf8();
    out.replace('\\', "\\\\");
    out.replace('\'', "\\'");
    return '\'' + out + '\'';
}

void prune(Store* store, qint64 keepMs)
{
    // By this process's clock: one far ahead prunes early, and a client then only loads its
    // lists again (410), never misses a deletion.
    int pruned = 0;
    // Failures are only logged: the loops try again after another kPruneEveryMs.
    if (!store->reconnect() ||
        !store->pruneTombstones(QDateTime::currentMSecsSinceEpoch() - keepMs, &pruned)) {
        std::fprintf(stderr, "database error while pruning changes: %s\n",
                     qPrintable(store->lastError()));
        std::fflush(stderr);
    }
}

} // namespace

ChangeWatch::ChangeWatch(const DatabaseAddress& database, qint64 keepTombstonesMs, Wake wake,
                         WakeAll wakeAll, Wanted wanted)
    : m_database(database), m_keepTombstonesMs(keepTombstonesMs), m_wake(std::move(wake)),
      m_wakeAll(std::move(wakeAll)), m_wanted(std::move(wanted))
{
    // If the pipe cannot be made, both ends stay -1, so poll skips the stop entry and the
    // destructor neither writes to nor closes them.
    if (::pipe2(m_stop, O_CLOEXEC | O_NONBLOCK) != 0)
        m_stop[0] = m_stop[1] = -1;
    {
        // Before the first request, so that no cursor older than what is kept gets through.
        Store store;
        store.open(m_database, 1000);
        prune(&store, m_keepTombstonesMs);
    }
    // The database kind is checked once, so the thread runs a single loop for its whole life.
    m_thread = std::thread([this] { m_database.isPostgres() ? runPostgres() : runSqlite(); });
}

ChangeWatch::~ChangeWatch()
{
    // The byte is never read, so the pipe stays readable and every later waitFor returns false,
    // not just the one waiting now.
    const char c = 1;
    if (m_stop[1] >= 0 && ::write(m_stop[1], &c, 1) < 0) {
        // The thread then ends at its next look, within kPollMs.
    }
    m_thread.join();
    for (int fd : m_stop) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool ChangeWatch::waitFor(int ms, int socket, bool* readable, bool forWriting)
{
    const short events = forWriting ? POLLOUT : POLLIN;
    // The socket entry is passed to poll only when socket >= 0. A timeout gives n == 0, which
    // returns true with readable false.
    pollfd fds[2] = {{m_stop[0], POLLIN, 0}, {socket, events, 0}};
    const int n = ::poll(fds, socket >= 0 ? 2 : 1, ms);
    if (readable)
        *readable = n > 0 && socket >= 0 && (fds[1].revents & (events | POLLHUP | POLLERR));
    return !(n > 0 && (fds[0].revents & POLLIN));
}

PGconn* ChangeWatch::connectListening(const QByteArray& conninfo, bool* running)
{
    *running = true;
    QElapsedTimer timer;
    timer.start();
    // One deadline covers connecting and LISTEN together. For example, after 3200 ms each later
    // wait gets at most 1800 ms. At 0, poll returns at once, ready stays false and the loop gives
    // up.
    const auto timeLeft = [&timer] { return int(qMax<qint64>(0, kListenTimeoutMs - timer.elapsed())); };
    PGconn* conn = PQconnectStart(conninfo.constData());
    if (!conn)
        return nullptr;
    // Connecting step by step, each wait also watching for the stop.
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && step != PGRES_POLLING_OK &&
           step != PGRES_POLLING_FAILED) {
        bool ready = false;
        *running = waitFor(timeLeft(), PQsocket(conn), &ready, step == PGRES_POLLING_WRITING);
        if (!*running || !ready)
            break;
        step = PQconnectPoll(conn);
    }
    // LISTEN is sent without blocking; the loop below reads input until libpq is no longer busy,
    // and every wait still watches for the stop.
    bool ok = *running && step == PGRES_POLLING_OK && PQsendQuery(conn, "LISTEN larkpad_note_changes");
    while (ok && *running) {
        if (!PQconsumeInput(conn)) {
            ok = false;
            break;
        }
        if (!PQisBusy(conn))
            break;
        bool ready = false;
        *running = waitFor(timeLeft(), PQsocket(conn), &ready);
        ok = ready;
    }
    if (ok && *running) {
        // Every result must be drained before the connection can be used for notifications; any
        // that is not COMMAND_OK fails the whole attempt.
        while (PGresult* result = PQgetResult(conn)) {
            ok = ok && PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
    }
    if (ok && *running) {
        m_listenFailureTold = false;
        return conn;
    }
    // A failure caused by stopping is not logged. Otherwise only the first failure since the last
    // success (which resets the flag above) is written.
    if (*running && !std::exchange(m_listenFailureTold, true)) {
        std::fprintf(stderr, "change listener: cannot listen: %s\n",
                     PQstatus(conn) == CONNECTION_BAD || PQerrorMessage(conn)[0]
                         ? PQerrorMessage(conn)
                         : "the server did not answer in time");
        std::fflush(stderr);
    }
    PQfinish(conn);
    return nullptr;
}

void ChangeWatch::runSqlite()
{
    Store store;
    store.open(m_database, 1000);
    QElapsedTimer sincePrune;
    sincePrune.start();
    // -1 means there is no baseline yet. It is set again whenever nothing is held, so the next
    // held request starts with a wake-all.
    qint64 seen = -1;
    while (waitFor(kPollMs)) {
        if (sincePrune.elapsed() >= kPruneEveryMs) {
            prune(&store, m_keepTombstonesMs);
            sincePrune.restart();
        }
        if (!m_wanted()) {
            seen = -1;
            continue;
        }
        qint64 newest = 0;
        // On failure, seen is kept, so the same range is tried again at the next look.
        if (!store.reconnect() || !store.newestChange(&newest))
            continue;
        if (seen < 0) {
            // Held since the last look: whatever came before this one is looked at by them.
            seen = newest;
            m_wakeAll();
            continue;
        }
        if (newest <= seen)
            continue;
        QList<qint64> accounts;
        if (!store.accountsChangedAfter(seen, &accounts))
            continue;
        // For example, with seen 40 and newest 43, the accounts with positions 41 to 43 are woken
        // and seen becomes 43.
        seen = newest;
        for (const qint64 account : accounts)
            m_wake(account);
    }
}

void ChangeWatch::runPostgres()
{
    Store store; // for pruning
    store.open(m_database, 1000);
    QElapsedTimer sincePrune;
    sincePrune.start();
    // No password here: libpq reads PGPASSFILE, ~/.pgpass or PGPASSWORD.
    const QByteArray conninfo = "host=" + quoted(m_database.host) +
                                " port=" + QByteArray::number(m_database.port) +
                                " user=" + quoted(m_database.user) +
                                " dbname=" + quoted(m_database.database) +
                                " connect_timeout=5 application_name='larkpad-service-listener'"
                                " keepalives=1 keepalives_idle=30 keepalives_interval=10"
                                " keepalives_count=3";
    PGconn* conn = nullptr;
    bool running = true;
    while (running) {
        if (sincePrune.elapsed() >= kPruneEveryMs) {
            prune(&store, m_keepTombstonesMs);
            sincePrune.restart();
        }
        if (!conn) {
            conn = connectListening(conninfo, &running);
            if (!running)
                break;
            if (!conn) {
                running = waitFor(kReconnectMs);
                continue;
            }
            // Whatever was written while no one listened is looked at by every held request.
            m_wakeAll();
        }
        bool readable = false;
        // The one-second wait also limits how late the prune check at the top of the loop can run.
        running = waitFor(1000, PQsocket(conn), &readable);
        if (!running || !readable)
            continue;
        // A lost connection is dropped here; the next pass connects again and wakes every held
        // request.
        if (!PQconsumeInput(conn)) {
            std::fprintf(stderr, "change listener: connection lost: %s\n", PQerrorMessage(conn));
            std::fflush(stderr);
            PQfinish(conn);
            conn = nullptr;
            continue;
        }
        while (PGnotify* note = PQnotifies(conn)) {
            char* end = nullptr;
            const long long account = std::strtoll(note->extra, &end, 10);
            // Only a payload that is entirely digits and names a positive account wakes anyone.
            if (end && *end == '\0' && account > 0)
                m_wake(account);
            PQfreemem(note);
        }
    }
    if (conn)
        PQfinish(conn);
}
