// The local store's outbox: the changes waiting for the service, folded per note, and what
// a confirmation does to them.
#include "notes/localstore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>

namespace {

// Gives the note's "rev" only when it is a JSON number that converts to a whole integer; a
// missing, textual or fractional rev gives -1.
qint64 revOf(const QJsonObject& note)
{
    const QJsonValue rev = note.value(QStringLiteral("rev"));
    return rev.isDouble() ? rev.toInteger(-1) : -1;
}

bool archivedOf(const QJsonObject& note)
{
    return note.value(QStringLiteral("archived")).toBool();
}

QString idOf(const QJsonObject& note)
{
    return note.value(QStringLiteral("id")).toString();
}

// Update falls out of the switch to the shared return, so it is stored as "update".
const char* kindName(LocalStore::ChangeKind kind)
{
    switch (kind) {
    case LocalStore::ChangeKind::Create:
        return "create";
    case LocalStore::ChangeKind::Delete:
        return "delete";
    case LocalStore::ChangeKind::Update:
        break;
    }
    return "update";
}

// Any stored name other than "create" or "delete", including an empty one, reads back as Update.
LocalStore::ChangeKind kindOf(const QString& name)
{
    if (name == QLatin1String("create"))
        return LocalStore::ChangeKind::Create;
    if (name == QLatin1String("delete"))
        return LocalStore::ChangeKind::Delete;
    return LocalStore::ChangeKind::Update;
}

} // namespace

// Reads this account's waiting changes in seq order, or only the row with seq onlySeq when that is
// nonzero. *ok turns true only after every row was read and opened. A failed query returns an
// empty list, and a row whose seal will not open discards the rows read so far.
QList<LocalStore::Change> LocalStore::readOutbox(bool* ok, qint64 onlySeq) const
{
    QList<Change> changes;
    *ok = false;
    QSqlQuery query(QSqlDatabase::database(connection, false));
    // The seq filter is added only for a nonzero onlySeq, so the bind values stay in step: the
    // account first, then the seq.
    query.prepare(QStringLiteral("SELECT seq, version, note_id, kind, base_rev, idempotency_key, "
                                 "sealed FROM outbox WHERE account = ?%1 ORDER BY seq")
                      .arg(onlySeq ? QStringLiteral(" AND seq = ?") : QString()));
    query.addBindValue(accountKey);
    if (onlySeq)
        query.addBindValue(onlySeq);
    if (!query.exec())
        return changes;
    while (query.next()) {
        Change change;
        change.seq = query.value(0).toLongLong();
        change.version = query.value(1).toInt();
        change.noteId = query.value(2).toString();
        change.kind = kindOf(query.value(3).toString());
        change.baseRev = query.value(4).toLongLong();
        change.idempotencyKey = query.value(5).toString();
        // The label has to match the one writeChange sealed with, built from the same seq and note
        // id, so a sealed blob read under another row or note id does not open.
        const std::optional<QJsonObject> sealed =
            openFor("change", QString::number(change.seq) + u'/' + change.noteId,
                    query.value(6).toByteArray());
        if (!sealed)
            return {};
        change.note = sealed->value(QStringLiteral("note")).toObject();
        change.base = sealed->value(QStringLiteral("base")).toObject();
        change.sent = sealed->value(QStringLiteral("sent")).toObject();
        changes.append(change);
    }
    *ok = true;
    return changes;
}

// The ok flag is dropped here, so to addChange, current and view a failed read looks like an empty
// outbox.
QList<LocalStore::Change> LocalStore::outbox() const
{
    bool ok = false;
    return readOutbox(&ok);
}

