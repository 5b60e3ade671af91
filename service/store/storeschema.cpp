// Opening the database, and its one schema on both kinds of database: created, or upgraded
// step by step from the version it has, by one process while the others wait.

#include "store/store.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <QRandomGenerator>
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
const int kLaterSteps[] = {5, 6, 7};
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

bool Store::open(const DatabaseAddress& address, int busyTimeoutMs, int statementTimeoutMs)
{
    m_address = address;
    m_busyTimeoutMs = busyTimeoutMs;
    m_lost = true; // until connected
    m_dialect = StoreDialect(address.isPostgres() ? StoreDialect::Kind::PostgreSQL
                                                  : StoreDialect::Kind::SQLite);
    SqlTimeouts timeouts;
    timeouts.lockMs = busyTimeoutMs;
    timeouts.statementMs = statementTimeoutMs;
    timeouts.connectMs = std::min(statementTimeoutMs, 5000);
    m_db = SqlConnection::create(address, timeouts);
    if (!address.isPostgres())
        makePrivate(address.path);
    return connect();
}

bool Store::reconnect()
{
    // A session the server ended while idle is opened again at once; so is one the
    // connection opened again on its own, whose database may have been made anew.
    if (!m_db)
        return false; // never opened
    if (!m_lost && m_db->generation() == m_generation && m_db->isAlive())
        return true;
    // A server that does not answer would hold each request for the connect time-out: while
    // it is away, one try a second is enough.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_lost && m_lastConnectMs != 0 && now - m_lastConnectMs < kReconnectIntervalMs)
        return false;
    m_lastConnectMs = now;
    return connect();
}

bool Store::connect()
{
    m_lost = true;
    if (!m_db->isAlive() && !m_db->open())
        return fail(m_db->lastError());
    m_generation = m_db->generation();
    SqlQuery q(m_db.get());
    // SQLite: WAL with NORMAL sync keeps every committed write across a crash of the process.
    // PostgreSQL's session settings travel with the connection's start.
    if (!m_dialect.isPostgres()) {
        for (const char* statement :
             {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
            if (!q.exec(QString::fromLatin1(statement)))
                return fail(q.lastError());
        }
    }
    if (!createSchema() || !readIdentity())
        return false;
    m_lost = false;
    m_lastConnectMs = 0;
    return true;
}

bool Store::readIdentity()
{
    SqlQuery q(m_db.get());
    if (!m_dialect.isPostgres()) {
        // A file put in the place of the one open here is another database.
        m_identity.clear();
#ifdef Q_OS_UNIX
        struct stat info {};
        if (::stat(QFile::encodeName(m_address.path).constData(), &info) == 0)
            m_identity = QByteArray::number(quint64(info.st_dev)) + ':' +
                         QByteArray::number(quint64(info.st_ino));
#endif
        if (!q.exec(QStringLiteral("SELECT key FROM list_tag_key")))
            return fail(q.lastError());
        m_tagKey = q.next() ? q.value(0).toByteArray() : QByteArray();
        return true;
    }
    // A database dropped and made again gets another oid; another server (one put in the
    // place of this one, or this one after a restart from a copy) another start.
    if (!q.exec(QStringLiteral("SELECT oid::text || ':' || "
                               "extract(epoch FROM pg_postmaster_start_time())::text, "
                               "(SELECT key FROM list_tag_key LIMIT 1) "
                               "FROM pg_database WHERE datname = current_database()")))
        return fail(q.lastError());
    if (!q.next()) {
        m_lastError = QStringLiteral("the database is not listed by its server");
        return false;
    }
    m_identity = q.value(0).toString().toLatin1();
    m_tagKey = q.value(1).toByteArray();
    return true;
}

bool Store::readSchemaVersion(int* version)
{
    SqlQuery q(m_db.get());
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
    SqlQuery q(m_db.get());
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
                          // However long the one upgrading takes.
                          QStringLiteral("SET LOCAL lock_timeout = 0"),
                          QStringLiteral("SET LOCAL statement_timeout = 0"),
                          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kMigrationLock),
                          QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version ("
                                         "version INTEGER NOT NULL)"),
                          QStringLiteral("INSERT INTO schema_version (version) SELECT 0 WHERE "
                                         "NOT EXISTS (SELECT 1 FROM schema_version)")}
            : QStringList{QStringLiteral("BEGIN IMMEDIATE")};
    m_db->setUnbounded(true);
    const bool done = [&] {
        for (const QString& statement : begin) {
            if (!q.exec(statement)) {
                fail(q.lastError());
                rollback();
                return false;
            }
        }
        if (!readSchemaVersion(&version) || !upgradeSchema(version)) {
            rollback();
            return false;
        }
        if (!q.exec(QStringLiteral("COMMIT"))) {
            fail(q.lastError());
            rollback();
            return false;
        }
        return true;
    }();
    m_db->setUnbounded(false);
    return done;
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
    if (!stepDone(version, 5, &done) || (!done && !createTagKey()))
        return false;
    if (!stepDone(version, 6, &done) || (!done && !createListBytesAndRequestKeys()))
        return false;
    if (!stepDone(version, 7, &done) || (!done && !createChanges()))
        return false;
    return true;
}

