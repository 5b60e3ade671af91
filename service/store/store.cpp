// The store: accounts, tokens, sign-in failures and notes, on SQLite or PostgreSQL.
#include "store/store.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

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
    "id, title, body, checklist, labels, color, pinned, archived, created_at, updated_at, rev";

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

// Whether a note could have this id: the service makes them, and never with a NUL (which a
// PostgreSQL text could not hold anyway).
bool isNoteId(const QString& id)
{
    return !id.contains(QChar(0));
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

bool Store::fail(const QSqlError& error)
{
    m_lastError = m_dialect.logText(error);
    // While the server cannot be reached, every failure is that.
    m_busy = m_dialect.isBusy(error) || (m_lost && m_dialect.isPostgres());
    // Opened again before the next request: the server may be back by then.
    if (m_dialect.isConnectionLost(error))
        m_lost = true;
    m_limit = limitOf(error);
    return false;
}

bool Store::exec(QSqlQuery& query)
{
    // A statement that could not be prepared (on PostgreSQL a lock or the connection may be
    // what it waited for) fails with its own error, not with what running it anyway would say.
    if (query.lastError().isValid())
        return fail(query.lastError());
    // PostgreSQL's text holds no NUL, and its driver would cut the statement there: the
    // server would then quote the value in its error. Refused here, unsent.
    if (m_dialect.isPostgres()) {
        const QVariantList values = query.boundValues();
        for (const QVariant& value : values) {
            if (value.typeId() == QMetaType::QString && value.toString().contains(QChar(0))) {
                m_lastError = QStringLiteral("a text value holds a NUL character");
                m_busy = false;
                m_limit = Limit::None;
                return false;
            }
        }
    }
    if (query.exec()) {
        m_busy = false;
        m_limit = Limit::None;
        return true;
    }
    return fail(query.lastError());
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
    db.rollback();
    return false;
}

void Store::rollback()
{
    QSqlDatabase::database(m_connection, false).rollback();
}

Store::Result Store::addAccount(const Account& account, const QByteArray& passwordHash, qint64* id)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // One statement, so that two commands adding the same e-mail at once cannot both pass.
    q.prepare(QStringLiteral("INSERT INTO users (email, email_key, name, plan_label, tesselo, "
                             "password_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT (email_key) DO NOTHING RETURNING id"));
    q.addBindValue(account.email.trimmed());
    q.addBindValue(emailKey(account.email));
    q.addBindValue(account.name.isNull() ? QLatin1String("") : account.name);
    q.addBindValue(account.planLabel.isNull() ? QLatin1String("") : account.planLabel);
    q.addBindValue(account.tesselo ? 1 : 0);
    q.addBindValue(QString::fromLatin1(passwordHash));
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!exec(q))
        return Result::Failed;
    if (!q.next())
        return Result::Conflict;
    if (id)
        *id = q.value(0).toLongLong();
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
    // Whoever knew the old password may hold a token: a new password ends those sessions.
    if (!transaction())
        return Result::Failed;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"));
    q.addBindValue(QString::fromLatin1(passwordHash));
    q.addBindValue(userId);
    if (!exec(q)) {
        rollback();
        return Result::Failed;
    }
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
    return exec(q) ? q.numRowsAffected() : -1;
}

