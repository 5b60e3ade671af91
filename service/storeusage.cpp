// What each account's notes take and the bounds on it.

#include "store.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The account bounds that the usage triggers raise.
const char kNoteCountLimit[] = "larkpad: note count limit";
const char kNoteBytesLimit[] = "larkpad: note storage limit";

} // namespace

Store::Limit Store::limitOf(const QSqlError& error)
{
    if (error.databaseText().contains(QLatin1String(kNoteCountLimit)))
        return Store::Limit::Notes;
    if (error.databaseText().contains(QLatin1String(kNoteBytesLimit)))
        return Store::Limit::Bytes;
    return Store::Limit::None;
}

// What each account's notes take, kept by triggers on every write to the notes, which also
// refuse a write that takes an account past its bounds: every writer, the service or a
// command, is held to them, and the check is part of the write. The bounds are written into
// the triggers; changing them takes a new schema version.
bool Store::createUsage()
{
    const auto stored = [](const char* row) {
        return QByteArray("(length(CAST(R.title AS BLOB)) + length(CAST(R.body AS BLOB)) + "
                          "length(CAST(R.checklist AS BLOB)) + length(CAST(R.labels AS BLOB)) + "
                          "length(CAST(R.color AS BLOB)))")
            .replace("R.", QByteArray(row) + '.');
    };
    const QByteArray count = QByteArray::number(kMaxNotesPerAccount);
    const QByteArray bytes = QByteArray::number(kMaxBytesPerAccount);
    const QList<QByteArray> statements = {
        "CREATE TABLE account_usage ("
        " user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,"
        " notes INTEGER NOT NULL,"
        " bytes INTEGER NOT NULL)",
        "INSERT INTO account_usage (user_id, notes, bytes) SELECT user_id, COUNT(*), SUM(" +
            stored("notes") + ") FROM notes GROUP BY user_id",
        "CREATE TRIGGER notes_usage_insert AFTER INSERT ON notes BEGIN "
        "INSERT OR IGNORE INTO account_usage (user_id, notes, bytes) VALUES (NEW.user_id, 0, 0); "
        "UPDATE account_usage SET notes = notes + 1, bytes = bytes + " +
            stored("NEW") +
            " WHERE user_id = NEW.user_id; "
            "SELECT RAISE(ABORT, '" +
            kNoteCountLimit + "') FROM account_usage WHERE user_id = NEW.user_id AND notes > " +
            count + "; SELECT RAISE(ABORT, '" + kNoteBytesLimit +
            "') FROM account_usage WHERE user_id = NEW.user_id AND bytes > " + bytes + "; END",
        // A note that does not grow is let through even over the bound.
        "CREATE TRIGGER notes_usage_update AFTER UPDATE ON notes BEGIN "
        "UPDATE account_usage SET bytes = bytes - " +
            stored("OLD") + " + " + stored("NEW") +
            " WHERE user_id = NEW.user_id; "
            "SELECT RAISE(ABORT, '" +
            kNoteBytesLimit + "') FROM account_usage WHERE user_id = NEW.user_id AND bytes > " +
            bytes + " AND " + stored("NEW") + " > " + stored("OLD") + "; END",
        "CREATE TRIGGER notes_usage_delete AFTER DELETE ON notes BEGIN "
        "UPDATE account_usage SET notes = notes - 1, bytes = bytes - " +
            stored("OLD") + " WHERE user_id = OLD.user_id; END",
    };
    QList<const char*> texts;
    for (const QByteArray& statement : statements)
        texts.append(statement.constData());
    return runStatements(texts, 3);
}

bool Store::usage(qint64 userId, Usage* usage)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT notes, bytes FROM account_usage WHERE user_id = ?"));
    q.addBindValue(userId);
    if (!exec(q))
        return false;
    *usage = {};
    if (q.next()) {
        usage->notes = q.value(0).toLongLong();
        usage->bytes = q.value(1).toLongLong();
    }
    return true;
}