// The account bound counts each note as the list sends it, and a create sent again with its
// Idempotency-Key finds the note it made.
bool Store::createListBytesAndRequestKeys()
{
    return countListBytes() &&
           runStep(usageTriggers(QStringLiteral("NEW.list_bytes"),
                                       QStringLiteral("OLD.list_bytes")) +
                             requestKeyStatements(),
                         6);
}

bool Store::stepDone(int version, int step, bool* done)
{
    *done = false;
    if (version < step) // a later step always raises the version to its own number
        return true;
    bool recorded = false;
    if (!hasStepRecords(&recorded))
        return false;
    if (!recorded) { // numbered plainly: every step up to the version has run
        *done = true;
        return true;
    }
    SqlQuery q(m_db.get());
    if (!q.exec(QStringLiteral("SELECT 1 FROM schema_steps WHERE step = %1").arg(step)))
        return fail(q.lastError());
    *done = q.next();
    return true;
}

bool Store::hasStepRecords(bool* recorded)
{
    SqlQuery q(m_db.get());
    const QString exists =
        m_dialect.isPostgres()
            ? QStringLiteral("SELECT to_regclass('schema_steps') IS NOT NULL")
            : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_steps'");
    if (!q.exec(exists) || !q.next())
        return fail(q.lastError());
    *recorded = q.value(0).toBool();
    return true;
}

bool Store::runStep(const QStringList& statements, int step)
{
    int version = 0;
    bool recorded = false;
    if (!readSchemaVersion(&version) || !hasStepRecords(&recorded))
        return false;
    QStringList all = statements;
    if (!recorded) {
        // Until now numbered plainly: the steps up to the version have run, known here or not.
        all.append(QStringLiteral("CREATE TABLE schema_steps (step INTEGER PRIMARY KEY)"));
        for (int done = 5; done <= version; ++done)
            all.append(QStringLiteral("INSERT INTO schema_steps (step) VALUES (%1)").arg(done));
    }
    all.append(QStringLiteral("INSERT INTO schema_steps (step) VALUES (%1)").arg(step));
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

// The key of the lists' entity tags, made once with the database and kept in it: every
// process gives one tag for one list, and a database made anew, with a key of its own, never
// matches a tag from before.
bool Store::createTagKey()
{
    SqlQuery q(m_db.get());
    if (!q.exec(m_dialect.ddl("CREATE TABLE list_tag_key (key {blob} NOT NULL)")))
        return fail(q.lastError());
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    q.prepare(QStringLiteral("INSERT INTO list_tag_key (key) VALUES (?)"));
    q.addBindValue(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)));
    if (!exec(q))
        return false;
    return runStep({}, 5);
}

bool Store::runStatements(const QStringList& statements, int version)
{
    SqlQuery q(m_db.get());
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
