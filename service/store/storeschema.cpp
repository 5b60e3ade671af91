// Opening the database, and its one schema on both kinds of database: created, or upgraded
// step by step from the version it has, by one process while the others wait.

#include "store/store.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int kSchemaVersion = 7;
// Steps after the fourth are recorded one by one in schema_steps as well as by the highest
// number, so that steps written apart (and run by builds that knew only some of them) are each
// run once, whatever order they arrived in: a database at 7 that never ran 5 still runs it.
const int kLaterSteps[] = {7};
const qint64 kReconnectIntervalMs = 1000;

// Any number, the same in every process: the key of the lock a PostgreSQL upgrade holds.
const qint64 kMigrationLock = 0x6c61726b706164;

// Notes and password hashes are nobody else's business: the database is created for its owner
// only (SQLite gives its -wal and -shm files the same mode), and one from an earlier version
// is tightened. Runs before SQLite opens the file: closing a descriptor of a file drops every
// lock the process holds on it.
void makePrivate(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray file = QFile::encodeName(path);
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = file + suffix;
        struct stat info {};
        if (::stat(name.constData(), &info) == 0 && (info.st_mode & 0077) != 0)
            ::chmod(name.constData(), info.st_mode & 0700);
    }
#else
    Q_UNUSED(path);
#endif
}

} // namespace

bool Store::open(const DatabaseAddress& address, int busyTimeoutMs)
{
    m_address = address;
    m_busyTimeoutMs = busyTimeoutMs;
    m_lost = true; // until connected
    m_dialect = StoreDialect(address.isPostgres() ? StoreDialect::Kind::PostgreSQL
                                                  : StoreDialect::Kind::SQLite);
    QSqlDatabase db = QSqlDatabase::addDatabase(
        address.isPostgres() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), m_connection);
    if (!db.isValid()) {
        m_lastError = address.isPostgres()
                          ? QStringLiteral("the PostgreSQL driver for Qt is not available")
                          : QStringLiteral("the SQLite driver for Qt is not available");
        return false;
    }
    if (address.isPostgres()) {
        // No password here: libpq reads PGPASSFILE, ~/.pgpass or PGPASSWORD.
        db.setHostName(address.host);
        db.setPort(address.port);
        db.setUserName(address.user);
        db.setDatabaseName(address.database);
        db.setConnectOptions(QStringLiteral("connect_timeout=5"));
    } else {
        db.setDatabaseName(address.path);
        // Another command (add-user, seed-demo) may write while the service runs.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
        makePrivate(address.path);
    }
    return connect();
}

bool Store::reconnect()
{
    if (!m_lost)
        return true;
    if (!QSqlDatabase::contains(m_connection))
        return false; // never opened: no driver
    // A server that does not answer would hold each request for the connect time-out: while
    // it is away, one try a second is enough.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_lastConnectMs != 0 && now - m_lastConnectMs < kReconnectIntervalMs)
        return false;
    m_lastConnectMs = now;
    QSqlDatabase::database(m_connection, false).close();
    return connect();
}

bool Store::connect()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    m_lost = true;
    if (!db.open())
        return fail(db.lastError());
    QSqlQuery q(db);
    // SQLite: WAL with NORMAL sync keeps every committed write across a crash of the process.
    const QStringList setup =
        m_dialect.isPostgres()
            ? QStringList{QStringLiteral("SET application_name = 'larkpad-service'"),
                          QStringLiteral("SET client_min_messages = warning")}
            : QStringList{QStringLiteral("PRAGMA journal_mode=WAL"),
                          QStringLiteral("PRAGMA synchronous=NORMAL"),
                          QStringLiteral("PRAGMA foreign_keys=ON")};
    for (const QString& statement : setup) {
        if (!q.exec(statement))
            return fail(q.lastError());
    }
    if (!createSchema() || !readIdentity())
        return false;
    // A PostgreSQL write that waits longer than this for a row another process holds gives
    // up, as a SQLite writer does after its busy time-out. Set after the upgrade, which may
    // wait for another process's upgrade as long as that takes.
    if (m_dialect.isPostgres() &&
        !q.exec(QStringLiteral("SET lock_timeout = %1").arg(m_busyTimeoutMs)))
        return fail(q.lastError());
    m_lost = false;
    return true;
}

bool Store::readIdentity()
{
    if (!m_dialect.isPostgres()) {
        // A file put in the place of the one open here is another database.
        m_identity.clear();
#ifdef Q_OS_UNIX
        struct stat info {};
        if (::stat(QFile::encodeName(m_address.path).constData(), &info) == 0)
            m_identity = QByteArray::number(quint64(info.st_dev)) + ':' +
                         QByteArray::number(quint64(info.st_ino));
#endif
        return true;
    }
    // A database dropped and made again gets another oid; another server (one put in the
    // place of this one) another start.
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT oid::text || ':' || "
                               "extract(epoch FROM pg_postmaster_start_time())::text "
                               "FROM pg_database WHERE datname = current_database()")))
        return fail(q.lastError());
    if (!q.next()) {
        m_lastError = QStringLiteral("the database is not listed by its server");
        return false;
    }
    m_identity = q.value(0).toString().toLatin1();
    return true;
}

