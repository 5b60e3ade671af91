#pragma once

// The PostgreSQL backend of the statement layer, on libpq: every value travels apart from the
// statement's text (the extended protocol), one round trip per statement, and no wait for the
// server outlasts the statement's deadline, however the server behaves. Statements are sent in
// postgresconnection.cpp, the session kept in postgressession.cpp and answers read in
// postgresresults.cpp.

#include "store/postgresstatement.h"

#include <QDateTime>
#include <QHash>

#include <libpq-fe.h>

namespace postgres {

// How long past the server's own statement time-out the client waits for an answer that the
// server should have sent by then.
constexpr int kAnswerGraceMs = 1000;
// A stop of the service is looked at this often while a wait lasts.
constexpr int kPollSliceMs = 100;
// An upgrade may wait for another process's upgrade as long as that takes.
constexpr int kUnboundedMs = 10 * 60 * 1000;

inline qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

class PostgresConnection : public SqlConnection {
public:
    PostgresConnection(const DatabaseAddress& address, const SqlTimeouts& timeouts)
        : m_address(address), m_timeouts(timeouts)
    {
    }
    ~PostgresConnection() override { close(); }

    bool isPostgres() const override { return true; }

    bool open() override;
    void close() override;
    bool isAlive() override { return m_conn && !foundDead(); }
    void setUnbounded(bool unbounded) override { m_unbounded = unbounded; }

    std::unique_ptr<SqlRows> execute(const QString& text, const QVariantList& positional,
                                     const QList<QPair<QString, QVariant>>& named) override;

private:
    // Connects within the connect time-out, never past the service's stop.
    bool connectOnce();
    bool reopen();

    // Reads what the server sent while nothing was asked: the end of the session, or nothing.
    bool foundDead();

    qint64 boundedBy(qint64 deadline) const;

    // Waits until the socket is ready for events; 0 when the deadline (or the service's stop)
    // came first.
    int waitFor(short events, qint64 deadline);

    // Waits until the whole request is sent; false when it could not be.
    bool flushAll(qint64 deadline, bool* timedOut);

    // The results of a prepare and its first run sent as one pipeline: the run's rows, or its
    // error (or the prepare's). *prepared says whether the statement is now kept.
    std::unique_ptr<SqlRows> collectPipeline(bool* prepared);

    std::unique_ptr<SqlRows> collect();
    void setError(const PGresult* result);
    QString connectionMessage() const;
    std::unique_ptr<SqlRows> lost();

    // The server took longer than its own time-out allows, or the service is stopping: the
    // session is left, as its state is unknown.
    std::unique_ptr<SqlRows> hung();

    DatabaseAddress m_address;
    SqlTimeouts m_timeouts;
    PGconn* m_conn = nullptr;
    SqlError m_connectError;
    // Statements prepared in this session (text and value types), by their names.
    QHash<QByteArray, QByteArray> m_prepared;
    bool m_unbounded = false;
};

} // namespace postgres
