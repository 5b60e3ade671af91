// The board's side of the note cache: the cached board painted at start, the lists written
// after each load, and reading offline under a banner while the service cannot be reached.
#include "board/mainwindow.h"

#include "net/accountrequest.h"
#include "board/board.h"
#include "session/session.h"
#include "account/signout.h"

#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kOfflineRetryMs = 30000;
// How long the first load's cache waits for the window's first frame at most.
constexpr int kCacheWithoutFrameMs = 2000;

// A load that never reached the service, as opposed to one it answered with an error.
bool unreachable(const ApiClient::Outcome& outcome)
{
    if (outcome.httpStatus != 0)
        return false;
    switch (outcome.networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer time-out
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

QString listPath(bool archived)
{
    return QStringLiteral("/api/notes?archived=%1")
        .arg(archived ? QStringLiteral("true") : QStringLiteral("false"));
}

// "14:02" for a load of today, with the date for an older one, in the user's locale.
QString loadTimeText(const QDateTime& loadedAt)
{
    const QDateTime local = loadedAt.toLocalTime();
    const QLocale locale;
    if (local.date() == QDate::currentDate())
        return locale.toString(local.time(), QLocale::ShortFormat);
    return locale.toString(local, QLocale::ShortFormat);
}

} // namespace

void MainWindow::buildOfflineBanner(QVBoxLayout* column)
{
    offlineBanner = new QLabel;
    offlineBanner->setObjectName(QStringLiteral("offlineBanner"));
    offlineBanner->setTextFormat(Qt::PlainText);
    offlineBanner->setAlignment(Qt::AlignCenter);
    offlineBanner->setStyleSheet(
        QStringLiteral("background:#FEF3C7;color:#78350F;padding:6px;border-bottom:1px solid "
                       "#FCD34D;"));
    offlineBanner->hide();
    column->addWidget(offlineBanner, 0);

    offlineRetry = new QTimer(this);
    offlineRetry->setObjectName(QStringLiteral("offlineRetry"));
    offlineRetry->setInterval(kOfflineRetryMs);
    connect(offlineRetry, &QTimer::timeout, this, [this] { retryOffline(); });
}

bool MainWindow::paintCachedBoard()
{
    NoteCache* cache = noteCache();
    if (!cache)
        return false;
    known = cache->read();
    if (!known)
        return false;
    knownFor = Session::token;
    notes = known->current;
    board->setNotes(notes);
    renderCards();
    return true;
}

void MainWindow::keepLoadedList(const QJsonArray& loaded)
{
    if (!noteCache())
        return;
    // Lists of another sign-in (the session was renewed as someone else) are never kept.
    if (!known || knownFor != Session::token)
        known = CachedNotes{};
    knownFor = Session::token;
    (showArchived ? known->archived : known->current) = loaded;
    known->loadedAt = QDateTime::currentDateTimeUtc();

    ++cacheGeneration;
    cacheOtherArchived = !showArchived;
    if (framePainted) {
        writeCacheAside();
        return;
    }
    // The first load is written after the first frame (or a while later, should no frame
    // come): until then the window's first paint has the processors to itself.
    cacheWaitsForFrame = true;
    QTimer::singleShot(kCacheWithoutFrameMs, this, [this] { writeWaitingCache(); });
}

void MainWindow::writeWaitingCache()
{
    if (!cacheWaitsForFrame)
        return;
    cacheWaitsForFrame = false;
    writeCacheAside();
}

void MainWindow::writeCacheAside()
{
    const int generation = cacheGeneration;
    // The cache holds both views, so the other one's list is fetched aside, never in the way
    // of the board; the file is written once it is in, or without it when it fails.
    const bool otherArchived = cacheOtherArchived;
    getAsync(this, listPath(otherArchived),
             [this, generation, otherArchived](const QJsonObject& reply) {
                 if (generation != cacheGeneration || !known)
                     return; // a newer load writes the cache
                 const QJsonValue other = reply.value(QStringLiteral("notes"));
                 if (other.isArray())
                     (otherArchived ? known->archived : known->current) = other.toArray();
                 NoteCache* cache = noteCache();
                 if (cache && knownFor == Session::token && cache->isFor(knownFor.toUtf8()))
                     cache->write(*known);
             });
}

void MainWindow::paintEvent(QPaintEvent* event)
{
    QMainWindow::paintEvent(event);
    if (framePainted)
        return;
    framePainted = true;
    // Queued: the frame is flushed to the screen before the cache's work starts.
    if (cacheWaitsForFrame)
        QTimer::singleShot(0, this, [this] { writeWaitingCache(); });
}

bool MainWindow::showCachedList(const ApiClient::Outcome& outcome)
{
    if (outcome.ok() || !known || knownFor != Session::token || !noteCache() ||
        !unreachable(outcome))
        return false;
    notes = known->list(showArchived);
    loadState = LoadState::Offline;
    return true;
}

void MainWindow::showOfflineBanner(bool shown)
{
    if (!shown) {
        offlineBanner->hide();
        offlineRetry->stop();
        return;
    }
    const QString text =
        QStringLiteral("Offline: showing your notes as of %1.").arg(loadTimeText(known->loadedAt));
    offlineBanner->setText(text);
    offlineBanner->setAccessibleName(text);
    offlineBanner->show();
    if (!offlineRetry->isActive())
        offlineRetry->start();
}

void MainWindow::retryOffline()
{
    // Never under a call or an editor that waits: the board would be reloaded beneath it. The
    // next turn of the timer, or the window's next activation, tries again.
    if (loadState != LoadState::Offline || waits > 0 || signingOut())
        return;
    refresh();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Queued: the activation completes before the reload waits for the service.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() &&
        loadState == LoadState::Offline)
        QTimer::singleShot(0, this, [this] { retryOffline(); });
}
