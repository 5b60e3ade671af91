// What each account's notes take and the bounds on it.

#include "store/store.h"

#include <QVariant>

namespace {

// The account bounds that the usage triggers raise.
const char kNoteCountLimit[] = "larkpad: note count limit";
const char kNoteBytesLimit[] = "larkpad: note storage limit";

} // namespace

Store::Limit Store::limitOf(const SqlError& error)
{
    if (error.message.contains(QLatin1String(kNoteCountLimit)))
        return Store::Limit::Notes;
    if (error.message.contains(QLatin1String(kNoteBytesLimit)))
        return Store::Limit::Bytes;
    return Store::Limit::None;
}

// What each account's notes take, kept by triggers on every write to the notes, which also
// refuse a write that takes an account past its bounds: every writer, the service or a
// command in any process, is held to them, and the check is part of the write. The usage row
// of an account is locked by the write that changes it, so writes of one account pass the
// check one after the other. The bounds are written into the triggers; changing them takes a
// new schema version.
bool Store::createUsage()
{
    const auto stored = [this](const char* row) {
        QStringList parts;
        for (const char* column : {"title", "body", "checklist", "labels", "color"})
            parts.append(m_dialect.storedLength(QString::fromLatin1(row) + QLatin1Char('.') +
                                                QLatin1String(column)));
        return QLatin1Char('(') + parts.join(QLatin1String(" + ")) + QLatin1Char(')');
    };
    const QString count = QString::number(kMaxNotesPerAccount);
    const QString bytes = QString::number(kMaxBytesPerAccount);
    const QString countLimit = QLatin1String(kNoteCountLimit);
    const QString bytesLimit = QLatin1String(kNoteBytesLimit);
    QStringList statements = {
        QStringLiteral("CREATE TABLE account_usage ("
                       " user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,"
                       " notes BIGINT NOT NULL,"
                       " bytes BIGINT NOT NULL)"),
        QStringLiteral("INSERT INTO account_usage (user_id, notes, bytes) SELECT user_id, "
                       "COUNT(*), SUM(%1) FROM notes GROUP BY user_id")
            .arg(stored("notes")),
    };
    if (m_dialect.isPostgres()) {
        // A note that does not grow is let through even over the bound.
        statements.append(
            QStringLiteral(
                "CREATE FUNCTION notes_usage() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "DECLARE used account_usage%ROWTYPE; BEGIN "
                "IF TG_OP = 'INSERT' THEN "
                "INSERT INTO account_usage (user_id, notes, bytes) VALUES (NEW.user_id, 0, 0) "
                "ON CONFLICT (user_id) DO NOTHING; "
                "UPDATE account_usage SET notes = notes + 1, bytes = bytes + %1 "
                "WHERE user_id = NEW.user_id RETURNING * INTO used; "
                "IF used.notes > %3 THEN RAISE EXCEPTION '%5'; END IF; "
                "IF used.bytes > %4 THEN RAISE EXCEPTION '%6'; END IF; RETURN NEW; "
                "ELSIF TG_OP = 'UPDATE' THEN "
                "UPDATE account_usage SET bytes = bytes - %2 + %1 "
                "WHERE user_id = NEW.user_id RETURNING * INTO used; "
                "IF used.bytes > %4 AND %1 > %2 THEN RAISE EXCEPTION '%6'; END IF; RETURN NEW; "
                "END IF; "
                "UPDATE account_usage SET notes = notes - 1, bytes = bytes - %2 "
                "WHERE user_id = OLD.user_id; RETURN OLD; END $$")
                .arg(stored("NEW"), stored("OLD"), count, bytes, countLimit, bytesLimit));
        statements.append(
            QStringLiteral("CREATE TRIGGER notes_usage AFTER INSERT OR UPDATE OR DELETE ON notes "
                           "FOR EACH ROW EXECUTE FUNCTION notes_usage()"));
    } else {
        statements += {
            QStringLiteral(
                "CREATE TRIGGER notes_usage_insert AFTER INSERT ON notes BEGIN "
                "INSERT OR IGNORE INTO account_usage (user_id, notes, bytes) "
                "VALUES (NEW.user_id, 0, 0); "
                "UPDATE account_usage SET notes = notes + 1, bytes = bytes + %1 "
                "WHERE user_id = NEW.user_id; "
                "SELECT RAISE(ABORT, '%2') FROM account_usage WHERE user_id = NEW.user_id "
                "AND notes > %3; "
                "SELECT RAISE(ABORT, '%4') FROM account_usage WHERE user_id = NEW.user_id "
                "AND bytes > %5; END")
                .arg(stored("NEW"), countLimit, count, bytesLimit, bytes),
            // A note that does not grow is let through even over the bound.
            QStringLiteral("CREATE TRIGGER notes_usage_update AFTER UPDATE ON notes BEGIN "
                           "UPDATE account_usage SET bytes = bytes - %2 + %1 "
                           "WHERE user_id = NEW.user_id; "
                           "SELECT RAISE(ABORT, '%3') FROM account_usage WHERE user_id = "
                           "NEW.user_id AND bytes > %4 AND %1 > %2; END")
                .arg(stored("NEW"), stored("OLD"), bytesLimit, bytes),
            QStringLiteral("CREATE TRIGGER notes_usage_delete AFTER DELETE ON notes BEGIN "
                           "UPDATE account_usage SET notes = notes - 1, bytes = bytes - %1 "
                           "WHERE user_id = OLD.user_id; END")
                .arg(stored("OLD")),
        };
    }
    return runStatements(statements, 3);
}

bool Store::usage(qint64 userId, Usage* usage)
{
    SqlQuery q(m_db.get());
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
