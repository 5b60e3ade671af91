// The PostgreSQL connection of the statement layer: opening it, and sending a statement with
// its values apart from its text, prepared once per session.

#include "store/postgresconnection.h"

#include <algorithm>
#include <vector>

namespace postgres {

bool PostgresConnection::open()
{
    close();
    m_connectError = {};
    if (connectOnce())
        return true;
    m_connectError = m_error;
    close();
    return false;
}

void PostgresConnection::close()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    // Prepared statements end with their session.
    m_prepared.clear();
}

std::unique_ptr<SqlRows> PostgresConnection::execute(const QString& text,
                                                     const QVariantList& positional,
                                                     const QList<QPair<QString, QVariant>>& named)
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

} // namespace postgres

std::unique_ptr<SqlConnection> makePostgresConnection(const DatabaseAddress& address,
                                                      const SqlTimeouts& timeouts)
{
    return std::make_unique<postgres::PostgresConnection>(address, timeouts);
}