// For an insert, the row goes in first with an empty blob to get its seq from lastInsertId; the
// UPDATE shared with existing rows then fills every column and a seal labelled with that seq.
// Success needs exactly one row updated, so a seq that is gone or belongs to another account
// fails. Callers run it inside inTransaction.
bool LocalStore::writeChange(Change& change, bool insert)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery query(db);
    qint64 seq = change.seq;
    if (insert) {
        // The row first, for its number, which the seal binds.
        query.prepare(QStringLiteral("INSERT INTO outbox (account, note_id, kind, version, "
                                     "base_rev, idempotency_key, sealed) VALUES (?, ?, ?, ?, ?, ?, "
                                     "x'')"));
        query.addBindValue(accountKey);
        query.addBindValue(change.noteId);
        query.addBindValue(QString::fromLatin1(kindName(change.kind)));
        query.addBindValue(change.version);
        query.addBindValue(change.baseRev);
        // A null key is stored as an empty string, so readOutbox gives it back as an empty string.
        query.addBindValue(change.idempotencyKey.isNull() ? QStringLiteral("") : change.idempotencyKey);
        if (!query.exec())
            return false;
        seq = query.lastInsertId().toLongLong();
        change.seq = seq;
    }
    QJsonObject sealed{{QStringLiteral("note"), change.note}, {QStringLiteral("base"), change.base}};
    // "sent" is stored only when set, so a change not yet sent reads back with an empty sent
    // object.
    if (!change.sent.isEmpty())
        sealed.insert(QStringLiteral("sent"), change.sent);
    query.prepare(QStringLiteral("UPDATE outbox SET note_id = ?, kind = ?, version = ?, "
                                 "base_rev = ?, idempotency_key = ?, sealed = ? WHERE seq = ? AND "
                                 "account = ?"));
    query.addBindValue(change.noteId);
    query.addBindValue(QString::fromLatin1(kindName(change.kind)));
    query.addBindValue(change.version);
    query.addBindValue(change.baseRev);
    query.addBindValue(change.idempotencyKey.isNull() ? QStringLiteral("") : change.idempotencyKey);
    query.addBindValue(sealFor("change", QString::number(seq) + u'/' + change.noteId, sealed));
    query.addBindValue(seq);
    query.addBindValue(accountKey);
    return query.exec() && query.numRowsAffected() == 1;
}

namespace {

bool deleteChange(const QString& connection, const QString& accountKey, qint64 seq)
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("DELETE FROM outbox WHERE seq = ? AND account = ?"));
    query.addBindValue(seq);
    query.addBindValue(accountKey);
    return query.exec();
}

} // namespace

// Keeps one waiting change per note: a later edit is folded into the first change found for that
// note, and its version is raised so that confirm, rebase and markSent, holding the older copy,
// can tell. A returned seq of 0 means the change was dropped rather than stored.
std::optional<LocalStore::Change> LocalStore::addChange(ChangeKind kind, const QString& noteId,
                                                        const QJsonObject& note,
                                                        const QJsonObject* made)
{
    const QList<Change> waiting = outbox();
    const auto found = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&noteId](const Change& c) { return c.noteId == noteId; });
    Change change;
    bool insert = true;
    if (found != waiting.cend()) {
        change = *found;
        insert = false;
        ++change.version;
        // An unsent creation followed by a deletion is removed outright. A creation followed by an
        // update stays a creation carrying the new content; every other pair takes the new kind.
        if (change.kind == ChangeKind::Create && kind == ChangeKind::Delete &&
            change.sent.isEmpty()) {
            // Never sent: nothing is to reach the service.
            if (!inTransaction([&] { return deleteChange(connection, accountKey, change.seq); }))
                return std::nullopt;
            // seq 0 tells the caller that no row remains for this change.
            change.seq = 0;
            return change;
        }
        // A creation sent without an answer becomes the deletion of what it may have made; it
        // keeps its key, which finds that note.
        if (change.kind != ChangeKind::Create || kind == ChangeKind::Delete)
            change.kind = kind;
    } else {
        change.kind = kind;
        change.noteId = noteId;
        if (kind == ChangeKind::Create) {
            // The key stays with the change through later folds; confirm clears it only when it
            // turns the change into an update.
            change.idempotencyKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        } else if (made && !made->isEmpty()) {
            change.base = *made;
            change.baseRev = revOf(*made);
        } else if (const std::optional<QJsonObject> confirmed = base(noteId)) {
            change.base = *confirmed;
            change.baseRev = revOf(*confirmed);
        }
    }
    // A deletion carries no content; view and current check the kind before they show a change.
    change.note = kind == ChangeKind::Delete ? QJsonObject() : note;
    if (!inTransaction([&] { return writeChange(change, insert); }))
        return std::nullopt;
    return change;
}

