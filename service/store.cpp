/*
 * Keeps the service's accounts, sign-in tokens, sign-in failure counts and notes in one SQLite or
 * PostgreSQL connection owned by each Store instance. open or openPostgres registers the
 * connection under the instance's own name and then brings the schema to kSchemaVersion with
 * createSchema, which runs the upgradeSchema steps inside one write transaction. Every query
 * method then fetches that connection by name and runs its statement through exec or fail, which
 * record m_lastError, m_busy and m_limit for the caller to read after a failure. Writes that span
 * several statements use transaction, commit and rollback on the same connection, so only one such
 * sequence can be open per Store at a time.
 */
#include "store.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int kSchemaVersion = 4;

// SQLite's codes for a database that another connection holds.
bool isBusy(const QSqlError& error)
{
    // 5 and 6 are SQLite's BUSY and LOCKED result codes; fail turns them into m_busy.
    return error.nativeErrorCode() == QLatin1String("5") ||
           error.nativeErrorCode() == QLatin1String("6");
}

// Notes and password hashes are nobody else's business: the database is created for its owner
// only (SQLite gives its -wal and -shm files the same mode), and one from an earlier version
// is tightened. Runs before SQLite opens the file: closing a descriptor of a file drops every
// lock the process holds on it.
void makePrivate(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray file = QFile::encodeName(path);
    // O_EXCL makes this create the file only when it is absent, with owner-only mode 0600; an
    // existing file makes open fail, and nothing is closed.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // The empty suffix is the database itself; a side file that does not exist yet is skipped
    // because stat fails.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = file + suffix;
        // Any group or other bit triggers a chmod that keeps only the owner bits: a 0644 file has
        // 0044 set and becomes 0600.
        struct stat info {};
        if (::stat(name.constData(), &info) == 0 && (info.st_mode & 0077) != 0)
            ::chmod(name.constData(), info.st_mode & 0700);
    }
#else
    Q_UNUSED(path);
#endif
}

