// A new note's creation made at most once per Idempotency-Key: a POST sent again after its
// answer was lost gets the note the first one made.

#include "store/store.h"

#include <QDateTime>
#include <QVariant>

// The keys of each account and the note each one made. The key's row is written in the same
// transaction as its note, and first: of two requests with one key, through any process, the
// second waits on the key's unique row until the first ends, then finds it (or, when the
// first failed, writes it itself).
QStringList Store::requestKeyStatements() const
{
    return {
        m_dialect.ddl("CREATE TABLE request_keys ("
                      " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
                      " request_key TEXT NOT NULL,"
                      " note_id TEXT NOT NULL,"
                      " created_at BIGINT NOT NULL,"
                      " PRIMARY KEY (user_id, request_key))"),
        QStringLiteral("CREATE INDEX request_keys_by_time ON request_keys(created_at)"),
    };
}

Store::Result Store::insertNoteOnce(qint64 userId, const QString& key, Note* note, bool* repeated)
{
    *repeated = false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Note wanted = *note;
    if (!transaction(true))
        return Result::Failed;
    const auto failed = [this] {
        rollback();
        return Result::Failed;
    };
    SqlQuery q(m_db.get());
    // A key past its time is taken over as if it were new.
    const QString id = newNoteId();
    q.prepare(QStringLiteral("INSERT INTO request_keys AS k (user_id, request_key, note_id, "
                             "created_at) VALUES (?, ?, ?, ?) ON CONFLICT (user_id, request_key) "
                             "DO UPDATE SET note_id = excluded.note_id, created_at = "
                             "excluded.created_at WHERE k.created_at < ? RETURNING note_id"));
    q.addBindValue(userId);
    q.addBindValue(key);
    q.addBindValue(id);
    q.addBindValue(now);
    q.addBindValue(now - kRequestKeyMs);
    if (!exec(q))
        return failed();
    if (q.next()) {
        q.finish();
        note->id = id;
        if (insertNoteAs(userId, note) != Result::Ok)
            return failed();
        if (!commit())
            return Result::Failed;
        pruneRequestKeys(now);
        return Result::Ok;
    }
    q.finish();
    *repeated = true;
    q.prepare(QStringLiteral("SELECT note_id FROM request_keys WHERE user_id = ? AND "
                             "request_key = ?"));
    q.addBindValue(userId);
    q.addBindValue(key);
    if (!exec(q) || !q.next())
        return failed();
    const QString made = q.value(0).toString();
    q.finish();
    const Result found = this->note(userId, made, note);
    rollback(); // nothing was written
    if (found != Result::Ok)
        *note = wanted;
    return found;
}

// Keys are kept for their time only; a keyed create clears those past it, of every account.
void Store::pruneRequestKeys(qint64 now)
{
    SqlQuery q(m_db.get());
    q.prepare(QStringLiteral("DELETE FROM request_keys WHERE created_at < ?"));
    q.addBindValue(now - kRequestKeyMs);
    exec(q); // a key left behind is taken over when it comes again, or removed next time
}
