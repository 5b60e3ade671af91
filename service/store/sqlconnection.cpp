/*
 * Chooses the backend for an address and keeps a process-wide stop deadline that backends read
 * while they wait. SqlQuery collects a statement's text and values, passes them to its
 * connection's execute, and keeps the rows or the error; prepare clears the values, so it comes
 * before binding.
 */
#include "store/sqlconnection.h"

#include <QDateTime>

#include <atomic>

std::unique_ptr<SqlConnection> makeSqliteConnection(const DatabaseAddress& address,
                                                    const SqlTimeouts& timeouts);
std::unique_ptr<SqlConnection> makePostgresConnection(const DatabaseAddress& address,
                                                      const SqlTimeouts& timeouts);

namespace {

// 0 means no stop is set; being atomic, it can be set on one thread and read on another without a
// data race.
std::atomic<qint64> g_waitDeadline{0};

} // namespace

std::unique_ptr<SqlConnection> SqlConnection::create(const DatabaseAddress& address,
                                                     const SqlTimeouts& timeouts)
{
    return address.isPostgres() ? makePostgresConnection(address, timeouts)
                                : makeSqliteConnection(address, timeouts);
}

void SqlConnection::endWaitsBy(qint64 deadlineMs)
{
    g_waitDeadline.store(deadlineMs);
}

qint64 SqlConnection::waitDeadline()
{
    return g_waitDeadline.load();
}

void SqlQuery::prepare(const QString& text)
{
    m_rows.reset();
    m_text = text;
    m_positional.clear();
    m_named.clear();
    m_error = {};
}

void SqlQuery::bindValue(const QString& name, const QVariant& value)
{
    // Binding a name again replaces its value, so each name appears once and keeps its first
    // position.
    for (auto& [bound, old] : m_named) {
        if (bound == name) {
            old = value;
            return;
        }
    }
    m_named.append({name, value});
}

bool SqlQuery::exec()
{
    m_rows = m_connection->execute(m_text, m_positional, m_named);
    m_error = m_rows ? SqlError() : m_connection->lastError();
    return m_rows != nullptr;
}

bool SqlQuery::exec(const QString& text)
{
    prepare(text);
    return exec();
}

bool SqlQuery::next()
{
    if (!m_rows)
        return false;
    if (m_rows->next())
        return true;
    // Running out of rows takes the rows' own error, so an error while reading shows on the query.
    m_error = m_rows->error();
    return false;
}

QVariant SqlQuery::value(int column) const
{
    return m_rows ? m_rows->value(column) : QVariant();
}

int SqlQuery::numRowsAffected() const
{
    // -1 when no statement ran or the last one failed.
    return m_rows ? int(m_rows->rowsAffected()) : -1;
}

QVariantList SqlQuery::boundValues() const
{
    // Positional values first, then named ones in the order they were first bound.
    QVariantList values = m_positional;
    for (const auto& [name, value] : m_named)
        values.append(value);
    return values;
}