QString jsonText(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonArray jsonArray(const QString& text)
{
    // Any text that is not a JSON array, including text that fails to parse, comes back as an
    // empty array from QJsonDocument::array.
    if (text == QLatin1String("[]")) // most notes: no need to run the parser
        return {};
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

QStringList stringList(const QJsonArray& array)
{
    QStringList out;
    // A value that is not a string becomes an empty string instead of being dropped, so the list
    // keeps the array's length.
    for (const QJsonValue& v : array)
        out.append(v.toString());
    return out;
}

// The order here is the order noteFromQuery reads by index, 0 for id through 10 for rev; a column
// added or moved must change both. The list uses rev, not the revision column used for sorting.
const char kNoteColumns[] =
    "id, title, body, checklist, labels, color, pinned, archived, created_at, updated_at, rev";

// A change counter: the list puts the most recently changed notes first even when they
// changed within the same millisecond.
const char kNextRevision[] = "(SELECT COALESCE(MAX(revision), 0) + 1 FROM notes)";

Note noteFromQuery(const QSqlQuery& q)
{
    Note n;
    n.id = q.value(0).toString();
    n.title = q.value(1).toString();
    n.body = q.value(2).toString();
    n.checklist = jsonArray(q.value(3).toString());
    n.labels = stringList(jsonArray(q.value(4).toString()));
    n.color = q.value(5).toString();
    n.pinned = q.value(6).toBool();
    n.archived = q.value(7).toBool();
    n.createdMs = q.value(8).toLongLong();
    n.updatedMs = q.value(9).toLongLong();
    n.rev = q.value(10).toLongLong();
    return n;
}

// Text columns are NOT NULL; a null QString would bind as NULL.
QString text(const QString& value)
{
    // QLatin1String("") is an empty string that is not null, so it binds as '' and keeps NOT NULL
    // satisfied.
    return value.isNull() ? QLatin1String("") : value;
}

} // namespace

Store::Store()
{
    // The counter is shared by all instances and atomic, so Stores created on different threads
    // never register the same connection name; the first is numbered 0.
    static QAtomicInt counter;
    m_connection = QStringLiteral("larkpad-store-%1").arg(counter.fetchAndAddRelaxed(1));
}

Store::~Store()
{
    if (QSqlDatabase::contains(m_connection)) {
        // The handle is a temporary that dies before removeDatabase runs, so no copy of the
        // connection is still alive when it is removed.
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool Store::open(const DatabaseAddress& address, int busyTimeoutMs)
{
    // Only a non-PostgreSQL address reaches the SQLite path below, where address.path is the
    // database file.
    if (address.isPostgres())
        return openPostgres(address, busyTimeoutMs);
    const QString& path = address.path;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    // addDatabase returns an invalid handle when the QSQLITE plugin cannot be loaded.
    if (!db.isValid()) {
        m_lastError = QStringLiteral("the SQLite driver for Qt is not available");
        return false;
    }
    db.setDatabaseName(path);
    // Another command (add-user, seed-demo) may write while the service runs.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    // Must come before db.open: once SQLite holds locks on the file, the close inside makePrivate
    // would drop them.
    makePrivate(path);
    if (!db.open()) {
        m_lastError = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    // WAL with NORMAL sync keeps every committed write across a crash of the process.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        // journal_mode=WAL is stored in the file, but foreign_keys is per connection and must be
        // set on every open for the ON DELETE CASCADE clauses to act.
        if (!q.exec(QString::fromLatin1(pragma))) {
            m_lastError = q.lastError().text();
            return false;
        }
    }
    return createSchema();
}

bool Store::openPostgres(const DatabaseAddress& address, int busyTimeoutMs)
{
    // The same connection name serves either driver, so every other method works without knowing
    // which database is behind it.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!db.isValid()) {
        m_lastError = QStringLiteral("the PostgreSQL driver for Qt is not available "
                                     "(libqt6sql6-psql)");
        return false;
    }
    // No password here: libpq reads PGPASSFILE, ~/.pgpass or PGPASSWORD.
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setUserName(address.user);
    db.setDatabaseName(address.database);
    db.setConnectOptions(QStringLiteral("connect_timeout=5;application_name=larkpad-service"));
    if (!db.open()) {
        m_lastError = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    // A write that waits longer than this for a row another process holds gives up, as a
    // SQLite writer does after its busy time-out.
    if (!q.exec(QStringLiteral("SET lock_timeout = %1").arg(busyTimeoutMs))) {
        m_lastError = q.lastError().text();
        return false;
    }
    return createSchema();
}

// Always returns false, so callers can write return fail(error). m_busy and m_limit describe this
// error; m_limit takes whatever limitOf makes of it.
bool Store::fail(const QSqlError& error)
{
    m_lastError = error.text();
    m_busy = isBusy(error);
    m_limit = limitOf(error);
    return false;
}

bool Store::exec(QSqlQuery& query)
{
    // Success clears the busy flag and the limit, so they only ever describe the most recent
    // statement that ran through exec.
    if (query.exec()) {
        m_busy = false;
        m_limit = Limit::None;
        return true;
    }
    return fail(query.lastError());
}

bool Store::createSchema()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // Reads the version stored in the file; a version above kSchemaVersion is refused with a
    // message, so an older build never writes a database laid out by a newer one.
    const auto readVersion = [&](int* version) {
        if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
            return fail(q.lastError());
        *version = q.value(0).toInt();
        // Ends the read so the following BEGIN IMMEDIATE does not run beside an unfinished
        // statement on the same query.
        q.finish();
        if (*version <= kSchemaVersion)
            return true;
        m_lastError =
            QStringLiteral("the database was written by a newer version (schema %1)").arg(*version);
        return false;
    };
    int version = 0;
    if (!readVersion(&version))
        return false;
    // The common case of an up-to-date file returns without taking the write lock.
    if (version == kSchemaVersion)
        return true;
    // Another process (the service, a command) may open the same file at the same moment: the
    // upgrade takes the write lock first and reads the version again under it, so that only
    // one of them upgrades and the others find it done.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return fail(q.lastError());
    // A brand-new file reads 0 here, so all four upgrade steps run and it ends at version 4; any
    // failing step rolls back every step, its user_version included.
    if (!readVersion(&version) || !upgradeSchema(version)) {
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        fail(q.lastError());
        // A failed COMMIT still leaves the transaction open, so it is rolled back after the error
        // has been recorded.
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

// The steps from version to the current schema, within the caller's transaction.
bool Store::upgradeSchema(int version)
{
    // Each step runs only when the stored version is below its number and then sets user_version
    // to that number: a file at version 2 runs only the steps for 3 and 4.
    if (version < 1 && !runStatements(
                           {
                               "CREATE TABLE users ("
                               " id INTEGER PRIMARY KEY,"
                               " email TEXT NOT NULL,"
                               " email_key TEXT NOT NULL UNIQUE,"
                               " name TEXT NOT NULL,"
                               " plan_label TEXT NOT NULL,"
                               " tesselo INTEGER NOT NULL,"
                               " password_hash TEXT NOT NULL,"
                               " created_at INTEGER NOT NULL)",
                               "CREATE TABLE tokens ("
                               " digest BLOB PRIMARY KEY,"
                               " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                               " created_at INTEGER NOT NULL)",
                               "CREATE TABLE sign_in_failures ("
                               " email_key TEXT PRIMARY KEY,"
                               " failures INTEGER NOT NULL,"
                               " locked_until INTEGER NOT NULL)",
                               "CREATE TABLE notes ("
                               " id TEXT PRIMARY KEY,"
                               " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                               " title TEXT NOT NULL,"
                               " body TEXT NOT NULL,"
                               " checklist TEXT NOT NULL,"
                               " labels TEXT NOT NULL,"
                               " color TEXT NOT NULL,"
                               " pinned INTEGER NOT NULL,"
                               " archived INTEGER NOT NULL,"
                               " created_at INTEGER NOT NULL,"
                               " updated_at INTEGER NOT NULL,"
                               " revision INTEGER NOT NULL)",
                               "CREATE INDEX notes_by_owner ON notes(user_id, archived, pinned, "
                               "revision)",
                               "CREATE INDEX notes_by_revision ON notes(revision)",
                           },
                           1))
        return false;
    // Tokens expire when unused and failures are forgotten, so both need the time of their
    // last event.
    if (version < 2 &&
        !runStatements(
            {
                "ALTER TABLE tokens ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0",
                "UPDATE tokens SET last_used = created_at",
                "CREATE INDEX tokens_by_user ON tokens(user_id, last_used)",
                "ALTER TABLE sign_in_failures ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0",
                "CREATE INDEX sign_in_failures_by_time ON sign_in_failures(updated_at)",
            },
            2))
        return false;
    // createUsage makes step 3; with the other steps it stays inside the transaction that
    // createSchema opened.
    if (version < 3 && !createUsage())
        return false;
    // Each note's own revision, which clients send back to change it only as they saw it.
    // Each account's lists count every write to them, whoever makes it (the service or a
    // command), and never go back, so the lists' entity tags follow them.
    if (version < 4 &&
        !runStatements(
            {
                "ALTER TABLE notes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1",
                "ALTER TABLE users ADD COLUMN current_version INTEGER NOT NULL DEFAULT 0",
                "ALTER TABLE users ADD COLUMN archived_version INTEGER NOT NULL DEFAULT 0",
                "CREATE TRIGGER notes_inserted AFTER INSERT ON notes BEGIN UPDATE users SET "
                "current_version = current_version + (NEW.archived = 0), "
                "archived_version = archived_version + (NEW.archived <> 0) "
                "WHERE id = NEW.user_id; END",
                "CREATE TRIGGER notes_updated AFTER UPDATE ON notes BEGIN UPDATE users SET "
                "current_version = current_version + (OLD.archived = 0 OR NEW.archived = 0), "
                "archived_version = archived_version + (OLD.archived <> 0 OR NEW.archived <> 0) "
                "WHERE id IN (OLD.user_id, NEW.user_id); END",
                "CREATE TRIGGER notes_deleted AFTER DELETE ON notes BEGIN UPDATE users SET "
                "current_version = current_version + (OLD.archived = 0), "
                "archived_version = archived_version + (OLD.archived <> 0) "
                "WHERE id = OLD.user_id; END",
            },
            4))
        return false;
    // Reaching here means every step that was due has run and user_version equals kSchemaVersion.
    return true;
}

bool Store::runStatements(const QList<const char*>& statements, int version)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    for (const char* statement : statements) {
        if (!q.exec(QString::fromLatin1(statement)))
            return fail(q.lastError());
    }
    // Setting the version inside the caller's transaction means a rollback undoes the version
    // together with the step's statements.
    if (!q.exec(QStringLiteral("PRAGMA user_version = %1").arg(version)))
        return fail(q.lastError());
    return true;
}

QString Store::emailKey(const QString& email)
{
    return email.trimmed().toCaseFolded();
}

bool Store::transaction()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (db.transaction())
        return true;
    return fail(db.lastError());
}

bool Store::commit()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (db.commit())
        return true;
    fail(db.lastError());
    // A failed commit leaves the transaction open, so it is rolled back here and the caller only
    // has to handle the false result.
    db.rollback();
    return false;
}

