#pragma once

#include <QString>
#include <QVariant>

struct SqlError;

// What differs between the two databases the store runs on (a SQLite file, a PostgreSQL
// server): column types, the few expressions each writes its own way, and how each says that
// another writer holds what a statement needs. Everything else is one text for both.
class StoreDialect {
public:
    enum class Kind { SQLite, PostgreSQL };

    explicit StoreDialect(Kind kind = Kind::SQLite) : m_kind(kind) {}
    bool isPostgres() const { return m_kind == Kind::PostgreSQL; }

    // A schema text with its type words put in: {id} (the key of a table), {blob} (bytes) and
    // {text} (a note's free text, which may hold NUL characters: bytes on PostgreSQL, whose
    // text holds none).
    QString ddl(const char* text) const;
    // A note's free text as bound to a {text} column.
    QVariant noteText(const QString& value) const;
    // The stored bytes of one {text} or JSON column of a row, as SQL.
    QString storedLength(const QString& column) const;
    // A change counter for the order of the lists: the most recently changed notes first,
    // whichever process wrote them.
    QString nextRevision() const;
    // What a read of the account row adds so that a change of its password waits until the
    // statement's transaction ends (SQLite's one writer needs nothing).
    QString lockForShare() const;

    // Another writer held what the statement needed longer than the time-out, a deadlock was
    // broken, or the server cannot be reached: worth a retry, not a failure.
    bool isBusy(const SqlError& error) const;
    // The server refused the service's credentials: a wait of more than a moment is needed.
    bool isAuthentication(const SqlError& error) const;
    // The connection is gone (the server stopped or restarted): it has to be opened again.
    bool isConnectionLost(const SqlError& error) const;

private:
    Kind m_kind;
};
