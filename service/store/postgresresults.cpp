// The PostgreSQL answers under the statement layer: the rows or the error of a statement (or
// of a prepare and its first run), and what a lost or silent server leaves.

#include "store/postgresconnection.h"

#include <poll.h>

namespace postgres {

// The results of a prepare and its first run sent as one pipeline: the run's rows, or its
// error (or the prepare's). *prepared says whether the statement is now kept.
std::unique_ptr<SqlRows> PostgresConnection::collectPipeline(bool* prepared)
{
    *prepared = false;
    const qint64 deadline = nowMs() + m_timeouts.statementMs + kAnswerGraceMs;
    bool timedOut = false;
    if (!flushAll(deadline, &timedOut))
        return timedOut ? hung() : lost();
    PGresult* rows = nullptr;
    PGresult* failed = nullptr;
    int step = 0; // 0: the prepare's results, 1: the run's
    int nulls = 0;
    const auto drop = [&] {
        PQclear(rows);
        PQclear(failed);
    };
    for (;;) {
        while (PQisBusy(m_conn)) {
            const int wait = waitFor(POLLIN, deadline);
            if (wait == 0) {
                drop();
                return hung();
            }
            if (wait < 0 || !PQconsumeInput(m_conn)) {
                drop();
                return lost();
            }
        }
        PGresult* result = PQgetResult(m_conn);
        if (!result) {
            // The end of one statement's results.
            if (PQstatus(m_conn) == CONNECTION_BAD || ++nulls > 2) {
                drop();
                return lost();
            }
            ++step;
            continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            break;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            if (step == 0) {
                *prepared = true;
                PQclear(result);
            } else {
                PQclear(rows);
                rows = result;
            }
        } else if (status == PGRES_FATAL_ERROR && !failed) {
            failed = result;
        } else {
            PQclear(result);
        }
    }
    PQexitPipelineMode(m_conn);
    if (failed) {
        PQclear(rows);
        setError(failed);
        PQclear(failed);
        // A kept statement whose tables another process changed ("cached plan must not
        // change result type"): the session is left, and the next one prepares afresh.
        if (m_error.code == QLatin1String("0A000"))
            close();
        return nullptr;
    }
    if (!rows) {
        m_error = {SqlError::Type::Statement, {}, QStringLiteral("the statement gave no result")};
        return nullptr;
    }
    m_error = {};
    return std::make_unique<postgres::Rows>(rows);
}

std::unique_ptr<SqlRows> PostgresConnection::collect()
{
    const qint64 deadline =
        nowMs() + (m_unbounded ? kUnboundedMs : m_timeouts.statementMs + kAnswerGraceMs);
    // Everything sent, however large the values.
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed == 0)
            break;
        if (flushed < 0)
            return lost();
        const int wait = waitFor(POLLOUT | POLLIN, deadline);
        if (wait == 0)
            return hung();
        if (wait < 0)
            return lost();
        if (!PQconsumeInput(m_conn))
            return lost();
    }
    PGresult* last = nullptr;
    PGresult* failed = nullptr;
    for (;;) {
        while (PQisBusy(m_conn)) {
            const int wait = waitFor(POLLIN, deadline);
            if (wait == 0) {
                PQclear(last);
                PQclear(failed);
                return hung();
            }
            if (wait < 0 || !PQconsumeInput(m_conn)) {
                PQclear(last);
                PQclear(failed);
                return lost();
            }
        }
        PGresult* result = PQgetResult(m_conn);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            PQclear(last);
            last = result;
        } else if (!failed) {
            failed = result;
        } else {
            PQclear(result);
        }
    }
    if (failed) {
        PQclear(last);
        setError(failed);
        PQclear(failed);
        // A kept statement whose tables another process changed ("cached plan must not
        // change result type"): the session is left, and the next one prepares afresh.
        if (m_error.code == QLatin1String("0A000"))
            close();
        return nullptr;
    }
    if (!last) {
        if (PQstatus(m_conn) == CONNECTION_BAD)
            return lost();
        m_error = {SqlError::Type::Statement, {}, QStringLiteral("the statement gave no result")};
        return nullptr;
    }
    m_error = {};
    return std::make_unique<postgres::Rows>(last);
}

void PostgresConnection::setError(const PGresult* result)
{
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    m_error = {};
    m_error.code = QString::fromLatin1(state ? state : "");
    m_error.message = QString::fromUtf8(primary ? primary : "");
    const bool gone = PQstatus(m_conn) == CONNECTION_BAD;
    m_error.type = gone ? SqlError::Type::Connection : SqlError::Type::Statement;
    if (m_error.message.isEmpty())
        m_error.message = gone ? connectionMessage()
                               : QStringLiteral("the statement failed (SQLSTATE %1)").arg(m_error.code);
}

QString PostgresConnection::connectionMessage() const
{
    QString text = m_conn ? QString::fromUtf8(PQerrorMessage(m_conn)).trimmed() : QString();
    // libpq's message may span lines; the log gets one.
    text.replace(QLatin1Char('\n'), QLatin1String("; "));
    return text.isEmpty() ? QStringLiteral("the connection to the database server was lost")
                          : text;
}

std::unique_ptr<SqlRows> PostgresConnection::lost()
{
    m_error = {SqlError::Type::Connection, {}, connectionMessage()};
    close();
    return nullptr;
}

std::unique_ptr<SqlRows> PostgresConnection::hung()
{
    const bool stopping = waitDeadline() > 0 && nowMs() >= waitDeadline();
    m_error = {SqlError::Type::Connection, QStringLiteral("57014"),
               stopping ? QStringLiteral("the service is stopping")
                        : QStringLiteral("the database server did not answer within %1 ms")
                              .arg(m_timeouts.statementMs + kAnswerGraceMs)};
    close();
    return nullptr;
}

} // namespace postgres
