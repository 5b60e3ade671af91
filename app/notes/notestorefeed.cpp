// The note store following the service's change feed: what changed elsewhere arrives by
// itself, is applied to the local store, and only those notes change on the board.
#include "notes/changefeed.h"
#include "notes/notestore.h"
#include "session/session.h"

bool NoteStore::followsChanges() const
{
    return feed && feed->isRunning();
}

void NoteStore::stopFollowing()
{
    if (feed)
        feed->stop();
}

void NoteStore::followFrom(const QByteArray& cursor)
{
    LocalStore* store = local();
    // Without the feed (an older service, no local store) the board's reloads go on.
    if (!store || feedUnsupported || cursor.isEmpty() || followsChanges())
        return;
    if (!feed) {
        feed = new ChangeFeed(this);
        connect(feed, &ChangeFeed::changes, this,
                [this](const QJsonArray& notes, const QStringList& deleted) {
                    applyFeed(notes, deleted);
                });
        connect(feed, &ChangeFeed::unsupported, this, [this] { feedUnsupported = true; });
        connect(feed, &ChangeFeed::cursorLost, this, [this] { emit fullLoadNeeded(); });
        connect(feed, &ChangeFeed::signInNeeded, this,
                [this] { expiredUnbidden(Session::token); });
    }
    feed->start(QString::fromLatin1(cursor));
}

void NoteStore::applyFeed(const QJsonArray& notes, const QStringList& deleted)
{
    LocalStore* store = local();
    if (!store)
        return;
    // A list still waiting for the first frame is older than these changes: written first.
    flushPendingList();
    QStringList ids = deleted;
    for (const QJsonValue& note : notes)
        ids.append(note.toObject().value(QStringLiteral("id")).toString());
    // Where those notes stand in the list shown, found before their rows move.
    std::optional<QList<qsizetype>> places;
    if (shownFollowsStore)
        places = store->placesInView(shown, shownArchived, ids);
    const std::optional<QStringList> changed = store->applyChanges(notes, deleted, feed->cursor());
    if (!changed || changed->isEmpty())
        return;
    if (!places || !editShown(*changed, ids, *places))
        engineChangedNotes();
    emit changedElsewhere(*changed);
}

bool NoteStore::editShown(const QStringList& changed, const QStringList& ids,
                          const QList<qsizetype>& places)
{
    // A row moved that nobody asked about (pinned notes spaced out to make room): a new view.
    QList<qsizetype> placesOfChanged;
    for (const QString& id : changed) {
        const qsizetype asked = ids.indexOf(id);
        if (asked < 0)
            return false;
        placesOfChanged.append(places.at(asked));
    }
    const std::optional<ListEdit> edit =
        local()->updateView(shown, shownArchived, changed, placesOfChanged);
    if (!edit)
        return false;
    if (!edit->isEmpty())
        emit listEdited(*edit);
    return true;
}
