// The PostgreSQL backend of the statement layer, on libpq: every value travels apart from the
// statement's text (the extended protocol), one round trip per statement, and no wait for the
// server outlasts the statement's deadline, however the server behaves.

#include "store/postgresstatement.h"

#include <QDateTime>
#include <QHash>

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

namespace {

using namespace postgres;

// How long past the server's own statement time-out the client waits for an answer that the
// server should have sent by then.
constexpr int kAnswerGraceMs = 1000;
// A stop of the service is looked at this often while a wait lasts.
constexpr int kPollSliceMs = 100;
// An upgrade may wait for another process's upgrade as long as that takes.
constexpr int kUnboundedMs = 10 * 60 * 1000;

qint64 nowMs()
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

    bool open() override
    {
        close();
        m_connectError = {};
        if (connectOnce())
            return true;
        m_connectError = m_error;
        close();
        return false;
    }

    void close() override
    {
        if (m_conn)
            PQfinish(m_conn);
        m_conn = nullptr;
        // Prepared statements end with their session.
        m_prepared.clear();
    }

    bool isAlive() override { return m_conn && !foundDead(); }

    void setUnbounded(bool unbounded) override { m_unbounded = unbounded; }

    std::unique_ptr<SqlRows> execute(const QString& text, const QVariantList& positional,
                                     const QList<QPair<QString, QVariant>>& named) override
    {
        if (!m_conn) {
            // Why the last connect failed (a refused password, say) is still the reason.
            m_error = m_connectError.isValid()
                          ? m_connectError
                          : SqlError{SqlError::Type::Connection, {},
                                     QStringLiteral("not connected to the database server")};
            return nullptr;
        }
        // A value PostgreSQL's text cannot hold is refused here, unsent.
        const auto hasNul = [](const QVariant& v) {
            return v.typeId() == QMetaType::QString && v.toString().contains(QChar(0));
        };
        if (std::any_of(positional.cbegin(), positional.cend(), hasNul) ||
            std::any_of(named.cbegin(), named.cend(), [&](const auto& p) { return hasNul(p.second); })) {
            m_error = {SqlError::Type::Statement, QStringLiteral("22021"),
                       QStringLiteral("a text value holds a NUL character")};
            return nullptr;
        }
        QList<int> order;
        const QByteArray statement = postgres::numbered(text, named, &order);
        const QVariantList* source = &positional;
        QVariantList namedValues;
        if (!named.isEmpty()) {
            for (const auto& pair : named)
                namedValues.append(pair.second);
            source = &namedValues;
        }
        std::vector<Oid> types;
        std::vector<QByteArray> storage;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        storage.reserve(order.size());
        for (int slot : order) {
            const QVariant value = slot >= 0 && slot < source->size() ? source->at(slot) : QVariant();
            Oid type = 0;
            int format = 0;
            QByteArray bytes;
            bool null = value.isNull() && value.typeId() != QMetaType::QByteArray &&
                        value.typeId() != QMetaType::QString;
            switch (value.typeId()) {
            case QMetaType::QByteArray:
                type = kByteaOid;
                format = 1; // raw bytes, no escaping at all
                bytes = value.toByteArray();
                null = false;
                break;
            case QMetaType::QString:
                type = kTextOid;
                bytes = value.toString().toUtf8();
                null = false;
                break;
            case QMetaType::Bool:
                type = kInt8Oid;
                bytes = value.toBool() ? "1" : "0";
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
                type = kInt8Oid;
                bytes = QByteArray::number(value.toLongLong());
                break;
            case QMetaType::ULongLong:
            case QMetaType::ULong:
                type = kInt8Oid;
                bytes = QByteArray::number(value.toULongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                type = kFloat8Oid;
                bytes = QByteArray::number(value.toDouble(), 'g', 17);
                break;
            default:
                type = 0;
                bytes = value.toString().toUtf8();
                break;
            }
            storage.push_back(bytes);
            types.push_back(type);
            values.push_back(null ? nullptr : storage.back().constData());
            lengths.push_back(int(storage.back().size()));
            formats.push_back(format);
        }
        // The pointers into storage stay put: it was reserved for every value.
        for (size_t i = 0; i < storage.size(); ++i) {
            if (values[i])
                values[i] = storage[i].constData();
        }
        for (int attempt = 0;; ++attempt) {
            const bool idle = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
            // A session the server ended while this one was idle (a restart, a terminated
            // backend, an idle time-out) costs no request: nothing was sent yet, and outside a
            // transaction nothing is lost by opening it again.
            if (foundDead()) {
                if (!idle || attempt > 0 || !reopen())
                    return lost();
                continue;
            }
            // A statement with values is prepared once per session and kept (the server then
            // parses it once); the first use prepares and runs it in one round trip.
            if (!values.empty()) {
                const QByteArray key =
                    statement + '\0' +
                    QByteArray(reinterpret_cast<const char*>(types.data()),
                               qsizetype(types.size() * sizeof(Oid)));
                const auto known = m_prepared.constFind(key);
                if (known != m_prepared.cend()) {
                    if (!PQsendQueryPrepared(m_conn, known->constData(), int(values.size()),
                                             values.data(), lengths.data(), formats.data(), 1)) {
                        if (PQstatus(m_conn) == CONNECTION_BAD && idle && attempt == 0 && reopen())
                            continue;
                        return lost();
                    }
                    ++m_roundTrips;
                    return collect();
                }
                const QByteArray name = "larkpad_" + QByteArray::number(m_prepared.size() + 1);
                if (!PQenterPipelineMode(m_conn))
                    return lost();
                if (!PQsendPrepare(m_conn, name.constData(), statement.constData(),
                                   int(values.size()), types.data()) ||
                    !PQsendQueryPrepared(m_conn, name.constData(), int(values.size()),
                                         values.data(), lengths.data(), formats.data(), 1) ||
                    !PQpipelineSync(m_conn)) {
                    if (PQstatus(m_conn) == CONNECTION_BAD && idle && attempt == 0 && reopen())
                        continue;
                    return lost();
                }
                ++m_roundTrips;
                bool prepared = false;
                std::unique_ptr<SqlRows> rows = collectPipeline(&prepared);
                if (prepared && m_conn)
                    m_prepared.insert(key, name);
                return rows;
            }
            const int sent = PQsendQueryParams(m_conn, statement.constData(), int(values.size()),
                                               types.data(), values.data(), lengths.data(),
                                               formats.data(), 1);
            if (!sent) {
                if (PQstatus(m_conn) == CONNECTION_BAD && idle && attempt == 0 && reopen())
                    continue;
                return lost();
            }
            ++m_roundTrips;
            return collect();
        }
    }

private:
    // Connects within the connect time-out, never past the service's stop.
    bool connectOnce()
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
        const std::string userTimeout = std::to_string(std::max(1000, m_timeouts.statementMs + kAnswerGraceMs));
        const char* keys[] = {"host", "port", "user", "dbname", "client_encoding",
                              "application_name", "connect_timeout", "keepalives",
                              "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "options", nullptr};
        const char* values[] = {host.c_str(), port.c_str(), user.c_str(), dbname.c_str(), "UTF8",
                                "larkpad-service", connectTimeout.c_str(), "1", "10", "5", "3",
                                userTimeout.c_str(), options.c_str(), nullptr};
        m_conn = PQconnectStartParams(keys, values, 0);
        if (!m_conn) {
            m_error = {SqlError::Type::Connection, {}, QStringLiteral("out of memory")};
            return false;
        }
        PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
        const qint64 deadline = boundedBy(nowMs() + m_timeouts.connectMs);
        PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
        while (PQstatus(m_conn) != CONNECTION_BAD) {
            if (polling == PGRES_POLLING_OK)
                break;
            if (polling == PGRES_POLLING_FAILED)
                break;
            const int wait = waitFor(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
            if (wait == 0) {
                m_error = {SqlError::Type::Connection, {},
                           QStringLiteral("the database server did not answer within %1 ms")
                               .arg(m_timeouts.connectMs)};
                return false;
            }
            polling = PQconnectPoll(m_conn);
        }
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = {SqlError::Type::Connection, {}, connectionMessage()};
            m_error.authentication = PQconnectionNeedsPassword(m_conn) || PQconnectionUsedPassword(m_conn);
            return false;
        }
        if (PQsetnonblocking(m_conn, 1) != 0) {
            m_error = {SqlError::Type::Connection, {}, connectionMessage()};
            return false;
        }
        // Text that is not UTF-8 on the server would turn non-Latin notes into errors.
        const char* encoding = PQparameterStatus(m_conn, "server_encoding");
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

    bool reopen()
    {
        close();
        m_connectError = {};
        if (!connectOnce()) {
            m_connectError = m_error;
            close();
            return false;
        }
        ++m_generation;
        return true;
    }

    // Reads what the server sent while nothing was asked: the end of the session, or nothing.
    bool foundDead()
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

    qint64 boundedBy(qint64 deadline) const
    {
        const qint64 stop = waitDeadline();
        return stop > 0 ? std::min(deadline, stop) : deadline;
    }

    // Waits until the socket is ready for events; 0 when the deadline (or the service's stop)
    // came first.
    int waitFor(short events, qint64 deadline)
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

    // Waits until the whole request is sent; false when it could not be.
    bool flushAll(qint64 deadline, bool* timedOut)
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

    // The results of a prepare and its first run sent as one pipeline: the run's rows, or its
    // error (or the prepare's). *prepared says whether the statement is now kept.
    std::unique_ptr<SqlRows> collectPipeline(bool* prepared)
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

    std::unique_ptr<SqlRows> collect()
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

    void setError(const PGresult* result)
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

    QString connectionMessage() const
    {
        QString text = m_conn ? QString::fromUtf8(PQerrorMessage(m_conn)).trimmed() : QString();
        // libpq's message may span lines; the log gets one.
        text.replace(QLatin1Char('\n'), QLatin1String("; "));
        return text.isEmpty() ? QStringLiteral("the connection to the database server was lost")
                              : text;
    }

    std::unique_ptr<SqlRows> lost()
    {
        m_error = {SqlError::Type::Connection, {}, connectionMessage()};
        close();
        return nullptr;
    }

    // The server took longer than its own time-out allows, or the service is stopping: the
    // session is left, as its state is unknown.
    std::unique_ptr<SqlRows> hung()
    {
        const bool stopping = waitDeadline() > 0 && nowMs() >= waitDeadline();
        m_error = {SqlError::Type::Connection, QStringLiteral("57014"),
                   stopping ? QStringLiteral("the service is stopping")
                            : QStringLiteral("the database server did not answer within %1 ms")
                                  .arg(m_timeouts.statementMs + kAnswerGraceMs)};
        close();
        return nullptr;
    }

    DatabaseAddress m_address;
    SqlTimeouts m_timeouts;
    PGconn* m_conn = nullptr;
    SqlError m_connectError;
    // Statements prepared in this session (text and value types), by their names.
    QHash<QByteArray, QByteArray> m_prepared;
    bool m_unbounded = false;
};

} // namespace

std::unique_ptr<SqlConnection> makePostgresConnection(const DatabaseAddress& address,
                                                      const SqlTimeouts& timeouts)
{
    return std::make_unique<PostgresConnection>(address, timeouts);
}
