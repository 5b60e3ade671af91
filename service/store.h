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

    // A token unused for this long is no longer valid; its last use is recorded at most once
    // per kTokenTouchMs, so that reading stays reading.
    static constexpr qint64 kTokenIdleMs = 90LL * 24 * 60 * 60 * 1000;
    static constexpr qint64 kTokenTouchMs = 24LL * 60 * 60 * 1000;
    // Tokens kept per account; signing in beyond that revokes the longest unused.
    static constexpr int kMaxTokensPerAccount = 100;
    // Failures are forgotten this long after the last one (a lock lasts its own time), and at
    // most this many e-mails are remembered, the most recent ones.
    static constexpr qint64 kFailureMemoryMs = 15 * 60 * 1000;
    static constexpr int kMaxFailureRows = 10000;

    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens or creates the database file and its tables; the file and its companions are
    // readable by their owner only. A write waits busyTimeoutMs for another writer.
    bool open(const QString& path, int busyTimeoutMs = 5000);
    // The last database error, for the operator's log; never holds bound values.
    QString lastError() const { return m_lastError; }
    // Whether the last error was another writer holding the database longer than the time-out.
    bool lastErrorWasBusy() const { return m_busy; }

    // The form under which an e-mail is unique: trimmed and case-folded.
    static QString emailKey(const QString& email);

    Result addAccount(const Account& account, const QByteArray& passwordHash, qint64* id);
    Result accountByEmail(const QString& email, Account* account, QByteArray* passwordHash);
    Result accountById(qint64 id, Account* account);
    // Also revokes every token of the account.
    Result setPassword(qint64 userId, const QByteArray& passwordHash);
    // Revokes every token of the account; returns how many, or -1 on failure.
    int revokeTokens(qint64 userId);

    SignInFailures signInFailures(const QString& emailKey);
    bool setSignInFailures(const QString& emailKey, const SignInFailures& failures);
    // Counts one more failure in a single statement, so that sign-ins running at once all
    // count; the maxFailures-th locks the e-mail until lockedUntilMs.
    bool recordFailedSignIn(const QString& emailKey, int maxFailures, qint64 lockedUntilMs);

    bool addToken(const QByteArray& digest, qint64 userId);
    // Revokes the one token with that digest; true also when none had it.
    bool revokeToken(const QByteArray& digest);
    // The user a valid token digest belongs to, or 0.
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
    bool fail(const class QSqlError& error);
    bool createSchema();
    bool pruneSignInFailures(qint64 now);
    bool runStatements(const QList<const char*>& statements, int version);

    QString m_connection;
    QString m_lastError;
    bool m_busy = false;
};
