// The change sequence: which notes of an account changed after a position, kept by triggers
// on every write to the notes, whoever writes (the service or a command, in any process).

#include "store/store.h"

#include <QJsonDocument>
#include <QUuid>
#include <QVariant>

namespace {

// The database's clock in milliseconds, as SQL: tombstones are pruned by it, so that no
// process's clock decides what another process still needs.
const char kSqliteNowMs[] = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

QJsonArray jsonArrayOf(const QString& text)
{
    if (text == QLatin1String("[]"))
        return {};
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

} // namespace

// One row per note: its last change's position, and whether that change deleted it, so the
// table holds the notes and the tombstones of the last 30 days, never every write. On
// PostgreSQL an account's writes take their positions one after another, each after the one
// before it has committed (the account row is locked first, in the mode that lets keys be
// referenced meanwhile), so that an account's position
// read in a snapshot is one below which nothing of the account is still to commit.
bool Store::createChanges()
{
    const QByteArray id = QUuid::createUuid().toRfc4122().toHex();
    QStringList statements = {
        QStringLiteral("CREATE TABLE note_changes ("
                       " note_id TEXT PRIMARY KEY,"
                       " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                       " position BIGINT NOT NULL,"
                       " deleted INTEGER NOT NULL,"
                       " changed_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX note_changes_by_account ON note_changes(user_id, position)"),
        QStringLiteral("CREATE INDEX note_changes_by_position ON note_changes(position)"),
        QStringLiteral("CREATE TABLE change_sequence (id TEXT NOT NULL, position BIGINT NOT NULL)"),
        QStringLiteral("INSERT INTO change_sequence (id, position) VALUES ('%1', 0)")
            .arg(QString::fromLatin1(id)),
        QStringLiteral("ALTER TABLE users ADD COLUMN changes_pruned_to BIGINT NOT NULL DEFAULT 0"),
    };
    if (m_dialect.isPostgres()) {
        statements += {
            QStringLiteral("CREATE SEQUENCE note_change_position"),
            // The payload is the account and nothing else: the sequence stays the truth.
            QStringLiteral(
                "CREATE FUNCTION notes_changes() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "DECLARE owner BIGINT; note TEXT; gone INTEGER := 0; pos BIGINT; BEGIN "
                "IF TG_OP = 'DELETE' THEN owner := OLD.user_id; note := OLD.id; gone := 1; "
                "ELSE owner := NEW.user_id; note := NEW.id; END IF; "
                "PERFORM 1 FROM users WHERE id = owner FOR NO KEY UPDATE; "
                "IF NOT FOUND THEN RETURN NULL; END IF; "
                "pos := nextval('note_change_position'); "
                "INSERT INTO note_changes (note_id, user_id, position, deleted, changed_at) "
                "VALUES (note, owner, pos, gone, "
                "(extract(epoch FROM clock_timestamp()) * 1000)::bigint) "
                "ON CONFLICT (note_id) DO UPDATE SET user_id = excluded.user_id, "
                "position = excluded.position, deleted = excluded.deleted, "
                "changed_at = excluded.changed_at; "
                "PERFORM pg_notify('larkpad_note_changes', owner::text); "
                "RETURN NULL; END $$"),
            QStringLiteral("CREATE TRIGGER notes_changes AFTER INSERT OR UPDATE OR DELETE ON notes "
                           "FOR EACH ROW EXECUTE FUNCTION notes_changes()"),
        };
    } else {
        // SQLite has one writer: the counter row is taken in write order.
        const auto trigger = [](const char* name, const char* event, const char* row,
                                int deleted) {
            return QStringLiteral("CREATE TRIGGER %1 AFTER %2 ON notes BEGIN "
                                  "UPDATE change_sequence SET position = position + 1; "
                                  "INSERT OR REPLACE INTO note_changes (note_id, user_id, "
                                  "position, deleted, changed_at) SELECT %3.id, %3.user_id, "
                                  "position, %4, %5 FROM change_sequence; END")
                .arg(QLatin1String(name), QLatin1String(event), QLatin1String(row))
                .arg(deleted)
                .arg(QLatin1String(kSqliteNowMs));
        };
        statements += {trigger("notes_changes_insert", "INSERT", "NEW", 0),
                       trigger("notes_changes_update", "UPDATE", "NEW", 0),
                       trigger("notes_changes_delete", "DELETE", "OLD", 1)};
    }
    return runStep(statements, 7);
}

bool Store::changeSequenceId(QByteArray* id)
{
    SqlQuery q(m_db.get());
    q.prepare(QStringLiteral("SELECT id FROM change_sequence"));
    if (!exec(q))
        return false;
    if (!q.next()) {
        m_lastError = QStringLiteral("the change sequence has no name");
        return false;
    }
    *id = q.value(0).toString().toLatin1();
    return true;
}

bool Store::newestChange(qint64* position)
{
    SqlQuery q(m_db.get());
    q.prepare(m_dialect.isPostgres()
                  ? QStringLiteral("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
                                   "FROM note_change_position")
                  : QStringLiteral("SELECT position FROM change_sequence"));
    if (!exec(q))
        return false;
    *position = q.next() ? q.value(0).toLongLong() : 0;
    return true;
}

bool Store::changeState(qint64 userId, ChangeState* state)
{
    SqlQuery q(m_db.get());
    // One statement, one snapshot: the account's newest committed change and its pruned mark.
    q.prepare(QStringLiteral("SELECT changes_pruned_to, (SELECT MAX(position) FROM note_changes "
                             "WHERE user_id = users.id) FROM users WHERE id = ?"));
    q.addBindValue(userId);
    if (!exec(q))
        return false;
    *state = {};
    if (q.next()) {
        state->prunedTo = q.value(0).toLongLong();
        state->current = qMax(state->prunedTo, q.value(1).toLongLong());
    }
    q.finish();
    // Read after the account's: never older than what the account's state names.
    return newestChange(&state->newest);
}

bool Store::changesPrunedTo(qint64 userId, qint64* position)
{
    SqlQuery q(m_db.get());
    q.prepare(QStringLiteral("SELECT changes_pruned_to FROM users WHERE id = ?"));
    q.addBindValue(userId);
    if (!exec(q))
        return false;
    *position = q.next() ? q.value(0).toLongLong() : 0;
    return true;
}

bool Store::changesAfter(qint64 userId, qint64 position, int limit, QList<Change>* changes)
{
    SqlQuery q(m_db.get());
    q.prepare(QStringLiteral(
        "SELECT c.note_id, c.position, c.deleted, n.id, n.title, n.body, n.checklist, n.labels, "
        "n.color, n.pinned, n.archived, n.created_at, n.updated_at, n.rev FROM note_changes c "
        "LEFT JOIN notes n ON n.id = c.note_id AND n.user_id = c.user_id "
        "WHERE c.user_id = ? AND c.position > ? ORDER BY c.position LIMIT ?"));
    q.addBindValue(userId);
    q.addBindValue(position);
    q.addBindValue(limit);
    if (!exec(q))
        return false;
    changes->clear();
    while (q.next()) {
        Change c;
        c.noteId = q.value(0).toString();
        c.position = q.value(1).toLongLong();
        c.deleted = q.value(2).toInt() != 0 || q.value(3).isNull();
        if (!c.deleted) {
            Note& n = c.note;
            n.id = q.value(3).toString();
            n.title = q.value(4).toString();
            n.body = q.value(5).toString();
            n.checklist = jsonArrayOf(q.value(6).toString());
            for (const QJsonValue& label : jsonArrayOf(q.value(7).toString()))
                n.labels.append(label.toString());
            n.color = q.value(8).toString();
            n.pinned = q.value(9).toBool();
            n.archived = q.value(10).toBool();
            n.createdMs = q.value(11).toLongLong();
            n.updatedMs = q.value(12).toLongLong();
            n.rev = q.value(13).toLongLong();
        }
        changes->append(c);
    }
    return true;
}

bool Store::accountsChangedAfter(qint64 position, QList<qint64>* accounts)
{
    SqlQuery q(m_db.get());
    q.prepare(QStringLiteral("SELECT DISTINCT user_id FROM note_changes WHERE position > ?"));
    q.addBindValue(position);
    if (!exec(q))
        return false;
    accounts->clear();
    while (q.next())
        accounts->append(q.value(0).toLongLong());
    return true;
}

bool Store::pruneTombstones(qint64 cutoffMs, int* pruned)
{
    if (!transaction(true))
        return false;
    SqlQuery q(m_db.get());
    // A deleted note's row never changes again (its id is never given anew), so the two
    // statements see the same tombstones.
    const QString top = QStringLiteral("(SELECT MAX(position) FROM note_changes WHERE user_id = "
                                       "users.id AND deleted = 1 AND changed_at < :cutoff)");
    q.prepare(QStringLiteral("UPDATE users SET changes_pruned_to = CASE WHEN changes_pruned_to > "
                             "%1 THEN changes_pruned_to ELSE %1 END WHERE id IN (SELECT user_id "
                             "FROM note_changes WHERE deleted = 1 AND changed_at < :cutoff)")
                  .arg(top));
    q.bindValue(QStringLiteral(":cutoff"), cutoffMs);
    if (!exec(q)) {
        rollback();
        return false;
    }
    q.prepare(QStringLiteral("DELETE FROM note_changes WHERE deleted = 1 AND changed_at < ?"));
    q.addBindValue(cutoffMs);
    if (!exec(q)) {
        rollback();
        return false;
    }
    if (pruned)
        *pruned = q.numRowsAffected();
    return commit();
}
