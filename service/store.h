#pragma once

#include "note.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>

class QSqlQuery;

// Accounts, tokens, sign-in failures and notes in one SQLite file. Every value from outside
// reaches SQL as a bound parameter.
class Store {
public:
    struct Account {
        qint64 id = 0;
        QString email;
        QString name;
        QString planLabel;
        bool tesselo = false;
    };

    // Failed sign-ins in a row for one e-mail, and until when it is refused (ms since epoch).
    struct SignInFailures {
        int count = 0;
        qint64 lockedUntilMs = 0;
    };

    enum class Result { Ok, NotFound, Conflict, Failed };

    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens or creates the database file and its tables.
    bool open(const QString& path);
    // The last database error, for the operator's log; never holds bound values.
    QString lastError() const { return m_lastError; }

    // The form under which an e-mail is unique: trimmed and case-folded.
    static QString emailKey(const QString& email);

    Result addAccount(const Account& account, const QByteArray& passwordHash, qint64* id);
    Result accountByEmail(const QString& email, Account* account, QByteArray* passwordHash);
    Result accountById(qint64 id, Account* account);
    Result setPassword(qint64 userId, const QByteArray& passwordHash);

    SignInFailures signInFailures(const QString& emailKey);
    bool setSignInFailures(const QString& emailKey, const SignInFailures& failures);

    bool addToken(const QByteArray& digest, qint64 userId);
    // The user a token digest belongs to, or 0.
    qint64 userForToken(const QByteArray& digest);

    // Gives the note a new id and its times.
    Result insertNote(qint64 userId, Note* note);
    Result note(qint64 userId, const QString& id, Note* note);
    // Stores every field of note and marks it as changed now.
    Result updateNote(qint64 userId, Note* note);
    Result deleteNote(qint64 userId, const QString& id);
    // Pinned first, then the most recently changed first.
    bool notes(qint64 userId, bool archived, QList<Note>* out);

    bool transaction();
    bool commit();
    void rollback();

private:
    bool exec(QSqlQuery& query);
    bool createSchema();

    QString m_connection;
    QString m_lastError;
};
