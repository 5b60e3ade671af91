// The change feed's client: one held request at a time, its answers handed on, its failures
// tried again after a back-off.
#include "notes/changefeed.h"

#include "net/accountrequest.h"
#include "notes/syncengine.h"

#include <QTimer>
#include <QUrl>

#include <utility>

namespace {

const QString kFeedPath = QStringLiteral("/api/notes/changes");

// A JSON array of strings as a list; false when it is not one.
bool readIds(const QJsonValue& value, QStringList* ids)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue& id : value.toArray()) {
        if (!id.isString())
            return false;
        ids->append(id.toString());
    }
    return true;
}

} // namespace

ChangeFeed::ChangeFeed(QObject* parent) : QObject(parent)
{
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, [this] {
        if (pendingRetry)
            std::exchange(pendingRetry, {})();
    });
}

// The held request's context is a child: it goes with the feed, and its answer with it.
ChangeFeed::~ChangeFeed() = default;

void ChangeFeed::setRetryTimer(RetryTimer timer)
{
    customTimer = std::move(timer);
}

void ChangeFeed::start(const QString& cursor)
{
    stop();
    running = true;
    current = cursor;
    failures = 0;
    ask();
}

void ChangeFeed::stop()
{
    ++run;
    running = false;
    retryTimer->stop();
    pendingRetry = {};
    delete request.data();
}

void ChangeFeed::ask()
{
    QString path = kFeedPath;
    // Without a cursor the service answers at once with its current one, and nothing else.
    if (!current.isEmpty())
        path += QStringLiteral("?since=%1&wait=%2")
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(current)))
                    .arg(kWaitSeconds);
    request = new QObject(this);
    const quint64 asked = run;
    getHeld(request, path, kTransferTimeoutMs,
            [this, asked](const AsyncAnswer& answer) { answered(answer, asked); });
}

void ChangeFeed::answered(const AsyncAnswer& answer, quint64 asked)
{
    if (asked != run)
        return;
    // Its handler is running: freed once it has returned.
    if (request)
        request->deleteLater();
    request = nullptr;

    switch (answer.status) {
    case 401:
        stop();
        emit signInNeeded();
        return;
    case 410:
        stop();
        emit cursorLost();
        return;
    case 400:
    case 404:
    case 405:
        stop();
        emit unsupported();
        return;
    default:
        break;
    }

    const QString cursor = answer.reply.value(QStringLiteral("cursor")).toString();
    QStringList deleted;
    const QJsonValue notes = answer.reply.value(QStringLiteral("notes"));
    // Both lists may be absent in an answer without changes; present, they must be arrays.
    const bool readable = answer.status == 200 && !cursor.isEmpty() &&
                          (notes.isUndefined() || notes.isArray()) &&
                          (answer.reply.value(QStringLiteral("deleted")).isUndefined() ||
                           readIds(answer.reply.value(QStringLiteral("deleted")), &deleted));
    if (!readable) {
        backOff();
        return;
    }
    failures = 0;
    current = cursor;
    const QJsonArray changed = notes.toArray();
    if (!changed.isEmpty() || !deleted.isEmpty()) {
        emit changes(changed, deleted);
        // The owner may have stopped or restarted the feed meanwhile.
        if (asked != run)
            return;
    }
    // "more" or not, the next request goes at once: with more changes the service answers it
    // at once too, and without them it is held until one comes.
    ask();
}

void ChangeFeed::backOff()
{
    ++failures;
    const int delayMs = SyncEngine::backoffMs(failures, random);
    const quint64 waiting = run;
    std::function<void()> retry = [this, waiting, guard = QPointer<ChangeFeed>(this)] {
        if (guard && waiting == run && running && !request)
            ask();
    };
    if (customTimer) {
        customTimer(delayMs, std::move(retry));
        return;
    }
    pendingRetry = std::move(retry);
    retryTimer->start(delayMs);
}
