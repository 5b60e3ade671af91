// The local store's rows: the confirmed notes, the outbox, the drafts and the board's view.
#include "notes/localstore.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>

namespace {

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

LocalStore::ChangeKind kindOf(const QString& name)
{
    if (name == QLatin1String("create"))
        return LocalStore::ChangeKind::Create;
    if (name == QLatin1String("delete"))
        return LocalStore::ChangeKind::Delete;
    return LocalStore::ChangeKind::Update;
}

const char* draftName(LocalStore::DraftKind kind)
{
    return kind == LocalStore::DraftKind::Editor ? "draft-editor" : "draft-composer";
}

// Inserts note into a list in the service's order: pinned first, the newest first in each part.
void insertNewest(QJsonArray& list, const QJsonObject& note)
{
    const bool pinned = note.value(QStringLiteral("pinned")).toBool();
    qsizetype at = 0;
    if (!pinned)
        while (at < list.size() && list.at(at).toObject().value(QStringLiteral("pinned")).toBool())
            ++at;
    list.insert(at, note);
}

// Places for a list in a new order that keep as many notes as possible where they are: the
// longest run of notes whose places already rise stays, the others get places between their
// neighbours. Empty when the places have grown too close, to be numbered afresh.
QList<double> lastingPlaces(const QList<std::optional<double>>& old)
{
    const int n = int(old.size());
    // Longest strictly rising subsequence of the known places (patience sorting).
    QList<int> tails; // index of the last element of the best run of each length
    QList<int> previous(n, -1);
    for (int i = 0; i < n; ++i) {
        if (!old[i])
            continue;
        const auto at = std::lower_bound(tails.begin(), tails.end(), *old[i],
                                         [&old](int t, double v) { return *old[t] < v; });
        const int length = int(at - tails.begin());
        previous[i] = length > 0 ? tails[length - 1] : -1;
        if (at == tails.end())
            tails.append(i);
        else
            *at = i;
    }
    QList<bool> stays(n, false);
    for (int i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = previous[i])
        stays[i] = true;
    QList<double> places(n);
    int i = 0;
    while (i < n) {
        if (stays[i]) {
            places[i] = *old[i];
            ++i;
            continue;
        }
        int end = i;
        while (end < n && !stays[end])
            ++end;
        const int count = end - i;
        const bool hasLow = i > 0;
        const bool hasHigh = end < n;
        const double low = hasLow ? places[i - 1] : (hasHigh ? *old[end] - count - 1 : 0);
        const double high = hasHigh ? *old[end] : low + count + 1;
        const double step = (high - low) / (count + 1);
        if (!(step > 1e-6))
            return {};
        for (int k = 0; k < count; ++k)
            places[i + k] = low + step * (k + 1);
        i = end;
    }
    return places;
}

} // namespace

QJsonArray LocalStore::list(bool archived) const
{
    QList<std::pair<double, QString>> order;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        if (it->archived == archived)
            order.append({it->position, it.key()});
    std::sort(order.begin(), order.end());
    QJsonArray notes;
    for (const auto& [position, id] : order)
        notes.append(rows.value(id).note);
    return notes;
}

QDateTime LocalStore::loadedAt(bool archived) const
{
    return loaded[archived ? 1 : 0];
}

std::optional<QJsonObject> LocalStore::base(const QString& id) const
{
    const auto it = rows.constFind(id);
    if (it == rows.constEnd())
        return std::nullopt;
    return it->note;
}

bool LocalStore::writeRow(const QString& id, const Row& row)
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO notes (account, id, archived, position, "
                                 "rev, sealed) VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(accountKey);
    query.addBindValue(id);
    query.addBindValue(int(row.archived));
    query.addBindValue(row.position);
    query.addBindValue(revOf(row.note));
    query.addBindValue(sealFor("note", id, row.note));
    return query.exec();
}

double LocalStore::firstPlace(bool archived) const
{
    double first = 0;
    for (const Row& row : rows)
        if (row.archived == archived)
            first = std::min(first, row.position);
    return first - 1;
}