void Store::rollback()
{
    QSqlDatabase::database(m_connection, false).rollback();
}

Store::Result Store::addAccount(const Account& account, const QByteArray& passwordHash, qint64* id)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // The lookup gives a duplicate e-mail the Conflict result; the UNIQUE email_key column also
    // refuses a second row at insert time, which then returns Failed.
    q.prepare(QStringLiteral("SELECT 1 FROM users WHERE email_key = ?"));
    q.addBindValue(emailKey(account.email));
    if (!exec(q))
        return Result::Failed;
    if (q.next())
        return Result::Conflict;
    q.prepare(QStringLiteral("INSERT INTO users (email, email_key, name, plan_label, tesselo, "
                             "password_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(text(account.email.trimmed()));
    q.addBindValue(emailKey(account.email));
    q.addBindValue(text(account.name));
    q.addBindValue(text(account.planLabel));
    q.addBindValue(account.tesselo ? 1 : 0);
    // The hash is stored as Latin-1 text, and accountByEmail and addToken convert it back the same
    // way, so their byte comparisons match.
    q.addBindValue(QString::fromLatin1(passwordHash));
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!exec(q))
        return Result::Failed;
    if (id)
        *id = q.lastInsertId().toLongLong();
    return Result::Ok;
}

Store::Result Store::accountByEmail(const QString& email, Account* account,
                                    QByteArray* passwordHash)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT id, email, name, plan_label, tesselo, password_hash "
                             "FROM users WHERE email_key = ?"));
    q.addBindValue(emailKey(email));
    if (!exec(q))
        return Result::Failed;
    if (!q.next())
        return Result::NotFound;
    account->id = q.value(0).toLongLong();
    account->email = q.value(1).toString();
    account->name = q.value(2).toString();
    account->planLabel = q.value(3).toString();
    account->tesselo = q.value(4).toBool();
    // passwordHash is optional, but account must point to an object.
    if (passwordHash)
        *passwordHash = q.value(5).toString().toLatin1();
    return Result::Ok;
}

