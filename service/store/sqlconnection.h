#pragma once

#include "store/databaseaddress.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>

// Why a statement failed, for the store to judge and the operator's log to show. The message
// is the database's primary message only: never a value, never what a detail line quotes.
struct SqlError {
    enum class Type { None, Connection, Statement };
    Type type = Type::None;
    // PostgreSQL's SQLSTATE, SQLite's result code; empty when the server gave none.
    QString code;
    QString message;
    // The password was refused (or none was found): no retry soon will help.
    bool authentication = false;

    bool isValid() const { return type != Type::None; }
};

// The rows of one statement that ran, read front to back.
class SqlRows {
public:
    virtual ~SqlRows() = default;
    virtual bool next() = 0;
    virtual QVariant value(int column) const = 0;
    virtual qint64 rowsAffected() const = 0;
    // Why next() ended before the last row, if it did.
    virtual SqlError error() const { return {}; }
};

// How long a statement and a connect may take, and how the server is to treat a wait for a
// lock; the PostgreSQL connection sends them when it opens, SQLite takes the busy time-out.
struct SqlTimeouts {
    int lockMs = 1000;
    int statementMs = 5000;
    int connectMs = 5000;
};

// One connection to the store's database, SQLite (through Qt Sql) or PostgreSQL (through
// libpq, values always sent apart from the statement's text). Used by one thread at a time.
class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    static std::unique_ptr<SqlConnection> create(const DatabaseAddress& address,
                                                 const SqlTimeouts& timeouts);

    virtual bool isPostgres() const = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Whether the connection is still there: on PostgreSQL a session the server ended while
    // it was idle is found here without a round trip.
    virtual bool isAlive() = 0;
    // Runs text with its values: positional (?) or named (:name) placeholders, not both.
    virtual std::unique_ptr<SqlRows> execute(const QString& text, const QVariantList& positional,
                                             const QList<QPair<QString, QVariant>>& named) = 0;
    // Runs the statement without the client's own deadline (an upgrade waiting for another
    // process's upgrade), still bounded by endWaitsBy.
    virtual void setUnbounded(bool unbounded) = 0;

    const SqlError& lastError() const { return m_error; }
    // Statements sent to the server so far (each one round trip), for the benchmarks.
    qint64 roundTrips() const { return m_roundTrips; }
    // Counts up whenever the connection was opened again on its own (a session the server
    // ended while idle), so that whoever caches what the connection read can read it again.
    int generation() const { return m_generation; }

    // From now on, no wait for any database server lasts past deadlineMs (the epoch's
    // milliseconds): a service told to stop is not held by a server that hangs.
    static void endWaitsBy(qint64 deadlineMs);

protected:
    static qint64 waitDeadline();
    SqlError m_error;
    qint64 m_roundTrips = 0;
    int m_generation = 0;
};

// One statement and its values on a connection, in the manner of QSqlQuery: prepare, bind,
// exec, then next and value.
class SqlQuery {
public:
    explicit SqlQuery(SqlConnection* connection) : m_connection(connection) {}

    void prepare(const QString& text);
    void addBindValue(const QVariant& value) { m_positional.append(value); }
    void bindValue(const QString& name, const QVariant& value);
    bool exec();
    // Runs text as it is, without values.
    bool exec(const QString& text);
    bool next();
    QVariant value(int column) const;
    int numRowsAffected() const;
    // Lets go of the rows (and on SQLite the read they hold).
    void finish() { m_rows.reset(); }
    const SqlError& lastError() const { return m_error; }
    QVariantList boundValues() const;

private:
    SqlConnection* m_connection;
    QString m_text;
    QVariantList m_positional;
    QList<QPair<QString, QVariant>> m_named;
    std::unique_ptr<SqlRows> m_rows;
    SqlError m_error;
};