int LocalStore::replaceList(bool archived, const QJsonArray& notes, const QDateTime& loadedAt)
{
    QList<std::optional<double>> old;
    QSet<QString> present;
    for (const QJsonValue& value : notes) {
        const QString id = idOf(value.toObject());
        const auto it = rows.constFind(id);
        old.append(it != rows.constEnd() && it->archived == archived && !present.contains(id)
                       ? std::optional<double>(it->position)
                       : std::nullopt);
        present.insert(id);
    }
    QList<double> places = lastingPlaces(old);
    if (places.isEmpty() && !notes.isEmpty())
        for (qsizetype i = 0; i < notes.size(); ++i)
            places.append(double(i));

    QHash<QString, Row> next = rows;
    int written = 0;
    const bool done = inTransaction([&] {
        for (qsizetype i = 0; i < notes.size(); ++i) {
            const QJsonObject note = notes.at(i).toObject();
            const QString id = idOf(note);
            if (id.isEmpty())
                continue;
            const Row row{note, archived, places[i]};
            const auto it = next.constFind(id);
            if (it != next.constEnd() && it->note == note && it->archived == archived &&
                it->position == row.position)
                continue;
            if (!writeRow(id, row))
                return false;
            next.insert(id, row);
            ++written;
        }
        // Notes no longer in this list: moved to the other one or deleted elsewhere.
        QSqlQuery remove(QSqlDatabase::database(connection, false));
        remove.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
        for (auto it = next.begin(); it != next.end();) {
            if (it->archived != archived || present.contains(it.key())) {
                ++it;
                continue;
            }
            remove.addBindValue(accountKey);
            remove.addBindValue(it.key());
            if (!remove.exec())
                return false;
            ++written;
            it = next.erase(it);
        }
        QSqlQuery list(QSqlDatabase::database(connection, false));
        list.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO lists (account, archived, loaded_at) VALUES (?, ?, ?)"));
        list.addBindValue(accountKey);
        list.addBindValue(int(archived));
        list.addBindValue(loadedAt.toMSecsSinceEpoch());
        return list.exec();
    });
    if (!done)
        return -1;
    rows = next;
    loaded[archived ? 1 : 0] = loadedAt;
    return written;
}

bool LocalStore::putBase(const QJsonObject& note)
{
    const QString id = idOf(note);
    if (id.isEmpty())
        return false;
    Row row{note, archivedOf(note), 0};
    const auto it = rows.constFind(id);
    row.position = it != rows.constEnd() && it->archived == row.archived
                       ? it->position
                       : firstPlace(row.archived);
    if (!inTransaction([&] { return writeRow(id, row); }))
        return false;
    rows.insert(id, row);
    return true;
}

bool LocalStore::removeBase(const QString& id)
{
    const bool done = inTransaction([&] {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        query.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
        query.addBindValue(accountKey);
        query.addBindValue(id);
        return query.exec();
    });
    if (done)
        rows.remove(id);
    return done;
}

QList<LocalStore::Change> LocalStore::readOutbox(bool* ok) const
{
    QList<Change> changes;
    *ok = false;
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("SELECT seq, version, note_id, kind, base_rev, idempotency_key, "
                                 "sealed FROM outbox WHERE account = ? ORDER BY seq"));
    query.addBindValue(accountKey);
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
        const std::optional<QJsonObject> sealed =
            openFor("change", QString::number(change.seq) + u'/' + change.noteId,
                    query.value(6).toByteArray());
        if (!sealed)
            return {};
        change.note = sealed->value(QStringLiteral("note")).toObject();
        change.base = sealed->value(QStringLiteral("base")).toObject();
        changes.append(change);
    }
    *ok = true;
    return changes;
}

QList<LocalStore::Change> LocalStore::outbox() const
{
    bool ok = false;
    return readOutbox(&ok);
}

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
        query.addBindValue(change.idempotencyKey.isNull() ? QStringLiteral("") : change.idempotencyKey);
        if (!query.exec())
            return false;
        seq = query.lastInsertId().toLongLong();
        change.seq = seq;
    }
    const QJsonObject sealed{{QStringLiteral("note"), change.note},
                             {QStringLiteral("base"), change.base}};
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

std::optional<LocalStore::Change> LocalStore::addChange(ChangeKind kind, const QString& noteId,
                                                        const QJsonObject& note)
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
        if (change.kind == ChangeKind::Create && kind == ChangeKind::Delete) {
            // Never sent: nothing is to reach the service.
            if (!inTransaction([&] { return deleteChange(connection, accountKey, change.seq); }))
                return std::nullopt;
            change.seq = 0;
            return change;
        }
        if (change.kind != ChangeKind::Create)
            change.kind = kind;
    } else {
        change.kind = kind;
        change.noteId = noteId;
        if (kind == ChangeKind::Create) {
            change.idempotencyKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        } else if (const std::optional<QJsonObject> confirmed = base(noteId)) {
            change.base = *confirmed;
            change.baseRev = revOf(*confirmed);
        }
    }
    change.note = kind == ChangeKind::Delete ? QJsonObject() : note;
    if (!inTransaction([&] { return writeChange(change, insert); }))
        return std::nullopt;
    return change;
}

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