// Counts notes, not changes; a failed query also gives 0.
int LocalStore::waitingNotes() const
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(
        QStringLiteral("SELECT COUNT(DISTINCT note_id) FROM outbox WHERE account = ?"));
    query.addBindValue(accountKey);
    return query.exec() && query.next() ? query.value(0).toInt() : 0;
}

bool LocalStore::isWaiting(const QString& noteId) const
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("SELECT 1 FROM outbox WHERE account = ? AND note_id = ?"));
    query.addBindValue(accountKey);
    query.addBindValue(noteId);
    return query.exec() && query.next();
}

// The waiting content with the change's note id and, when the base has one, the base's rev;
// without a base rev, the rev of the content stays.
QJsonObject LocalStore::shownNote(const Change& change)
{
    QJsonObject note = change.note;
    note.insert(QStringLiteral("id"), change.noteId);
    if (change.base.contains(QStringLiteral("rev")))
        note.insert(QStringLiteral("rev"), change.base.value(QStringLiteral("rev")));
    return note;
}

QSet<QString> LocalStore::waitingIds() const
{
    QSet<QString> ids;
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("SELECT DISTINCT note_id FROM outbox WHERE account = ?"));
    query.addBindValue(accountKey);
    if (query.exec())
        while (query.next())
            ids.insert(query.value(0).toString());
    return ids;
}

// The first waiting change for the id decides: a deletion hides the note, anything else shows its
// waiting content; with none, the confirmed note.
std::optional<QJsonObject> LocalStore::current(const QString& id) const
{
    for (const Change& change : outbox()) {
        if (change.noteId != id)
            continue;
        if (change.kind == ChangeKind::Delete)
            return std::nullopt;
        return shownNote(change);
    }
    return base(id);
}

