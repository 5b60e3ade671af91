// The local store's rows: the confirmed notes, the drafts and the board's view.
#include "notes/localstore.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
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

// Every kind but Editor maps to the composer. The name labels the draft row and its seal.
const char* draftName(LocalStore::DraftKind kind)
{
    return kind == LocalStore::DraftKind::Editor ? "draft-editor" : "draft-composer";
}

// Inserts note into a list in the service's order: pinned first, the newest first in each part.
// Whether a note from the service is the one kept: at the same revision of a service that
// counts them (which changes with every write), or else equal in every field.
bool sameNote(const QJsonObject& kept, const QJsonObject& incoming)
{
    // Fast path: the same numeric rev, the same updated_at and the same number of fields. A note
    // without a numeric rev always falls through to a field-by-field comparison.
    const QJsonValue keptRev = kept.value(QStringLiteral("rev"));
    if (keptRev.isDouble() && keptRev == incoming.value(QStringLiteral("rev")) &&
        kept.value(QStringLiteral("updated_at")) == incoming.value(QStringLiteral("updated_at")) &&
        kept.size() == incoming.size())
        return true;
    return kept == incoming;
}

// A pinned note goes to index 0; an unpinned one goes after the leading pinned run. For example,
// [P, P, U] with a new unpinned note inserts it at index 2.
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
    // For each kept index, the index before it in its run; this lets the longest run be walked
    // back from its end.
    QList<int> previous(n, -1);
    for (int i = 0; i < n; ++i) {
        if (!old[i])
            continue;
        // Equal places replace a tail instead of extending it, so runs rise strictly. For old [3,
        // 1, 2, none, 5], indices 1, 2 and 4 stay.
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
    // Walks back from the end of the longest run to mark the notes that keep their places.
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
        // Before the first kept note, one unit per note lies below it; after the last, one unit
        // per note lies above it; with no kept note at all, places run 1..n. For [3, 1, 2, none,
        // 5] this gives [0, 1, 2, 3.5, 5]. An empty input also returns empty.
        const double low = hasLow ? places[i - 1] : (hasHigh ? *old[end] - count - 1 : 0);
        const double high = hasHigh ? *old[end] : low + count + 1;
        const double step = (high - low) / (count + 1);
        // The negated test also catches a NaN step.
        if (!(step > 1e-6))
            return {};
        for (int k = 0; k < count; ++k)
            places[i + k] = low + step * (k + 1);
        i = end;
    }
    return places;
}

} // namespace

// Ascending place, with the id breaking ties, so the lowest place is shown first.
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

// The query is prepared once and then reused; bindValue replaces every slot on each call. A note
// without a numeric rev stores -1.
bool LocalStore::writeRow(const QString& id, const Row& row)
{
    if (!rowWriter) {
        rowWriter = std::make_unique<QSqlQuery>(QSqlDatabase::database(connection, false));
        rowWriter->prepare(QStringLiteral("INSERT OR REPLACE INTO notes (account, id, archived, "
                                          "position, rev, sealed) VALUES (?, ?, ?, ?, ?, ?)"));
    }
    rowWriter->bindValue(0, accountKey);
    rowWriter->bindValue(1, id);
    rowWriter->bindValue(2, int(row.archived));
    rowWriter->bindValue(3, row.position);
    rowWriter->bindValue(4, revOf(row.note));
    rowWriter->bindValue(5, sealFor("note", id, row.note));
    return rowWriter->exec();
}

// One below the lowest place of the list, and never above -1. For places 2 and 5 it gives -1; for
// -3 it gives -4.
double LocalStore::firstPlace(bool archived) const
{
    double first = 0;
    for (const Row& row : rows)
        if (row.archived == archived)
            first = std::min(first, row.position);
    return first - 1;
}