bool LocalStore::confirm(const Change& change, const QJsonObject& confirmed)
{
    const QList<Change> waiting = outbox();
    const auto found = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&change](const Change& c) { return c.seq == change.seq; });
    const QString confirmedId = confirmed.isEmpty() ? change.noteId : idOf(confirmed);
    QHash<QString, Row> next = rows;
    const bool done = inTransaction([&] {
        if (found == waiting.cend()) {
            // Deleted here while its creation was on its way: the note now exists there.
            if (change.kind == ChangeKind::Create && !confirmed.isEmpty()) {
                Change removal;
                removal.kind = ChangeKind::Delete;
                removal.noteId = confirmedId;
                removal.base = confirmed;
                removal.baseRev = revOf(confirmed);
                if (!writeChange(removal, true))
                    return false;
            }
        } else if (found->version == change.version) {
            if (!deleteChange(connection, accountKey, change.seq))
                return false;
        } else {
            Change later = *found;
            if (later.kind == ChangeKind::Create) {
                later.kind = ChangeKind::Update;
                later.idempotencyKey.clear();
            }
            later.noteId = confirmedId;
            later.base = confirmed;
            later.baseRev = revOf(confirmed);
            if (!writeChange(later, false))
                return false;
        }
        QSqlQuery query(QSqlDatabase::database(connection, false));
        if (change.kind == ChangeKind::Delete || confirmed.isEmpty()) {
            query.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
            query.addBindValue(accountKey);
            query.addBindValue(change.noteId);
            next.remove(change.noteId);
            return query.exec();
        }
        Row row{confirmed, archivedOf(confirmed), 0};
        const auto it = next.constFind(confirmedId);
        row.position = it != next.constEnd() && it->archived == row.archived
                           ? it->position
                           : firstPlace(row.archived);
        next.insert(confirmedId, row);
        if (!writeRow(confirmedId, row))
            return false;
        // A draft of the note created meanwhile names it by the service's id from now on.
        if (confirmedId != change.noteId) {
            std::optional<Draft> editing = draft(DraftKind::Editor);
            if (editing && editing->noteId == change.noteId) {
                editing->noteId = confirmedId;
                return writeDraft(DraftKind::Editor, *editing);
            }
        }
        return true;
    });
    if (done)
        rows = next;
    return done;
}

bool LocalStore::rebase(const Change& change, const QJsonObject& newBase, const QJsonObject& note)
{
    const QList<Change> waiting = outbox();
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

bool LocalStore::dropChange(const Change& change)
{
    return inTransaction([&] { return deleteChange(connection, accountKey, change.seq); });
}

QJsonArray LocalStore::view(bool archived) const
{
    QJsonArray notes = list(archived);
    const auto indexOf = [&notes](const QString& id) -> qsizetype {
        for (qsizetype i = 0; i < notes.size(); ++i)
            if (idOf(notes.at(i).toObject()) == id)
                return i;
        return -1;
    };
    for (const Change& change : outbox()) {
        const qsizetype at = indexOf(change.noteId);
        if (change.kind == ChangeKind::Delete) {
            if (at >= 0)
                notes.removeAt(at);
            continue;
        }
        QJsonObject note = change.note;
        note.insert(QStringLiteral("id"), change.noteId);
        if (change.base.contains(QStringLiteral("rev")))
            note.insert(QStringLiteral("rev"), change.base.value(QStringLiteral("rev")));
        if (archivedOf(note) != archived) {
            if (at >= 0)
                notes.removeAt(at);
        } else if (at >= 0) {
            notes.replace(at, note);
        } else {
            insertNewest(notes, note);
        }
    }
    return notes;
}

bool LocalStore::writeDraft(DraftKind kind, const Draft& draft)
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO drafts (account, kind, note_id, "
                                 "base_rev, sealed) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(accountKey);
    query.addBindValue(QString::fromLatin1(draftName(kind)));
    query.addBindValue(draft.noteId.isNull() ? QStringLiteral("") : draft.noteId);
    query.addBindValue(draft.baseRev);
    query.addBindValue(sealFor(draftName(kind), draft.noteId, draft.note));
    return query.exec();
}

bool LocalStore::saveDraft(DraftKind kind, const Draft& draft)
{
    return inTransaction([&] { return writeDraft(kind, draft); });
}

std::optional<LocalStore::Draft> LocalStore::draft(DraftKind kind) const
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral(
        "SELECT note_id, base_rev, sealed FROM drafts WHERE account = ? AND kind = ?"));
    query.addBindValue(accountKey);
    query.addBindValue(QString::fromLatin1(draftName(kind)));
    if (!query.exec() || !query.next())
        return std::nullopt;
    Draft draft;
    draft.noteId = query.value(0).toString();
    draft.baseRev = query.value(1).toLongLong();
    const std::optional<QJsonObject> note =
        openFor(draftName(kind), draft.noteId, query.value(2).toByteArray());
    if (!note)
        return std::nullopt;
    draft.note = *note;
    return draft;
}

bool LocalStore::removeDraft(DraftKind kind)
{
    return inTransaction([&] {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        query.prepare(QStringLiteral("DELETE FROM drafts WHERE account = ? AND kind = ?"));
        query.addBindValue(accountKey);
        query.addBindValue(QString::fromLatin1(draftName(kind)));
        return query.exec();
    });
}

bool LocalStore::importCache(NoteCache& cache)
{
    const std::optional<CachedNotes> cached = cache.read();
    bool imported = true;
    if (cached)
        imported = replaceList(false, cached->current, cached->loadedAt) >= 0 &&
                   replaceList(true, cached->archived, cached->loadedAt) >= 0;
    // Read once: from now on the store holds the notes.
    if (imported)
        cache.erase();
    return imported;
}
