#pragma once

#include "store/databaseaddress.h"
#include "api/note.h"
#include "store/sqlconnection.h"
#include "store/storedialect.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// Accounts, tokens, sign-in failures and notes in one SQLite file or one PostgreSQL database,
// with one schema. Every value from outside reaches SQL as a bound parameter. Every guarantee
// that holds between processes (sign-in locks, revocation, revisions, list tags, account
// bounds) is kept by the database itself: single statements, conditional writes, row locks
// and triggers.
class Store {
public:
    struct Account {
        qint64 id = 0;
        QString email;
        QString name;
        QString planLabel;
        bool tesselo = false;
    };

    enum class Result { Ok, NotFound, Conflict, Failed };

    // What one account's notes take: how many, and their stored bytes.
    struct Usage {
        qint64 notes = 0;
        qint64 bytes = 0;
    };
    // An account bound that a write would have crossed.
    enum class Limit { None, Notes, Bytes };
    // Kept by the database itself, so that every writer is held to them.
    static constexpr qint64 kMaxNotesPerAccount = 10000;
    static constexpr qint64 kMaxBytesPerAccount = 100LL * 1024 * 1024;

    // A token unused for this long is no longer valid; its last use is recorded at most once
    // per kTokenTouchMs, so that reading stays reading.
    static constexpr qint64 kTokenIdleMs = 90LL * 24 * 60 * 60 * 1000;
    static constexpr qint64 kTokenTouchMs = 24LL * 60 * 60 * 1000;
    // Tokens kept per account; signing in beyond that revokes the longest unused.
    static constexpr int kMaxTokensPerAccount = 100;
    // Failures are forgotten this long after the last one (a lock lasts its own time), and at
    // most this many unlocked e-mails are remembered, the most recent ones; a lock is kept
    // until it ends, however many others come.
    static constexpr qint64 kFailureMemoryMs = 15 * 60 * 1000;
    static constexpr int kMaxFailureRows = 10000;
    // What one statement may take before it fails, on the server and in the wait for it.
    static constexpr int kStatementTimeoutMs = 5000;

    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the database and creates or upgrades its tables. A SQLite file and its companions
    // are made readable by their owner only. A write waits busyTimeoutMs for another writer.
    // A statement that takes longer than statementTimeoutMs fails (on PostgreSQL also one whose
    // server does not answer).
    bool open(const DatabaseAddress& address, int busyTimeoutMs = 5000,
              int statementTimeoutMs = kStatementTimeoutMs);
    // The last database error, for the operator's log; never holds bound values.
    QString lastError() const { return m_lastError; }
    // Whether the last error was another writer holding the database longer than the time-out,
    // or the database server out of reach for the moment.
    bool lastErrorWasBusy() const { return m_busy; }
    // Whether the last error was the database server refusing the service's credentials.
    bool lastErrorWasAuthentication() const { return m_authentication; }
    // Statements sent so far on this store's connection, each one round trip.
    qint64 roundTrips() const { return m_db ? m_db->roundTrips() : 0; }
    // Opens the connection again when the server dropped it, at most once a second; false
    // while it cannot.
    bool reconnect();
    // Which account bound the last failed write would have crossed.
    Limit lastErrorLimit() const { return m_limit; }

    // The form under which an e-mail is unique: trimmed and case-folded.
    static QString emailKey(const QString& email);

    Result addAccount(const Account& account, const QByteArray& passwordHash, qint64* id);
    Result accountByEmail(const QString& email, Account* account, QByteArray* passwordHash);
    Result accountById(qint64 id, Account* account);
    // Also revokes every token of the account.
    Result setPassword(qint64 userId, const QByteArray& passwordHash);
    // Revokes every token of the account; returns how many, or -1 on failure.
    int revokeTokens(qint64 userId);

    // Counts a sign-in attempt before its password is checked, in one statement, so that no
    // attempt running at the same time is missed: the maxAttempts-th locks the e-mail for
    // lockoutMs. While it is locked the attempt is refused and *lockedForMs says for how long
    // more; a lock is never longer than lockoutMs from now, whatever clock wrote it.
    bool countSignInAttempt(const QString& emailKey, int maxAttempts, qint64 lockoutMs,
                            qint64* lockedForMs);

    // Adds a token for the account only if its password hash is still passwordHash, so that
    // a password checked against a hash that has since been replaced makes no token; the
    // e-mail's failed sign-ins are forgotten with it. NotFound when the hash has changed.
    Result addToken(const QByteArray& digest, qint64 userId, const QByteArray& passwordHash,
                    const QString& emailKey);
    // Revokes the one token with that digest; true also when none had it.
    bool revokeToken(const QByteArray& digest);
    // The user a valid token digest belongs to, or 0. A token found unused for too long is
    // removed; no other token is judged by this clock reading.
    // Failed, not NotFound, when the database could not say.
    Result userForToken(const QByteArray& digest, qint64* userId);

    bool usage(qint64 userId, Usage* usage);
    // Appends the account's notes of one kind to out as JSON objects separated by commas,
    // pinned first, then the most recently changed: the list answer, built in one buffer.
    bool appendNotesJson(qint64 userId, bool archived, QByteArray* out);

