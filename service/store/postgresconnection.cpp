// The PostgreSQL backend of the statement layer, on libpq: every value travels apart from the
// statement's text (the extended protocol), one round trip per statement, and no wait for the
// server outlasts the statement's deadline, however the server behaves.

#include "store/sqlconnection.h"

#include <QDateTime>

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

namespace {

// Type oids of the values sent and read (pg_type.h).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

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

// The statement with $1, $2 ... for ? and for each distinct :name, skipping quoted text,
// quoted names, dollar-quoted bodies, comments and :: casts.
QByteArray numbered(const QString& text, const QList<QPair<QString, QVariant>>& named,
                    QList<int>* order)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size() + 16);
    int positional = 0;
    QList<QByteArray> names;
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = in.at(i);
        if (c == '\'' || c == '"') {
            const qsizetype end = in.indexOf(c, i + 1);
            const qsizetype stop = end < 0 ? n : end + 1;
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == '$' && i + 1 < n && (in.at(i + 1) == '$' || std::isalpha(uchar(in.at(i + 1))))) {
            const qsizetype tagEnd = in.indexOf('$', i + 1);
            if (tagEnd < 0) {
                out.append(in.mid(i));
                break;
            }
            const QByteArray tag = in.mid(i, tagEnd - i + 1);
            const qsizetype close = in.indexOf(tag, tagEnd + 1);
            const qsizetype stop = close < 0 ? n : close + tag.size();
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == '-' && i + 1 < n && in.at(i + 1) == '-') {
            const qsizetype end = in.indexOf('\n', i);
            const qsizetype stop = end < 0 ? n : end;
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == ':' && i + 1 < n && in.at(i + 1) == ':') {
            out.append("::");
            ++i;
        } else if (c == '?') {
            out.append('$' + QByteArray::number(++positional));
            order->append(positional - 1);
        } else if (c == ':' && i + 1 < n && (std::isalpha(uchar(in.at(i + 1))) || in.at(i + 1) == '_')) {
            qsizetype end = i + 1;
            while (end < n && (std::isalnum(uchar(in.at(end))) || in.at(end) == '_'))
                ++end;
            const QByteArray name = in.mid(i, end - i);
            qsizetype index = names.indexOf(name);
            if (index < 0) {
                names.append(name);
                index = names.size() - 1;
                int slot = -1;
                for (int k = 0; k < named.size(); ++k) {
                    if (named.at(k).first.toUtf8() == name)
                        slot = k;
                }
                order->append(slot < 0 ? -1 : slot);
            }
            out.append('$' + QByteArray::number(index + 1));
            i = end - 1;
        } else {
            out.append(c);
        }
    }
    return out;
}

class PostgresRows : public SqlRows {
public:
    explicit PostgresRows(PGresult* result)
        : m_result(result), m_rows(PQntuples(result)),
          m_affected(QByteArray(PQcmdTuples(result)).toLongLong())
    {
    }
    ~PostgresRows() override { PQclear(m_result); }

    bool next() override { return ++m_row < m_rows; }

    QVariant value(int column) const override
    {
        if (m_row < 0 || m_row >= m_rows || column < 0 || column >= PQnfields(m_result) ||
            PQgetisnull(m_result, m_row, column))
            return {};
        const char* text = PQgetvalue(m_result, m_row, column);
        const int length = PQgetlength(m_result, m_row, column);
        switch (PQftype(m_result, column)) {
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
        case kOidOid:
            return QByteArray::fromRawData(text, length).toLongLong();
        case kBoolOid:
            return length > 0 && text[0] == 't';
        case kFloat4Oid:
        case kFloat8Oid:
            return QByteArray::fromRawData(text, length).toDouble();
        case kByteaOid:
            // Hex output ("\x" and two digits a byte), the server's default since 9.0.
            if (length >= 2 && text[0] == '\\' && text[1] == 'x')
                return QByteArray::fromHex(QByteArray::fromRawData(text + 2, length - 2));
            return bytesFromEscape(text);
        default:
            return QString::fromUtf8(text, length);
        }
    }

    qint64 rowsAffected() const override { return m_affected; }

private:
    static QByteArray bytesFromEscape(const char* text)
    {
        size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        const QByteArray out(reinterpret_cast<const char*>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return out;
    }

    PGresult* m_result;
    int m_row = -1;
    int m_rows;
    qint64 m_affected;
};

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
        if (connectOnce())
            return true;
        close();
        return false;
    }

    void close() override
    {
        if (m_conn)
            PQfinish(m_conn);
        m_conn = nullptr;
    }

    bool isAlive() override { return m_conn && !foundDead(); }

    void setUnbounded(bool unbounded) override { m_unbounded = unbounded; }

    std::unique_ptr<SqlRows> execute(const QString& text, const QVariantList& positional,
                                     const QList<QPair<QString, QVariant>>& named) override
    {
        if (!m_conn) {
            m_error = {SqlError::Type::Connection, {},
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
        const QByteArray statement = numbered(text, named, &order);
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
            const int sent = PQsendQueryParams(m_conn, statement.constData(), int(values.size()),
                                               types.data(), values.data(), lengths.data(),
                                               formats.data(), 0);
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
        if (!connectOnce()) {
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
            return nullptr;
        }
        if (!last) {
            if (PQstatus(m_conn) == CONNECTION_BAD)
                return lost();
            m_error = {SqlError::Type::Statement, {}, QStringLiteral("the statement gave no result")};
            return nullptr;
        }
        m_error = {};
        return std::make_unique<PostgresRows>(last);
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
    bool m_unbounded = false;
};

} // namespace

std::unique_ptr<SqlConnection> makePostgresConnection(const DatabaseAddress& address,
                                                      const SqlTimeouts& timeouts)
{
    return std::make_unique<PostgresConnection>(address, timeouts);
}
