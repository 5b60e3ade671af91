// The local store and the change feed: an answer's notes and deletions applied to the bases,
// and the feed's cursor kept beside them.
#include "notes/localstore.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

// Places closer than this are not split again (as when a list is replaced).
constexpr double kClosestPlaces = 1e-6;

QString idOf(const QJsonObject& note)
{
    return note.value(QStringLiteral("id")).toString();
}

bool flag(const QJsonObject& note, const char* name)
{
    return note.value(QLatin1String(name)).toBool();
}

// The cursor is kept as it came, not sealed: it is opaque to the client and no secret (it
// names the service's change sequence and a position in it, nothing of a note).
bool makeFeedTable(const QSqlDatabase& db)
{
    return QSqlQuery(db).exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS feed (account TEXT PRIMARY KEY, cursor TEXT NOT NULL)"));
}

bool writeCursor(const QSqlDatabase& db, const QString& account, const QString& cursor)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO feed (account, cursor) VALUES (?, ?)"));
    query.addBindValue(account);
    query.addBindValue(cursor);
    return query.exec();
}

// Where the notes of one list begin and where its pinned part ends.
struct Ends {
    std::optional<double> first;
    std::optional<double> lastPinned;
    std::optional<double> firstUnpinned;

    void take(double place, bool pinned)
    {
        first = std::min(first.value_or(place), place);
        auto& end = pinned ? lastPinned : firstUnpinned;
        end = pinned ? std::max(end.value_or(place), place) : std::min(end.value_or(place), place);
    }
    bool isFirstOfPart(double place, bool pinned) const
    {
        return pinned ? first && place == *first : firstUnpinned && place == *firstUnpinned;
    }
};

} // namespace

std::optional<QStringList>
LocalStore::applyChanges(const QJsonArray& notes, const QStringList& deleted, const QString& cursor)
{
    // Without reading every note: the notes below the first unpinned one are pinned, and the
    // first unpinned one is among the few that are lower than every note seen before them.
    Ends ends[2];
    for (const Row& row : rows) {
        Ends& list = ends[row.archived ? 1 : 0];
        list.first = std::min(list.first.value_or(row.position), row.position);
        if ((!list.firstUnpinned || row.position < *list.firstUnpinned) &&
            !flag(row.note, "pinned"))
            list.firstUnpinned = row.position;
    }
    for (const Row& row : rows) {
        Ends& list = ends[row.archived ? 1 : 0];
        if (!list.firstUnpinned || row.position < *list.firstUnpinned)
            list.lastPinned = std::max(list.lastPinned.value_or(row.position), row.position);
    }

    // The rows as they become, over the rows as they are.
    QHash<QString, Row> written;
    QSet<QString> removed;
    const auto now = [&](const QString& id) -> const Row* {
        if (const auto it = written.constFind(id); it != written.constEnd())
            return &*it;
        if (removed.contains(id))
            return nullptr;
        const auto it = rows.constFind(id);
        return it != rows.constEnd() ? &*it : nullptr;
    };
    // Spaces the pinned notes of a list out below before, so a note fits between them and it.
    const auto makeRoom = [&](bool archived, double before) {
        QList<std::pair<double, QString>> pinned;
        const auto consider = [&](const QString& id) {
            const Row* row = now(id);
            if (row && row->archived == archived && flag(row->note, "pinned"))
                pinned.append({row->position, id});
        };
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            if (!written.contains(it.key()))
                consider(it.key());
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            consider(it.key());
        std::sort(pinned.begin(), pinned.end());
        Ends& list = ends[archived ? 1 : 0];
        for (qsizetype i = 0; i < pinned.size(); ++i) {
            Row row = *now(pinned[i].second);
            row.position = before - double(pinned.size() - i);
            written.insert(pinned[i].second, row);
            list.first = std::min(*list.first, row.position);
        }
        list.lastPinned = before - 1;
    };

    for (const QJsonValue& value : notes) {
        const QJsonObject note = value.toObject();
        const QString id = idOf(note);
        if (id.isEmpty())
            continue;
        const bool archived = flag(note, "archived");
        const bool pinned = flag(note, "pinned");
        Ends& list = ends[archived ? 1 : 0];
        const Row* was = now(id);
        if (was && was->archived == archived && was->note == note &&
            list.isFirstOfPart(was->position, pinned))
            continue;
        // The service lists pinned notes first, each part newest change first.
        double place = 0;
        if (pinned) {
            place = list.first.value_or(1) - 1;
        } else if (!list.firstUnpinned) {
            place = list.lastPinned ? *list.lastPinned + 1 : 0;
        } else if (!list.lastPinned || *list.lastPinned >= *list.firstUnpinned) {
            place = *list.firstUnpinned - 1;
        } else {
            if (*list.firstUnpinned - *list.lastPinned < 2 * kClosestPlaces)
                makeRoom(archived, *list.firstUnpinned);
            place = (*list.lastPinned + *list.firstUnpinned) / 2;
        }
        removed.remove(id);
        written.insert(id, Row{note, archived, place, 0});
        list.take(place, pinned);
    }
    for (const QString& id : deleted) {
        if (!now(id))
            continue;
        written.remove(id);
        if (rows.contains(id))
            removed.insert(id);
    }

    if (written.isEmpty() && removed.isEmpty() && cursor.isEmpty())
        return QStringList();
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!cursor.isEmpty() && !makeFeedTable(db))
        return std::nullopt;
    const bool done = inTransaction([&] {
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            if (!writeRow(it.key(), *it))
                return false;
        QSqlQuery remove(db);
        remove.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
        for (const QString& id : removed) {
            remove.addBindValue(accountKey);
            remove.addBindValue(id);
            if (!remove.exec())
                return false;
        }
        return cursor.isEmpty() || writeCursor(db, accountKey, cursor);
    });
    if (!done)
        return std::nullopt;

    QStringList changed;
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        rows.insert(it.key(), *it);
        changed.append(it.key());
    }
    for (const QString& id : removed) {
        rows.remove(id);
        changed.append(id);
    }
    return changed;
}

QString LocalStore::feedCursor() const
{
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!makeFeedTable(db))
        return {};
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT cursor FROM feed WHERE account = ?"));
    query.addBindValue(accountKey);
    if (!query.exec() || !query.next())
        return {};
    return query.value(0).toString();
}

bool LocalStore::setFeedCursor(const QString& cursor)
{
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!makeFeedTable(db))
        return false;
    if (cursor.isEmpty())
        return inTransaction([&] {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("DELETE FROM feed WHERE account = ?"));
            query.addBindValue(accountKey);
            return query.exec();
        });
    return inTransaction([&] { return writeCursor(db, accountKey, cursor); });
}
