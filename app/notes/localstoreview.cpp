// The local store's view kept up to date a few notes at a time: where a note stands in the
// board's list is found by its row's place, without reading the list from the top.
#include "notes/localstore.h"

#include <QSet>

#include <algorithm>

namespace {

QString idOf(const QJsonObject& note)
{
    return note.value(QStringLiteral("id")).toString();
}

} // namespace

bool LocalStore::viewFollowsRows(bool archived, const QSet<QString>& waits) const
{
    if (waits.isEmpty())
        return true;
    for (const Change& change : outbox()) {
        if (change.kind == ChangeKind::Delete ||
            change.note.value(QStringLiteral("archived")).toBool() != archived)
            continue; // not in this view
        // In place of its row, or put first in its part of the list (see view()).
        const auto it = rows.constFind(change.noteId);
        if (it == rows.constEnd() || it->archived != archived)
            return false;
    }
    return true;
}

std::optional<qsizetype> LocalStore::placeInView(const QJsonArray& view, bool archived,
                                                 double place, const QString& id) const
{
    // The view of a list whose waiting changes leave every note at its row's place is sorted
    // as list() sorts it: by place, then by id.
    qsizetype low = 0;
    qsizetype high = view.size();
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        const QString there = idOf(view.at(middle).toObject());
        const auto row = rows.constFind(there);
        if (row == rows.constEnd() || row->archived != archived)
            return std::nullopt;
        if (std::pair(row->position, there) < std::pair(place, id))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::optional<QList<qsizetype>> LocalStore::placesInView(const QJsonArray& view, bool archived,
                                                         const QStringList& ids) const
{
    const QSet<QString> waits = waitingIds();
    if (!viewFollowsRows(archived, waits))
        return std::nullopt;
    QList<qsizetype> places;
    places.reserve(ids.size());
    for (const QString& id : ids) {
        if (waits.contains(id))
            return std::nullopt;
        const auto row = rows.constFind(id);
        if (row == rows.constEnd() || row->archived != archived) {
            places.append(-1);
            continue;
        }
        const std::optional<qsizetype> at = placeInView(view, archived, row->position, id);
        if (!at)
            return std::nullopt;
        places.append(*at < view.size() && idOf(view.at(*at).toObject()) == id ? *at : -1);
    }
    return places;
}

std::optional<ListEdit> LocalStore::updateView(QJsonArray& view, bool archived,
                                               const QStringList& ids,
                                               const QList<qsizetype>& places) const
{
    ListEdit edit;
    for (const qsizetype at : places)
        if (at >= 0 && !edit.removed.contains(at))
            edit.removed.append(at);
    std::sort(edit.removed.begin(), edit.removed.end());
    QJsonArray next = view;
    for (auto at = edit.removed.crbegin(); at != edit.removed.crend(); ++at)
        next.removeAt(*at);

    QList<std::pair<double, QString>> coming;
    for (const QString& id : ids) {
        const auto row = rows.constFind(id);
        if (row != rows.constEnd() && row->archived == archived &&
            !coming.contains(std::pair(row->position, id)))
            coming.append({row->position, id});
    }
    // In rising order, so that each goes in below those before it and their positions stay.
    std::sort(coming.begin(), coming.end());
    for (const auto& [place, id] : coming) {
        const std::optional<qsizetype> at = placeInView(next, archived, place, id);
        if (!at)
            return std::nullopt;
        next.insert(*at, rows.value(id).note);
        edit.inserted.append(*at);
    }
    view = std::move(next);
    return edit;
}