Store::Result Store::accountById(qint64 id, Account* account)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT id, email, name, plan_label, tesselo FROM users "
                             "WHERE id = ?"));
    q.addBindValue(id);
    if (!exec(q))
        return Result::Failed;
    if (!q.next())
        return Result::NotFound;
    account->id = q.value(0).toLongLong();
    account->email = q.value(1).toString();
    account->name = q.value(2).toString();
    account->planLabel = q.value(3).toString();
    account->tesselo = q.value(4).toBool();
    return Result::Ok;
}

Store::Result Store::setPassword(qint64 userId, const QByteArray& passwordHash)
{
    // Whoever knew the old password may hold a token: a new password ends those sessions.
    if (!transaction())
        return Result::Failed;
    // The UPDATE and the token revocation share one transaction: either both happen or neither
    // does.
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"));
    q.addBindValue(QString::fromLatin1(passwordHash));
    q.addBindValue(userId);
    if (!exec(q)) {
        rollback();
        return Result::Failed;
    }
    // No row changed means there is no user with this id, and nothing is committed.
    if (q.numRowsAffected() == 0) {
        rollback();
        return Result::NotFound;
    }
    if (revokeTokens(userId) < 0) {
        rollback();
        return Result::Failed;
    }
    return commit() ? Result::Ok : Result::Failed;
}

