// The PostgreSQL session under the statement layer: connecting within a deadline, seeing a
// session the server ended, and waiting on its socket never past a deadline or the service's
// stop.

#include "store/postgresconnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>

namespace postgres {

// Builds libpq's keyword and value lists from the address and time-outs, starts a non-blocking
// connect and drives PQconnectPoll, waiting on the socket in whichever direction libpq last asked
// for, until the session is up, fails or the deadline passes. On failure m_error holds the reason
// and m_conn stays set, so open and reopen close it.
bool PostgresConnection::connectOnce()
{
    const std::string host = m_address.host.toStdString();
    const std::string port = std::to_string(m_address.port);
    const std::string user = m_address.user.toStdString();
    const std::string dbname = m_address.database.toStdString();
    // libpq's own connect time-out (whole seconds, at least 2) backs up the deadline here.
    const std::string connectTimeout = std::to_string(std::max(2, (m_timeouts.connectMs + 999) / 1000));
    // Statements and lock waits are bounded by the server, for every statement of the
    // session; the client bounds the wait for the answer besides.
    const std::string options = "-c statement_timeout=" + std::to_string(m_timeouts.statementMs) +
                                " -c lock_timeout=" + std::to_string(m_timeouts.lockMs) +
                                " -c client_min_messages=warning";
    // The TCP user time-out in milliseconds, one grace second past the statement time-out and
    // never under a second: statementMs 5000 gives 6000.
    const std::string userTimeout = std::to_string(std::max(1000, m_timeouts.statementMs + kAnswerGraceMs));
    // Keys and values are parallel lists, each ending in nullptr; an entry's position in one must
    // match its place in the other.
    const char* keys[] = {"host", "port", "user", "dbname", "client_encoding",
                          "application_name", "connect_timeout", "keepalives",
                          "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "options", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), user.c_str(), dbname.c_str(), "UTF8",
                            "larkpad-service", connectTimeout.c_str(), "1", "10", "5", "3",
                            userTimeout.c_str(), options.c_str(), nullptr};
    // With expand_dbname 0 the database name is used as given and never read as a connection
    // string; a null return means libpq could not allocate the connection.
    m_conn = PQconnectStartParams(keys, values, 0);
    if (!m_conn) {
        m_error = {SqlError::Type::Connection, {}, QStringLiteral("out of memory")};
        return false;
    }
    // Server notices are dropped instead of being printed to stderr by libpq's default processor.
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
    // The earlier of connectMs from now and the service's stop, when one is set.
    const qint64 deadline = boundedBy(nowMs() + m_timeouts.connectMs);
    // libpq's rule for a started connect is to wait first for the socket to be writable, then as
    // each PQconnectPoll says.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (PQstatus(m_conn) != CONNECTION_BAD) {
        if (polling == PGRES_POLLING_OK)
            break;
        if (polling == PGRES_POLLING_FAILED)
            break;
        // A zero from waitFor comes at the deadline or at the service's stop; in both cases the
        // message names the connect time-out.
        const int wait = waitFor(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (wait == 0) {
            m_error = {SqlError::Type::Connection, {},
                       QStringLiteral("the database server did not answer within %1 ms")
                           .arg(m_timeouts.connectMs)};
            return false;
        }
        polling = PQconnectPoll(m_conn);
    }
    // The loop ends on CONNECTION_BAD, a failed poll or a finished one. A server that asked for a
    // password, or took one, marks the error as an authentication failure, apart from an
    // unreachable server.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        m_error = {SqlError::Type::Connection, {}, connectionMessage()};
        m_error.authentication = PQconnectionNeedsPassword(m_conn) || PQconnectionUsedPassword(m_conn);
        return false;
    }
    // Non-blocking mode lets sends and flushes return at once, so every later wait on the socket
    // keeps its own deadline.
    if (PQsetnonblocking(m_conn, 1) != 0) {
        m_error = {SqlError::Type::Connection, {}, connectionMessage()};
        return false;
    }
    // Text that is not UTF-8 on the server would turn non-Latin notes into errors.
    const char* encoding = PQparameterStatus(m_conn, "server_encoding");
    // A missing server_encoding is treated as not UTF8; this error is not an authentication
    // failure.
    if (!encoding || std::strcmp(encoding, "UTF8") != 0) {
        m_error = {SqlError::Type::Connection, QStringLiteral("22023"),
                   QStringLiteral("the database is in the encoding %1, not UTF8: make it "
                                  "with createdb -E UTF8 -T template0")
                       .arg(QString::fromUtf8(encoding ? encoding : "(unknown)"))};
        m_error.authentication = false;
        return false;
    }
    return true;
}

// Opens a fresh session as open does; a failure's reason stays in m_connectError, which execute
// reports while there is no session.
bool PostgresConnection::reopen()
{
    close();
    m_connectError = {};
    if (!connectOnce()) {
        m_connectError = m_error;
        close();
        return false;
    }
    // Each successful reopen counts as a new session.
    ++m_generation;
    return true;
}

// Looks without waiting: a zero-time poll, and when bytes are ready PQconsumeInput reads them,
// which is where libpq learns the server closed the session. Notifications read here are freed
// unread. m_conn must be set.
bool PostgresConnection::foundDead()
{
    if (PQstatus(m_conn) == CONNECTION_BAD)
        return true;
    pollfd fd{PQsocket(m_conn), POLLIN, 0};
    if (fd.fd < 0)
        return true;
    if (::poll(&fd, 1, 0) > 0) {
        if (!PQconsumeInput(m_conn))
            return true;
        while (PGnotify* note = PQnotifies(m_conn))
            PQfreemem(note);
    }
    return PQstatus(m_conn) == CONNECTION_BAD;
}

// A stop of 0 means none was set: a deadline of 10000 with a stop at 7000 gives 7000.
qint64 PostgresConnection::boundedBy(qint64 deadline) const
{
    const qint64 stop = waitDeadline();
    return stop > 0 ? std::min(deadline, stop) : deadline;
}

// Returns 1 when ready, 0 at the deadline or stop, -1 without a socket or on a poll error other
// than EINTR. Each poll lasts at most kPollSliceMs and the time left is worked out again, so a
// stop set meanwhile is seen within 100 ms: 250 ms left polls for 100, 100, then 50.
int PostgresConnection::waitFor(short events, qint64 deadline)
{
    for (;;) {
        const qint64 left = boundedBy(deadline) - nowMs();
        if (left <= 0)
            return 0;
        pollfd fd{PQsocket(m_conn), events, 0};
        if (fd.fd < 0)
            return -1;
        const int ready = ::poll(&fd, 1, int(std::min<qint64>(left, kPollSliceMs)));
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

// PQflush gives 1 while bytes remain. Input is read during the wait because the server may stop
// reading until its own output is taken.
bool PostgresConnection::flushAll(qint64 deadline, bool* timedOut)
{
    *timedOut = false;
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed == 0)
            return true;
        if (flushed < 0)
            return false;
        const int wait = waitFor(POLLOUT | POLLIN, deadline);
        if (wait == 0) {
            *timedOut = true;
            return false;
        }
        if (wait < 0 || !PQconsumeInput(m_conn))
            return false;
    }
}

} // namespace postgres