// Applies the service's answer to one sent change, all in one transaction. The outbox row is
// handled one of three ways: it is gone, it is still the version sent (removed), or it was changed
// meanwhile (kept against the new base). Then the confirmed row is dropped or written. The
// in-memory rows and madeAs follow only after a commit.
bool LocalStore::confirm(const Change& change, const QJsonObject& confirmed)
{
    // That change alone: reading the whole outbox for each would cost a long outbox dearly.
    bool read = false;
    // Only this seq is read; a row that is not found here is taken as dropped meanwhile.
    const QList<Change> waiting = readOutbox(&read, change.seq);
    const auto found = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&change](const Change& c) { return c.seq == change.seq; });
    // An empty answer keeps the local id.
    const QString confirmedId = confirmed.isEmpty() ? change.noteId : idOf(confirmed);
    bool removed = false;
    std::optional<Row> written;
    const bool done = inTransaction([&] {
        if (found == waiting.cend()) {
            // Deleted here while its creation was on its way: the note now exists there. Not
            // when another answer to the same key confirmed it already (the engine sent it
            // while the first attempt waited): that note is the one made here.
            if (change.kind == ChangeKind::Create && !confirmed.isEmpty() &&
                !rows.contains(confirmedId)) {
                // The deletion's base is the service's note, so it goes out against that note's
                // rev.
                Change removal;
                removal.kind = ChangeKind::Delete;
                removal.noteId = confirmedId;
                removal.base = confirmed;
                removal.baseRev = revOf(confirmed);
                if (!writeChange(removal, true))
                    return false;
            }
        } else if (found->version == change.version) {
            // Nothing changed since sending: the row is done.
            if (!deleteChange(connection, accountKey, change.seq))
                return false;
        } else {
            // Newer edits stay queued against the confirmed note. A creation becomes an update and
            // loses its key, because the note now exists. The sent content is cleared, since these
            // edits have not gone out yet.
            Change later = *found;
            if (later.kind == ChangeKind::Create) {
                later.kind = ChangeKind::Update;
                later.idempotencyKey.clear();
            }
            later.sent = QJsonObject();
            later.noteId = confirmedId;
            later.base = confirmed;
            later.baseRev = revOf(confirmed);
            if (!writeChange(later, false))
                return false;
        }
        QSqlQuery query(QSqlDatabase::database(connection, false));
        // A deletion or an empty answer drops the row under the local id; removed makes the
        // in-memory rows follow after the commit.
        if (change.kind == ChangeKind::Delete || confirmed.isEmpty()) {
            query.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
            query.addBindValue(accountKey);
            query.addBindValue(change.noteId);
            removed = true;
            return query.exec();
        }
        // A note that stays in the same list keeps its place; otherwise firstPlace puts it above
        // every other note of its list.
        Row row{confirmed, archivedOf(confirmed), 0};
        const auto it = rows.constFind(confirmedId);
        row.position = it != rows.constEnd() && it->archived == row.archived
                           ? it->position
                           : firstPlace(row.archived);
        written = row;
        if (!writeRow(confirmedId, row))
            return false;
        // A draft of the note created meanwhile names it by the service's id from now on.
        if (confirmedId != change.noteId) {
            // The draft is renamed in the same transaction as the row, so the two never disagree
            // after a crash.
            std::optional<Draft> editing = draft(DraftKind::Editor);
            if (editing && editing->noteId == change.noteId) {
                editing->noteId = confirmedId;
                if (idOf(editing->opened) == change.noteId)
                    editing->opened.insert(QStringLiteral("id"), confirmedId);
                return writeDraft(DraftKind::Editor, *editing);
            }
        }
        return true;
    });
    // Memory changes only after a commit, so a failed transaction leaves rows and madeAs as they
    // were.
    if (done) {
        if (removed)
            rows.remove(change.noteId);
        if (written)
            rows.insert(confirmedId, *written);
        if (!confirmedId.isEmpty() && confirmedId != change.noteId) {
            // Entries that pointed at the local id are redirected, so chains resolve in one step:
            // with x→L already there, confirming L as S gives x→S and L→S.
            for (QString& later : madeAs)
                if (later == change.noteId)
                    later = confirmedId;
            madeAs.insert(change.noteId, confirmedId);
        }
    }
    return done;
}

// Succeeds only while the stored row is still the version that was sent. An empty note keeps the
// waiting content and replaces only the base.
bool LocalStore::rebase(const Change& change, const QJsonObject& newBase, const QJsonObject& note)
{
    // That change alone: reading the whole outbox for each would cost a long outbox dearly.
    bool read = false;
    const QList<Change> waiting = readOutbox(&read, change.seq);
    const auto found = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&change](const Change& c) { return c.seq == change.seq; });
    // A change made meanwhile was derived from the old base: it is merged on its next attempt.
    if (found == waiting.cend() || found->version != change.version)
        return false;
    Change rebased = *found;
    rebased.base = newBase;
    rebased.baseRev = revOf(newBase);
    if (!note.isEmpty())
        rebased.note = note;
    return inTransaction([&] { return writeChange(rebased, false); });
}

// Removes the row by seq whatever its version.
bool LocalStore::dropChange(const Change& change)
{
    return inTransaction([&] { return deleteChange(connection, accountKey, change.seq); });
}


// The recorded content makes a later deletion of a creation go to the service instead of dropping
// it (addChange checks sent). Equal content returns true without a write; a row that is gone
// returns false.
bool LocalStore::markSent(const Change& change, const QJsonObject& content)
{
    // That change alone: reading the whole outbox for each would cost a long outbox dearly.
    bool read = false;
    const QList<Change> waiting = readOutbox(&read, change.seq);
    const auto found = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&change](const Change& c) { return c.seq == change.seq; });
    if (found == waiting.cend())
        return false;
    if (found->sent == content)
        return true;
    Change marked = *found;
    marked.sent = content;
    return inTransaction([&] { return writeChange(marked, false); });
}