int Store::revokeTokens(qint64 userId)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("DELETE FROM tokens WHERE user_id = ?"));
    q.addBindValue(userId);
    // Returns the number of tokens removed, 0 when there were none, or -1 after a failure recorded
    // by fail.
    return exec(q) ? q.numRowsAffected() : -1;
}

bool Store::countSignInAttempt(const QString& emailKey, int maxAttempts, qint64 lockoutMs,
                               qint64* lockedForMs)
{
    // The first attempt for an e-mail inserts a count of 1 without checking maxAttempts, so a
    // limit of 1 could not take effect on that attempt.
    Q_ASSERT(maxAttempts > 1);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // "counting" holds when the row counts attempts that are still remembered; a run-out lock
    // or forgotten attempts start the count afresh. The attempt that locks the e-mail sets
    // failures to 0 and is checked; a refused one adds to failures while the lock holds.
    const QString counting = QStringLiteral("(locked_until = 0 AND updated_at >= :forget)");
    // Every CASE reads the row's old values. With maxAttempts 10 and a 15-minute lockout, attempts
    // 1 to 9 count up to 9; the 10th sets failures to 0 and locked_until to now plus 900000 and is
    // checked; an 11th a minute later sets failures to 1 and is refused for 840000 ms. Once the
    // lock has run out, locked_until is no longer 0, so the next attempt starts again at 1.
    q.prepare(QStringLiteral(
                  "INSERT INTO sign_in_failures (email_key, failures, locked_until, updated_at) "
                  "VALUES (:key, 1, 0, :now) ON CONFLICT(email_key) DO UPDATE SET "
                  "failures = CASE WHEN locked_until > :now THEN failures + 1 "
                  "WHEN %1 AND failures + 1 >= :max THEN 0 "
                  "WHEN %1 THEN failures + 1 ELSE 1 END, "
                  "locked_until = CASE WHEN locked_until > :now THEN MIN(locked_until, :until) "
                  "WHEN %1 AND failures + 1 >= :max THEN :until ELSE 0 END, "
                  "updated_at = CASE WHEN locked_until > :now THEN updated_at ELSE :now END "
                  "RETURNING failures, locked_until")
                  .arg(counting));
    q.bindValue(QStringLiteral(":key"), emailKey);
    q.bindValue(QStringLiteral(":now"), now);
    q.bindValue(QStringLiteral(":forget"), now - kFailureMemoryMs);
    q.bindValue(QStringLiteral(":max"), maxAttempts);
    q.bindValue(QStringLiteral(":until"), now + lockoutMs);
    if (!exec(q) || !q.next())
        return q.lastError().isValid() ? fail(q.lastError()) : false;
    const int failures = q.value(0).toInt();
    const qint64 lockedUntil = q.value(1).toLongLong();
    q.finish();
    *lockedForMs = lockedUntil > now && failures > 0 ? lockedUntil - now : 0;
    // The result reports whether pruning succeeded; lockedForMs is already set when it runs.
    return pruneSignInFailures(now);
}

bool Store::pruneSignInFailures(qint64 now)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // Every new e-mail adds a row: forget what has run out, and the oldest beyond the cap.
    q.prepare(QStringLiteral("DELETE FROM sign_in_failures WHERE locked_until < ? AND "
                             "updated_at < ?"));
    q.addBindValue(now);
    q.addBindValue(now - kFailureMemoryMs);
    if (!exec(q))
        return false;
    // The subquery yields the time of the row ranked just past kMaxFailureRows, newest first; that
    // row and all older ones go, along with any newer row sharing its exact time. With fewer rows
    // the subquery is NULL and nothing is deleted.
    q.prepare(QStringLiteral("DELETE FROM sign_in_failures WHERE updated_at <= (SELECT updated_at "
                             "FROM sign_in_failures ORDER BY updated_at DESC LIMIT 1 OFFSET ?)"));
    q.addBindValue(kMaxFailureRows);
    return exec(q);
}

