#include "store.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

const int kSchemaVersion = 1;

QString jsonText(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonArray jsonArray(const QString& text)
{
    if (text == QLatin1String("[]")) // most notes: no need to run the parser
        return {};
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

QStringList stringList(const QJsonArray& array)
{
    QStringList out;
    for (const QJsonValue& v : array)
        out.append(v.toString());
    return out;
}

const char kNoteColumns[] =
    "id, title, body, checklist, labels, color, pinned, archived, created_at, updated_at";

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
    return n;
}

// Text columns are NOT NULL; a null QString would bind as NULL.
QString text(const QString& value)
{
    return value.isNull() ? QLatin1String("") : value;
}

} // namespace

Store::Store()
{
    static QAtomicInt counter;
    m_connection = QStringLiteral("larkpad-store-%1").arg(counter.fetchAndAddRelaxed(1));
}

Store::~Store()
{
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool Store::open(const QString& path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!db.isValid()) {
        m_lastError = QStringLiteral("the SQLite driver for Qt is not available");
        return false;
    }
    db.setDatabaseName(path);
    // Another command (add-user, seed-demo) may write while the service runs.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        m_lastError = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    // WAL with NORMAL sync keeps every committed write across a crash of the process.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        if (!q.exec(QString::fromLatin1(pragma))) {
            m_lastError = q.lastError().text();
            return false;
        }
    }
    return createSchema();
}

bool Store::exec(QSqlQuery& query)
{
    if (query.exec())
        return true;
    m_lastError = query.lastError().text();
    return false;
}

bool Store::createSchema()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        m_lastError = q.lastError().text();
        return false;
    }
    const int version = q.value(0).toInt();
    if (version == kSchemaVersion)
        return true;
    if (version > kSchemaVersion) {
        m_lastError =
            QStringLiteral("the database was written by a newer version (schema %1)").arg(version);
        return false;
    }
    const char* statements[] = {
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
        "CREATE INDEX notes_by_owner ON notes(user_id, archived, pinned, revision)",
        "CREATE INDEX notes_by_revision ON notes(revision)",
    };
    if (!db.transaction()) {
        m_lastError = db.lastError().text();
        return false;
    }
    for (const char* statement : statements) {
        if (!q.exec(QString::fromLatin1(statement))) {
            m_lastError = q.lastError().text();
            db.rollback();
            return false;
        }
    }
    if (!q.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion)) || !db.commit()) {
        m_lastError = q.lastError().text();
        db.rollback();
        return false;
    }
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
    m_lastError = db.lastError().text();
    return false;
}

bool Store::commit()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (db.commit())
        return true;
    m_lastError = db.lastError().text();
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
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"));
    q.addBindValue(QString::fromLatin1(passwordHash));
    q.addBindValue(userId);
    if (!exec(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : Result::NotFound;
}

Store::SignInFailures Store::signInFailures(const QString& emailKey)
{
    SignInFailures f;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT failures, locked_until FROM sign_in_failures "
                             "WHERE email_key = ?"));
    q.addBindValue(emailKey);
    if (exec(q) && q.next()) {
        f.count = q.value(0).toInt();
        f.lockedUntilMs = q.value(1).toLongLong();
    }
    return f;
}

bool Store::setSignInFailures(const QString& emailKey, const SignInFailures& failures)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (failures.count == 0 && failures.lockedUntilMs == 0) {
        q.prepare(QStringLiteral("DELETE FROM sign_in_failures WHERE email_key = ?"));
        q.addBindValue(emailKey);
    } else {
        q.prepare(QStringLiteral("INSERT OR REPLACE INTO sign_in_failures (email_key, failures, "
                                 "locked_until) VALUES (?, ?, ?)"));
        q.addBindValue(emailKey);
        q.addBindValue(failures.count);
        q.addBindValue(failures.lockedUntilMs);
    }
    return exec(q);
}

bool Store::addToken(const QByteArray& digest, qint64 userId)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("INSERT INTO tokens (digest, user_id, created_at) VALUES (?, ?, ?)"));
    q.addBindValue(digest);
    q.addBindValue(userId);
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    return exec(q);
}

qint64 Store::userForToken(const QByteArray& digest)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT user_id FROM tokens WHERE digest = ?"));
    q.addBindValue(digest);
    if (!exec(q) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

Store::Result Store::insertNote(qint64 userId, Note* note)
{
    note->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note->createdMs = note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("INSERT INTO notes (id, user_id, title, body, checklist, labels, "
                             "color, pinned, archived, created_at, updated_at, revision) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, %1)")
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
    return exec(q) ? Result::Ok : Result::Failed;
}

Store::Result Store::note(qint64 userId, const QString& id, Note* note)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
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

Store::Result Store::updateNote(qint64 userId, Note* note)
{
    note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE notes SET title = ?, body = ?, checklist = ?, labels = ?, "
                             "color = ?, pinned = ?, archived = ?, updated_at = ?, revision = %1 "
                             "WHERE id = ? AND user_id = ?")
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
    if (!exec(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : Result::NotFound;
}

Store::Result Store::deleteNote(qint64 userId, const QString& id)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("DELETE FROM notes WHERE id = ? AND user_id = ?"));
    q.addBindValue(id);
    q.addBindValue(userId);
    if (!exec(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : Result::NotFound;
}

bool Store::notes(qint64 userId, bool archived, QList<Note>* out)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM notes WHERE user_id = ? AND archived = ? "
                             "ORDER BY pinned DESC, revision DESC")
                  .arg(QLatin1String(kNoteColumns)));
    q.addBindValue(userId);
    q.addBindValue(archived ? 1 : 0);
    if (!exec(q))
        return false;
    out->clear();
    while (q.next())
        out->append(noteFromQuery(q));
    return true;
}
