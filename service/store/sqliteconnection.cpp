// The SQLite backend of the statement layer, on Qt Sql's own SQLite driver.

#include "store/sqlconnection.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Wraps the QSqlQuery that execute ran, moved in, so the rows are read from the same Qt query that
// holds the statement's result, front to back.
class SqliteRows : public SqlRows {
public:
    explicit SqliteRows(QSqlQuery query) : m_query(std::move(query)) {}
    bool next() override { return m_query.next(); }
    QVariant value(int column) const override { return m_query.value(column); }
    qint64 rowsAffected() const override { return m_query.numRowsAffected(); }
    // Maps Qt's error after next() into a Statement error; it leaves authentication false, since
    // there is no password on this backend.
    SqlError error() const override
    {
        const QSqlError e = m_query.lastError();
        if (!e.isValid())
            return {};
        return {SqlError::Type::Statement, e.nativeErrorCode(), e.text()};
    }

private:
    QSqlQuery m_query;
};

class SqliteConnection : public SqlConnection {
public:
    SqliteConnection(const DatabaseAddress& address, const SqlTimeouts& timeouts)
        : m_address(address), m_timeouts(timeouts)
    {
        // Qt registers connections process-wide by name, so each object takes the next counter
        // value (0, 1, 2, …) to get a handle of its own rather than share another's.
        static QAtomicInt counter;
        m_name = QStringLiteral("larkpad-sqlite-%1").arg(counter.fetchAndAddRelaxed(1));
    }

    ~SqliteConnection() override
    {
        if (QSqlDatabase::contains(m_name)) {
            // The handle from database() is a temporary gone by the end of this line, so no copy
            // made in this scope is held when the name is removed.
            QSqlDatabase::database(m_name, false).close();
            QSqlDatabase::removeDatabase(m_name);
        }
    }

    bool isPostgres() const override { return false; }

    bool open() override
    {
        // The name is registered only on the first open, so the path and busy time-out are set
        // once; later opens reuse them.
        if (!QSqlDatabase::contains(m_name)) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            if (!db.isValid()) {
                m_error = {SqlError::Type::Connection, {},
                           QStringLiteral("the SQLite driver for Qt is not available")};
                return false;
            }
            db.setDatabaseName(m_address.path);
            // Another command (add-user, make-demo) may write while the service runs.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_timeouts.lockMs));
        }
        // Passing false keeps database() from opening the handle itself, so a failed open goes
        // through fail with the driver's own error.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isOpen())
            return true;
        if (db.open())
            return true;
        return fail(db.lastError());
    }

    void close() override
    {
        if (QSqlDatabase::contains(m_name))
            QSqlDatabase::database(m_name, false).close();
    }

    // Only asks Qt whether the handle is open; no statement is sent.
    bool isAlive() override
    {
        return QSqlDatabase::contains(m_name) && QSqlDatabase::database(m_name, false).isOpen();
    }

    // This backend sets no client deadline, so there is nothing to lift.
    void setUnbounded(bool) override {}

    std::unique_ptr<SqlRows> execute(const QString& text, const QVariantList& positional,
                                     const QList<QPair<QString, QVariant>>& named) override
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        // Forward-only lets Qt drop each row once it is read instead of keeping them all.
        q.setForwardOnly(true);
        // Without values the text runs as it is, unprepared; with values it is prepared, then
        // positional and named values are bound in that order.
        if (positional.isEmpty() && named.isEmpty()) {
            if (!q.exec(text)) {
                fail(q.lastError());
                return nullptr;
            }
        } else {
            if (!q.prepare(text)) {
                fail(q.lastError());
                return nullptr;
            }
            for (const QVariant& value : positional)
                q.addBindValue(value);
            for (const auto& [name, value] : named)
                q.bindValue(name, value);
            if (!q.exec()) {
                fail(q.lastError());
                return nullptr;
            }
        }
        // Only statements that ran are counted, and the error is cleared so lastError reflects
        // this call alone.
        ++m_roundTrips;
        m_error = {};
        return std::make_unique<SqliteRows>(std::move(q));
    }

private:
    bool fail(const QSqlError& error)
    {
        m_error.type = error.type() == QSqlError::ConnectionError ? SqlError::Type::Connection
                                                                  : SqlError::Type::Statement;
        m_error.code = error.nativeErrorCode();
        m_error.message = error.text();
        // A blank driver message is replaced: native code 19 with no text is logged as "SQLite
        // gave no reason (code 19)".
        if (m_error.message.trimmed().isEmpty())
            m_error.message = QStringLiteral("SQLite gave no reason (code %1)").arg(m_error.code);
        m_error.authentication = false;
        return false;
    }

    DatabaseAddress m_address;
    SqlTimeouts m_timeouts;
    QString m_name;
};

} // namespace

std::unique_ptr<SqlConnection> makeSqliteConnection(const DatabaseAddress& address,
                                                    const SqlTimeouts& timeouts)
{
    // The connection comes back unopened; open() must succeed before execute reaches a registered
    // database.
    return std::make_unique<SqliteConnection>(address, timeouts);
}