Store::Result Store::addToken(const QByteArray& digest, qint64 userId,
                              const QByteArray& passwordHash, const QString& emailKey)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!transaction())
        return Result::Failed;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // One statement: a new password committed before it leaves nothing to insert, and one
    // committed after it revokes the token with the others.
    q.prepare(QStringLiteral("INSERT INTO tokens (digest, user_id, created_at, last_used) "
                             "SELECT ?, id, ?, ? FROM users WHERE id = ? AND password_hash = ?"));
    q.addBindValue(digest);
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(userId);
    q.addBindValue(QString::fromLatin1(passwordHash));
    if (!exec(q)) {
        rollback();
        return Result::Failed;
    }
    if (q.numRowsAffected() == 0) {
        rollback();
        return Result::NotFound;
    }
    // A successful sign-in clears the failure count for the e-mail, inside the same transaction as
    // the new token.
    q.prepare(QStringLiteral("DELETE FROM sign_in_failures WHERE email_key = ?"));
    q.addBindValue(emailKey);
    if (!exec(q)) {
        rollback();
        return Result::Failed;
    }
    // This account's tokens beyond its share, the longest unused first.
    q.prepare(QStringLiteral("DELETE FROM tokens WHERE user_id = ? AND digest NOT IN (SELECT "
                             "digest FROM tokens WHERE user_id = ? ORDER BY last_used DESC, "
                             "created_at DESC LIMIT ?)"));
    q.addBindValue(userId);
    q.addBindValue(userId);
    q.addBindValue(kMaxTokensPerAccount);
    if (!exec(q)) {
        rollback();
        return Result::Failed;
    }
    return commit() ? Result::Ok : Result::Failed;
}

bool Store::revokeToken(const QByteArray& digest)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("DELETE FROM tokens WHERE digest = ?"));
    q.addBindValue(digest);
    // Returns true even when no token had this digest.
    return exec(q);
}

qint64 Store::userForToken(const QByteArray& digest)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT user_id, last_used FROM tokens WHERE digest = ?"));
    q.addBindValue(digest);
    // 0 stands for no valid token, whether the lookup failed or found nothing.
    if (!exec(q) || !q.next())
        return 0;
    const qint64 userId = q.value(0).toLongLong();
    const qint64 lastUsed = q.value(1).toLongLong();
    q.finish();
    if (lastUsed < now - kTokenIdleMs) {
        // The last_used condition keeps this from deleting a token that another request refreshed
        // in the meantime.
        q.prepare(QStringLiteral("DELETE FROM tokens WHERE digest = ? AND last_used = ?"));
        q.addBindValue(digest);
        q.addBindValue(lastUsed);
        exec(q); // refused either way; a row left behind is removed at its next use
        return 0;
    }
    // last_used is only rewritten once it is older than kTokenTouchMs, so most requests do not
    // write to the database.
    if (lastUsed < now - kTokenTouchMs) {
        q.prepare(QStringLiteral("UPDATE tokens SET last_used = ? WHERE digest = ?"));
        q.addBindValue(now);
        q.addBindValue(digest);
        exec(q); // a missed record only shortens the token's life by a day
    }
    return userId;
}

// Appends comma-separated note objects without brackets and without clearing out; after a failed
// query out is left as it was.
bool Store::appendNotesJson(qint64 userId, bool archived, QByteArray* out)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    // Pinned notes come first, then the most recently written, using the table-wide revision
    // counter.
    q.prepare(QStringLiteral("SELECT %1 FROM notes WHERE user_id = ? AND archived = ? "
                             "ORDER BY pinned DESC, revision DESC")
                  .arg(QLatin1String(kNoteColumns)));
    q.addBindValue(userId);
    q.addBindValue(archived ? 1 : 0);
    if (!exec(q))
        return false;
    bool first = true;
    while (q.next()) {
        if (!first)
            out->append(',');
        first = false;
        out->append(QJsonDocument(noteFromQuery(q).toJson()).toJson(QJsonDocument::Compact));
    }
    return true;
}