bool Store::readSchemaVersion(int* version)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(m_dialect.isPostgres() ? QStringLiteral("SELECT version FROM schema_version")
                                       : QStringLiteral("PRAGMA user_version")))
        return fail(q.lastError());
    *version = q.next() ? q.value(0).toInt() : 0;
    if (*version <= kSchemaVersion)
        return true;
    m_lastError =
        QStringLiteral("the database was written by a newer version (schema %1)").arg(*version);
    return false;
}

bool Store::createSchema()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    int version = 0;
    if (!m_dialect.isPostgres()) {
        if (!readSchemaVersion(&version))
            return false;
        bool done = version == kSchemaVersion;
        for (const int step : kLaterSteps) {
            if (done && !stepDone(version, step, &done))
                return false;
        }
        if (done)
            return true;
    }
    // Another process (the service, a command) may open the same database at the same moment:
    // the upgrade takes a lock first and reads the version again under it, so that only one
    // of them upgrades and the others find it done. SQLite's is its write lock; PostgreSQL's
    // a lock of this transaction, which also keeps the version's table from being made twice.
    const QStringList begin =
        m_dialect.isPostgres()
            ? QStringList{QStringLiteral("BEGIN"),
                          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kMigrationLock),
                          QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version ("
                                         "version INTEGER NOT NULL)"),
                          QStringLiteral("INSERT INTO schema_version (version) SELECT 0 WHERE "
                                         "NOT EXISTS (SELECT 1 FROM schema_version)")}
            : QStringList{QStringLiteral("BEGIN IMMEDIATE")};
    for (const QString& statement : begin) {
        if (!q.exec(statement)) {
            fail(q.lastError());
            q.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    if (!readSchemaVersion(&version) || !upgradeSchema(version)) {
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        fail(q.lastError());
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

// The steps from version to the current schema, within the caller's transaction.
bool Store::upgradeSchema(int version)
{
    if (version < 1) {
        QStringList tables = {
            m_dialect.ddl("CREATE TABLE users ("
                          " id {id},"
                          " email TEXT NOT NULL,"
                          " email_key TEXT NOT NULL UNIQUE,"
                          " name TEXT NOT NULL,"
                          " plan_label TEXT NOT NULL,"
                          " tesselo INTEGER NOT NULL,"
                          " password_hash TEXT NOT NULL,"
                          " created_at BIGINT NOT NULL)"),
            m_dialect.ddl("CREATE TABLE tokens ("
                          " digest {blob} PRIMARY KEY,"
                          " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                          " created_at BIGINT NOT NULL)"),
            m_dialect.ddl("CREATE TABLE sign_in_failures ("
                          " email_key TEXT PRIMARY KEY,"
                          " failures INTEGER NOT NULL,"
                          " locked_until BIGINT NOT NULL)"),
            m_dialect.ddl("CREATE TABLE notes ("
                          " id TEXT PRIMARY KEY,"
                          " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                          " title {text} NOT NULL,"
                          " body {text} NOT NULL,"
                          " checklist TEXT NOT NULL,"
                          " labels TEXT NOT NULL,"
                          " color {text} NOT NULL,"
                          " pinned INTEGER NOT NULL,"
                          " archived INTEGER NOT NULL,"
                          " created_at BIGINT NOT NULL,"
                          " updated_at BIGINT NOT NULL,"
                          " revision BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX notes_by_owner ON notes(user_id, archived, pinned, "
                           "revision)"),
            QStringLiteral("CREATE INDEX notes_by_revision ON notes(revision)"),
        };
        if (m_dialect.isPostgres())
            tables.append(QStringLiteral("CREATE SEQUENCE notes_revision"));
        if (!runStatements(tables, 1))
            return false;
    }
    // Tokens expire when unused and failures are forgotten, so both need the time of their
    // last event.
    if (version < 2 &&
        !runStatements(
            {
                QStringLiteral("ALTER TABLE tokens ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0"),
                QStringLiteral("UPDATE tokens SET last_used = created_at"),
                QStringLiteral("CREATE INDEX tokens_by_user ON tokens(user_id, last_used)"),
                QStringLiteral("ALTER TABLE sign_in_failures ADD COLUMN updated_at BIGINT NOT NULL "
                               "DEFAULT 0"),
                QStringLiteral("CREATE INDEX sign_in_failures_by_time ON "
                               "sign_in_failures(updated_at)"),
            },
            2))
        return false;
    if (version < 3 && !createUsage())
        return false;
    if (version < 4 && !createRevisions())
        return false;
    bool done = false;
    if (!stepDone(version, 7, &done) || (!done && !createChanges()))
        return false;
    return true;
}

bool Store::stepDone(int version, int step, bool* done)
{
    *done = false;
    if (version < step) // a later step always raises the version to its own number
        return true;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    const QString exists =
        m_dialect.isPostgres()
            ? QStringLiteral("SELECT to_regclass('schema_steps') IS NOT NULL")
            : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_steps'");
    if (!q.exec(exists))
        return fail(q.lastError());
    if (!q.next() || !q.value(0).toBool())
        return true;
    if (!q.exec(QStringLiteral("SELECT 1 FROM schema_steps WHERE step = %1").arg(step)))
        return fail(q.lastError());
    *done = q.next();
    return true;
}

bool Store::runStep(const QStringList& statements, int step)
{
    int version = 0;
    if (!readSchemaVersion(&version))
        return false;
    QStringList all = statements;
    all += {QStringLiteral("CREATE TABLE IF NOT EXISTS schema_steps (step INTEGER PRIMARY KEY)"),
            QStringLiteral("INSERT INTO schema_steps (step) VALUES (%1)").arg(step)};
    return runStatements(all, qMax(version, step));
}

// Each note's own revision, which clients send back to change it only as they saw it. Each
// account's lists count every write to them, whoever makes it (the service or a command), and
// never go back, so the lists' entity tags follow them.
bool Store::createRevisions()
{
    QStringList statements = {
        QStringLiteral("ALTER TABLE notes ADD COLUMN rev BIGINT NOT NULL DEFAULT 1"),
        QStringLiteral("ALTER TABLE users ADD COLUMN current_version BIGINT NOT NULL DEFAULT 0"),
        QStringLiteral("ALTER TABLE users ADD COLUMN archived_version BIGINT NOT NULL DEFAULT 0"),
    };
    if (m_dialect.isPostgres()) {
        statements.append(QStringLiteral(
            "CREATE FUNCTION notes_list_versions() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF TG_OP = 'INSERT' THEN UPDATE users SET "
            "current_version = current_version + (NEW.archived = 0)::int, "
            "archived_version = archived_version + (NEW.archived <> 0)::int "
            "WHERE id = NEW.user_id; RETURN NEW; "
            "ELSIF TG_OP = 'UPDATE' THEN UPDATE users SET "
            "current_version = current_version + (OLD.archived = 0 OR NEW.archived = 0)::int, "
            "archived_version = archived_version + (OLD.archived <> 0 OR NEW.archived <> 0)::int "
            "WHERE id IN (OLD.user_id, NEW.user_id); RETURN NEW; "
            "END IF; UPDATE users SET "
            "current_version = current_version + (OLD.archived = 0)::int, "
            "archived_version = archived_version + (OLD.archived <> 0)::int "
            "WHERE id = OLD.user_id; RETURN OLD; END $$"));
        statements.append(QStringLiteral(
            "CREATE TRIGGER notes_list_versions AFTER INSERT OR UPDATE OR DELETE ON notes "
            "FOR EACH ROW EXECUTE FUNCTION notes_list_versions()"));
    } else {
        statements += {
            QStringLiteral("CREATE TRIGGER notes_inserted AFTER INSERT ON notes BEGIN UPDATE users "
                           "SET current_version = current_version + (NEW.archived = 0), "
                           "archived_version = archived_version + (NEW.archived <> 0) "
                           "WHERE id = NEW.user_id; END"),
            QStringLiteral(
                "CREATE TRIGGER notes_updated AFTER UPDATE ON notes BEGIN UPDATE users SET "
                "current_version = current_version + (OLD.archived = 0 OR NEW.archived = 0), "
                "archived_version = archived_version + (OLD.archived <> 0 OR NEW.archived <> 0) "
                "WHERE id IN (OLD.user_id, NEW.user_id); END"),
            QStringLiteral("CREATE TRIGGER notes_deleted AFTER DELETE ON notes BEGIN UPDATE users "
                           "SET current_version = current_version + (OLD.archived = 0), "
                           "archived_version = archived_version + (OLD.archived <> 0) "
                           "WHERE id = OLD.user_id; END"),
        };
    }
    return runStatements(statements, 4);
}

bool Store::runStatements(const QStringList& statements, int version)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    for (const QString& statement : statements) {
        if (!q.exec(statement))
            return fail(q.lastError());
    }
    const QString record = m_dialect.isPostgres()
                               ? QStringLiteral("UPDATE schema_version SET version = %1")
                               : QStringLiteral("PRAGMA user_version = %1");
    if (!q.exec(record.arg(version)))
        return fail(q.lastError());
    return true;
}
