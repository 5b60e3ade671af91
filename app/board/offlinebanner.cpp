// The banner over a board that shows the cached notes, and its retry.
#include "board/offlinebanner.h"

#include <QLocale>
#include <QTimer>

namespace {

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

OfflineBanner::OfflineBanner(std::function<void()> retry, QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("offlineBanner"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral(
        "background:#FEF3C7;color:#78350F;padding:6px;border-bottom:1px solid #FCD34D;"));
    hide();

    retryTimer = new QTimer(this);
    retryTimer->setObjectName(QStringLiteral("offlineRetry"));
    retryTimer->setInterval(kRetryMs);
    connect(retryTimer, &QTimer::timeout, this, [retry = std::move(retry)] { retry(); });
}

void OfflineBanner::showFor(const QDateTime& loadedAt)
{
    const QString text =
        QStringLiteral("Offline: showing your notes as of %1.").arg(loadTimeText(loadedAt));
    setText(text);
    setAccessibleName(text);
    show();
    if (!retryTimer->isActive())
        retryTimer->start();
}

void OfflineBanner::hideAndStop()
{
    hide();
    retryTimer->stop();
}