bool Store::countSignInAttempt(const QString& emailKey, int maxAttempts, qint64 lockoutMs,
                               qint64* lockedForMs)
{
    Q_ASSERT(maxAttempts > 1);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // "counting" holds when the row counts attempts that are still remembered; a run-out lock
    // or forgotten attempts start the count afresh. The attempt that locks the e-mail sets
    // failures to 0 and is checked; a refused one adds to failures while the lock holds.
    // The stored row's columns are named with the table (f), as PostgreSQL needs. The lock
    // is the earlier of the stored one and a full one from now.
    const QString counting = QStringLiteral("(f.locked_until = 0 AND f.updated_at >= :forget)");
    q.prepare(QStringLiteral(
                  "INSERT INTO sign_in_failures AS f (email_key, failures, locked_until, "
                  "updated_at) VALUES (:key, 1, 0, :now) ON CONFLICT (email_key) DO UPDATE SET "
                  "failures = CASE WHEN f.locked_until > :now THEN f.failures + 1 "
                  "WHEN %1 AND f.failures + 1 >= :max THEN 0 "
                  "WHEN %1 THEN f.failures + 1 ELSE 1 END, "
                  "locked_until = CASE WHEN f.locked_until > :now THEN "
                  "CASE WHEN f.locked_until < :until THEN f.locked_until ELSE :until END "
                  "WHEN %1 AND f.failures + 1 >= :max THEN :until ELSE 0 END, "
                  "updated_at = CASE WHEN f.locked_until > :now THEN f.updated_at ELSE :now END "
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
    // On PostgreSQL the account row is locked until the end, so that a new password waits for
    // the token to be committed, and its revocation of the old tokens then takes this one too.
    q.prepare(QStringLiteral("INSERT INTO tokens (digest, user_id, created_at, last_used) "
                             "SELECT ?, id, ?, ? FROM users WHERE id = ? AND password_hash = ?%1")
                  .arg(m_dialect.lockForShare()));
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
    return exec(q);
}

qint64 Store::userForToken(const QByteArray& digest)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT user_id, last_used FROM tokens WHERE digest = ?"));
    q.addBindValue(digest);
    if (!exec(q) || !q.next())
        return 0;
    const qint64 userId = q.value(0).toLongLong();
    const qint64 lastUsed = q.value(1).toLongLong();
    q.finish();
    if (lastUsed < now - kTokenIdleMs) {
        q.prepare(QStringLiteral("DELETE FROM tokens WHERE digest = ? AND last_used = ?"));
        q.addBindValue(digest);
        q.addBindValue(lastUsed);
        exec(q); // refused either way; a row left behind is removed at its next use
        return 0;
    }
    if (lastUsed < now - kTokenTouchMs) {
        q.prepare(QStringLiteral("UPDATE tokens SET last_used = ? WHERE digest = ?"));
        q.addBindValue(now);
        q.addBindValue(digest);
        exec(q); // a missed record only shortens the token's life by a day
    }
    return userId;
}

bool Store::appendNotesJson(qint64 userId, bool archived, QByteArray* out)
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
    note->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note->createdMs = note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    note->rev = 1;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("INSERT INTO notes (id, user_id, title, body, checklist, labels, "
                             "color, pinned, archived, created_at, updated_at, revision, rev) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, %1, 1)")
                  .arg(m_dialect.nextRevision()));
    q.addBindValue(note->id);
    q.addBindValue(userId);
    q.addBindValue(m_dialect.noteText(note->title));
    q.addBindValue(m_dialect.noteText(note->body));
    q.addBindValue(jsonText(note->checklist));
    q.addBindValue(jsonText(QJsonArray::fromStringList(note->labels)));
    q.addBindValue(m_dialect.noteText(note->color));
    q.addBindValue(note->pinned ? 1 : 0);
    q.addBindValue(note->archived ? 1 : 0);
    q.addBindValue(note->createdMs);
    q.addBindValue(note->updatedMs);
    return exec(q) ? Result::Ok : Result::Failed;
}

Store::Result Store::note(qint64 userId, const QString& id, Note* note)
{
    if (!isNoteId(id))
        return Result::NotFound;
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

Store::Result Store::updateNote(qint64 userId, Note* note, qint64 expectedRev)
{
    if (!isNoteId(note->id))
        return Result::NotFound;
    note->updatedMs = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("UPDATE notes SET title = ?, body = ?, checklist = ?, labels = ?, "
                             "color = ?, pinned = ?, archived = ?, updated_at = ?, revision = %1, "
                             "rev = rev + 1 WHERE id = ? AND user_id = ? AND (? = 0 OR rev = ?)")
                  .arg(m_dialect.nextRevision()));
    q.addBindValue(m_dialect.noteText(note->title));
    q.addBindValue(m_dialect.noteText(note->body));
    q.addBindValue(jsonText(note->checklist));
    q.addBindValue(jsonText(QJsonArray::fromStringList(note->labels)));
    q.addBindValue(m_dialect.noteText(note->color));
    q.addBindValue(note->pinned ? 1 : 0);
    q.addBindValue(note->archived ? 1 : 0);
    q.addBindValue(note->updatedMs);
    q.addBindValue(note->id);
    q.addBindValue(userId);
    q.addBindValue(expectedRev);
    q.addBindValue(expectedRev);
    if (!exec(q))
        return Result::Failed;
    if (q.numRowsAffected() == 0)
        return missingOrChanged(userId, note->id);
    note->rev = expectedRev > 0 ? expectedRev + 1 : note->rev + 1;
    return Result::Ok;
}

Store::Result Store::deleteNote(qint64 userId, const QString& id, qint64 expectedRev)
{
    if (!isNoteId(id))
        return Result::NotFound;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("DELETE FROM notes WHERE id = ? AND user_id = ? AND "
                             "(? = 0 OR rev = ?)"));
    q.addBindValue(id);
    q.addBindValue(userId);
    q.addBindValue(expectedRev);
    q.addBindValue(expectedRev);
    if (!exec(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : missingOrChanged(userId, id);
}

Store::Result Store::missingOrChanged(qint64 userId, const QString& id)
{
    Note current;
    const Result found = note(userId, id, &current);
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
    *state = m_identity + '/' + QByteArray::number(userId) + '/' +
             (archived ? "archived" : "current") + '/' +
             QByteArray::number(q.value(0).toLongLong());
    return true;
}