// Stamps each listed row with this pull's number. Any row of this list left unstamped is removed,
// and any row whose place or content changed is rewritten, all in one transaction. Returns the
// number of rows written or removed, or -1 on failure.
int LocalStore::replaceList(bool archived, const QJsonArray& notes, const QDateTime& loadedAt)
{
    // Each note is read once: its id looked up, and the row the list held it in kept by
    // pointer (the rows are not changed until the transaction is done), for the comparison.
    const quint64 pull = ++pulls;
    const qsizetype count = notes.size();
    QList<QJsonObject> incoming;
    QList<QString> ids;
    QList<Row*> held;
    QList<std::optional<double>> old;
    incoming.reserve(count);
    ids.reserve(count);
    held.reserve(count);
    old.reserve(count);
    for (const QJsonValue& value : notes) {
        incoming.append(value.toObject());
        ids.append(idOf(incoming.last()));
        Row* row = nullptr;
        if (const auto it = rows.find(ids.last()); it != rows.end()) {
            // A second entry with the same id finds the row already stamped, so it counts as new
            // and its write comes last. A row in the other list is stamped too, so it is not
            // removed, but it is rewritten into this list.
            if (it->archived == archived && it->seenIn != pull)
                row = &*it;
            it->seenIn = pull;
        }
        held.append(row);
        old.append(row ? std::optional<double>(row->position) : std::nullopt);
    }
    QList<double> places = lastingPlaces(old);
    // Places that have grown too close are numbered afresh as 0, 1, 2 and so on.
    if (places.isEmpty())
        for (qsizetype i = 0; i < count; ++i)
            places.append(double(i));

    QList<std::pair<QString, Row>> writes;
    for (qsizetype i = 0; i < count; ++i) {
        // An entry without an id is skipped, though it still took a place.
        if (ids[i].isEmpty())
            continue;
        const Row* row = held[i];
        // A row is written only when its place or its content has changed.
        if (row && row->position == places[i] && sameNote(row->note, incoming[i]))
            continue;
        writes.append({ids[i], Row{incoming[i], archived, places[i], pull}});
    }
    // Notes no longer in this list: moved to the other one or deleted elsewhere.
    QStringList removals;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        if (it->archived == archived && it->seenIn != pull)
            removals.append(it.key());

    const bool done = inTransaction([&] {
        for (const auto& [id, row] : writes)
            if (!writeRow(id, row))
                return false;
        QSqlQuery remove(QSqlDatabase::database(connection, false));
        remove.prepare(QStringLiteral("DELETE FROM notes WHERE account = ? AND id = ?"));
        for (const QString& id : removals) {
            remove.addBindValue(accountKey);
            remove.addBindValue(id);
            if (!remove.exec())
                return false;
        }
        // Records when this list was loaded, in milliseconds since the epoch.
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
    // Memory follows the database only after a commit.
    for (const auto& [id, row] : writes)
        rows.insert(id, row);
    for (const QString& id : removals)
        rows.remove(id);
    loaded[archived ? 1 : 0] = loadedAt;
    return int(writes.size() + removals.size());
}

// Places the note the same way as confirm: it keeps its place in the same list, otherwise it goes
// on top.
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

// The confirmed list overlaid with the waiting changes in seq order. A deletion or a move to the
// other list removes the note, a known note is replaced where it stands, and an unknown note is
// inserted at the top of its part. Each change does a linear search.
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
        const QJsonObject note = shownNote(change);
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

// The seal is labelled with the draft's name and note id, which draft() passes back to open it.
bool LocalStore::writeDraft(DraftKind kind, const Draft& draft)
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO drafts (account, kind, note_id, "
                                 "base_rev, sealed) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(accountKey);
    query.addBindValue(QString::fromLatin1(draftName(kind)));
    query.addBindValue(draft.noteId.isNull() ? QStringLiteral("") : draft.noteId);
    query.addBindValue(draft.baseRev);
    query.addBindValue(sealFor(draftName(kind), draft.noteId,
                               {{"note", draft.note}, {"opened", draft.opened}}));
    return query.exec();
}

// When serviceId gives another id, the draft and the id of its opened copy are renamed before the
// write.
bool LocalStore::saveDraft(DraftKind kind, const Draft& draft)
{
    // An editor opened before its note's creation was confirmed names it by its local id; the
    // draft names the service's note, which a restore after a kill opens.
    const QString id = serviceId(draft.noteId);
    if (id == draft.noteId)
        return inTransaction([&] { return writeDraft(kind, draft); });
    Draft named = draft;
    named.noteId = id;
    if (named.opened.value(QStringLiteral("id")).toString() == draft.noteId)
        named.opened.insert(QStringLiteral("id"), id);
    return inTransaction([&] { return writeDraft(kind, named); });
}

// Empty when there is no row for this kind or its seal does not open.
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
    const std::optional<QJsonObject> sealed =
        openFor(draftName(kind), draft.noteId, query.value(2).toByteArray());
    if (!sealed)
        return std::nullopt;
    draft.note = sealed->value(QStringLiteral("note")).toObject();
    draft.opened = sealed->value(QStringLiteral("opened")).toObject();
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

// Imports both lists and, when present, the account. The cache is erased only when every step
// succeeded; with nothing cached, it is erased as well.
bool LocalStore::importCache(NoteCache& cache)
{
    const std::optional<CachedNotes> cached = cache.read();
    bool imported = true;
    if (cached)
        imported = replaceList(false, cached->current, cached->loadedAt) >= 0 &&
                   replaceList(true, cached->archived, cached->loadedAt) >= 0 &&
                   (cached->account.isEmpty() || setProfile(cached->account.toJson()));
    // Read once: from now on the store holds the notes.
    if (imported)
        cache.erase();
    return imported;
}
