#pragma once

// What the PostgreSQL backend of the statement layer sends and reads: a statement's
// placeholders numbered for the server, the type oids of values, and rows in the binary format.

#include "store/sqlconnection.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

#include <libpq-fe.h>

namespace postgres {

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

// The statement with $1, $2 ... for ? and for each distinct :name, skipping quoted text,
// quoted names, dollar-quoted bodies, comments and :: casts; *order lists, for each $n, the
// index of its value (among the positional values, or among named).
QByteArray numbered(const QString& text, const QList<QPair<QString, QVariant>>& named,
                    QList<int>* order);

// The rows of one result, which it owns.
class Rows : public SqlRows {
public:
    explicit Rows(PGresult* result)
        : m_result(result), m_rows(PQntuples(result)),
          m_affected(QByteArray(PQcmdTuples(result)).toLongLong())
    {
    }
    ~Rows() override { PQclear(m_result); }

    bool next() override { return ++m_row < m_rows; }

    QVariant value(int column) const override
    {
        if (m_row < 0 || m_row >= m_rows || column < 0 || column >= PQnfields(m_result) ||
            PQgetisnull(m_result, m_row, column))
            return {};
        // Rows come in the binary format: numbers in network order, text and bytes as they
        // are, so a note's bytes are neither escaped nor doubled on the way.
        const char* data = PQgetvalue(m_result, m_row, column);
        const int length = PQgetlength(m_result, m_row, column);
        switch (PQftype(m_result, column)) {
        case kInt2Oid:
            return length == 2 ? qlonglong(qint16(qFromBigEndian<quint16>(data))) : QVariant();
        case kInt4Oid:
            return length == 4 ? qlonglong(qint32(qFromBigEndian<quint32>(data))) : QVariant();
        case kOidOid:
            return length == 4 ? qlonglong(qFromBigEndian<quint32>(data)) : QVariant();
        case kInt8Oid:
            return length == 8 ? qlonglong(qFromBigEndian<quint64>(data)) : QVariant();
        case kBoolOid:
            return length == 1 && data[0] != 0;
        case kFloat4Oid: {
            if (length != 4)
                return {};
            const quint32 bits = qFromBigEndian<quint32>(data);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return double(value);
        }
        case kFloat8Oid: {
            if (length != 8)
                return {};
            const quint64 bits = qFromBigEndian<quint64>(data);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case kByteaOid:
            return QByteArray(data, length);
        default: // text, varchar, name: UTF-8 as it is
            return QString::fromUtf8(data, length);
        }
    }

    qint64 rowsAffected() const override { return m_affected; }

private:
    PGresult* m_result;
    int m_row = -1;
    int m_rows;
    qint64 m_affected;
};

} // namespace postgres