Store::Result Store::insertNote(qint64 userId, Note* note)
{
    // The id, times and rev are written into the caller's note, so it describes the stored row
    // once this returns Ok.
    note->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note->createdMs = note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    note->rev = 1;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("INSERT INTO notes (id, user_id, title, body, checklist, labels, "
                             "color, pinned, archived, created_at, updated_at, revision, rev) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, %1, 1)")
                  .arg(QLatin1String(kNextRevision)));
    q.addBindValue(note->id);
    q.addBindValue(userId);
    q.addBindValue(text(note->title));
    q.addBindValue(text(note->body));
    q.addBindValue(jsonText(note->checklist));
    q.addBindValue(jsonText(QJsonArray::fromStringList(note->labels)));
    q.addBindValue(text(note->color));
    q.addBindValue(note->pinned ? 1 : 0);
    q.addBindValue(note->archived ? 1 : 0);
    q.addBindValue(note->createdMs);
    q.addBindValue(note->updatedMs);
    // The INSERT fires the notes_inserted trigger, which advances the owner's list counter.
    return exec(q) ? Result::Ok : Result::Failed;
}

Store::Result Store::note(qint64 userId, const QString& id, Note* note)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // Scoping by user_id makes another account's note look the same as a note that does not exist.
    q.prepare(QStringLiteral("SELECT %1 FROM notes WHERE id = ? AND user_id = ?")
                  .arg(QLatin1String(kNoteColumns)));
    q.addBindValue(id);
    q.addBindValue(userId);
    if (!exec(q))
        return Result::Failed;
    if (!q.next())
        return Result::NotFound;
    *note = noteFromQuery(q);
    return Result::Ok;
}

Store::Result Store::updateNote(qint64 userId, Note* note, qint64 expectedRev)
{
    note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE notes SET title = ?, body = ?, checklist = ?, labels = ?, "
                             "color = ?, pinned = ?, archived = ?, updated_at = ?, revision = %1, "
                             "rev = rev + 1 WHERE id = ? AND user_id = ? AND (? = 0 OR rev = ?)")
                  .arg(QLatin1String(kNextRevision)));
    q.addBindValue(text(note->title));
    q.addBindValue(text(note->body));
    q.addBindValue(jsonText(note->checklist));
    q.addBindValue(jsonText(QJsonArray::fromStringList(note->labels)));
    q.addBindValue(text(note->color));
    q.addBindValue(note->pinned ? 1 : 0);
    q.addBindValue(note->archived ? 1 : 0);
    q.addBindValue(note->updatedMs);
    q.addBindValue(note->id);
    q.addBindValue(userId);
    q.addBindValue(expectedRev);
    q.addBindValue(expectedRev);
    if (!exec(q))
        return Result::Failed;
    // No row changed either because the note is missing or because its rev moved on;
    // missingOrChanged tells the two apart.
    if (q.numRowsAffected() == 0)
        return missingOrChanged(userId, note->id);
    // With expectedRev 3 the stored rev is now 4; with 0 the new rev is computed from the rev the
    // note already carried.
    note->rev = expectedRev > 0 ? expectedRev + 1 : note->rev + 1;
    return Result::Ok;
}

Store::Result Store::deleteNote(qint64 userId, const QString& id, qint64 expectedRev)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("DELETE FROM notes WHERE id = ? AND user_id = ? AND "
                             "(? = 0 OR rev = ?)"));
    q.addBindValue(id);
    q.addBindValue(userId);
    q.addBindValue(expectedRev);
    q.addBindValue(expectedRev);
    if (!exec(q))
        return Result::Failed;
    // The same rev rule as updateNote: an expectedRev of 0 deletes whatever rev the note has.
    return q.numRowsAffected() > 0 ? Result::Ok : missingOrChanged(userId, id);
}

Store::Result Store::missingOrChanged(qint64 userId, const QString& id)
{
    Note current;
    const Result found = note(userId, id, &current);
    // The second lookup finds the note only if it exists with a different rev, which is a
    // Conflict; NotFound and Failed pass through as they are.
    return found == Result::Ok ? Result::Conflict : found;
}

bool Store::listState(qint64 userId, bool archived, QByteArray* state)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(archived ? QStringLiteral("SELECT archived_version FROM users WHERE id = ?")
                       : QStringLiteral("SELECT current_version FROM users WHERE id = ?"));
    q.addBindValue(userId);
    if (!exec(q) || !q.next())
        return false;
    *state = QByteArray::number(userId) + '/' + (archived ? "archived" : "current") + '/' +
             QByteArray::number(q.value(0).toLongLong());
    return true;
}