    // Gives the note a new id and its times.
    Result insertNote(qint64 userId, Note* note);
    // How long an Idempotency-Key names the note it made.
    static constexpr qint64 kRequestKeyMs = 24LL * 60 * 60 * 1000;
    // Creates the note unless this account's key made one within kRequestKeyMs, also through
    // another process: then *repeated is set, nothing is written, and *note is that note as
    // it is now (NotFound when it has been deleted since).
    Result insertNoteOnce(qint64 userId, const QString& key, Note* note, bool* repeated);
    // ForUpdate holds the note's row until the transaction ends (SQLite's write lock, taken by
    // transaction(true), holds it already).
    enum class Lock { None, ForUpdate };
    Result note(qint64 userId, const QString& id, Note* note, Lock lock = Lock::None);
    // Stores every field of note, marks it as changed now and counts its revision up. With
    // expectedRev > 0 only while the stored note still has that revision: Conflict otherwise.
    Result updateNote(qint64 userId, Note* note, qint64 expectedRev = 0);
    // With expectedRev > 0 only while the stored note still has that revision.
    Result deleteNote(qint64 userId, const QString& id, qint64 expectedRev = 0);
    // What identifies the state of one account's list of one kind: it differs after any
    // create, change, archive or delete in that list, and never comes back, also when the
    // database is made anew under a running service. False when it cannot be read.
    bool listState(qint64 userId, bool archived, QByteArray* state);
    // The key of the lists' entity tags, made once with the database and kept in it.
    QByteArray listTagKey() const { return m_tagKey; }

    // The change sequence (store/changes.cpp): every write to a note, by any writer, takes
    // the next position of one sequence of the database in its own transaction; a deleted
    // note leaves a tombstone there.
    struct Change {
        QString noteId;
        qint64 position = 0;
        bool deleted = false;
        Note note; // when not deleted
    };
    // Where an account's changes stand: the cursor a client gets (every change of the account
    // up to it is committed), the position below which its tombstones are pruned, and the
    // newest position the database has given to anyone.
    struct ChangeState {
        qint64 current = 0;
        qint64 prunedTo = 0;
        qint64 newest = 0;
    };
    // The random name of this database's sequence, made with it; cursors carry it.
    bool changeSequenceId(QByteArray* id);
    bool changeState(qint64 userId, ChangeState* state);
    // Only the position below which the account's tombstones are pruned.
    bool changesPrunedTo(qint64 userId, qint64* position);
    // The account's changes after position, oldest first, at most limit of them.
    bool changesAfter(qint64 userId, qint64 position, int limit, QList<Change>* changes);
    // The newest position given, and the accounts changed after a position: for a process
    // that looks for other processes' writes.
    bool newestChange(qint64* position);
    bool accountsChangedAfter(qint64 position, QList<qint64>* accounts);
    // Removes tombstones written before cutoffMs (by the database's clock); the accounts
    // remember how far, so that an older cursor is refused rather than miss a deletion.
    bool pruneTombstones(qint64 cutoffMs, int* pruned = nullptr);

    // forWriting: the transaction writes after it reads (SQLite then takes its write lock
    // first).
    bool transaction(bool forWriting = false);
    bool commit();
    void rollback();

private:
    bool exec(SqlQuery& query);
    bool fail(const SqlError& error);
    bool connect();
    bool readIdentity();
    bool readSchemaVersion(int* version);
    bool createSchema();
    bool upgradeSchema(int version);
    bool createRevisions();
    bool pruneSignInFailures(qint64 now);
    // Runs one upgrade step's statements and records its version, in the caller's transaction.
    bool runStatements(const QStringList& statements, int version);
    // The same for a step after the fourth: recorded on its own, the version raised to it.
    bool runStep(const QStringList& statements, int step);
    bool createUsage();
    QStringList usageTriggers(const QString& newBytes, const QString& oldBytes) const;
    bool countListBytes();
    bool createListBytesAndRequestKeys();
    QStringList requestKeyStatements() const;
    void pruneRequestKeys(qint64 now);
    static QString newNoteId();
    // Inserts the note under the id it has.
    Result insertNoteAs(qint64 userId, Note* note);
    bool createChanges();
    // Whether an upgrade step after the first four has run (each is recorded on its own).
    bool stepDone(int version, int step, bool* done);
    // Whether steps are recorded one by one yet (schema_steps), else numbered plainly.
    bool hasStepRecords(bool* recorded);
    bool createTagKey();
    // After a guarded write that touched no row: Conflict when the note is there, else
    // NotFound (or Failed).
    Result missingOrChanged(qint64 userId, const QString& id);
    static Limit limitOf(const SqlError& error);

    std::unique_ptr<SqlConnection> m_db;
    int m_generation = 0;
    bool m_authentication = false;
    QByteArray m_tagKey;
    DatabaseAddress m_address;
    StoreDialect m_dialect;
    int m_busyTimeoutMs = 0;
    QString m_lastError;
    bool m_busy = false;
    bool m_lost = false;
    qint64 m_lastConnectMs = 0;
    // Which database this is, read at each connect: the list versions count from 0 again in
    // one made anew (or put back from a copy) under the same name.
    QByteArray m_identity;
    Limit m_limit = Limit::None;
};
