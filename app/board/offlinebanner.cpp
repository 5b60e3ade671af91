// The banner over a board that shows the cached notes, and its retry.
#include "board/offlinebanner.h"

#include "notes/waitingtexts.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimer>

namespace {

// A short format of the locale without its seconds, which some locales ("C" among them) keep
// even there.
QString withoutSeconds(QString format)
{
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?(?:[.,]z+)?"));
    return format.remove(seconds).trimmed();
}

// "14:02" for a load of today, with the date for an older one, in the user's locale.
QString loadTimeText(const QDateTime& loadedAt)
{
    const QDateTime local = loadedAt.toLocalTime();
    const QLocale locale;
    if (local.date() == QDate::currentDate())
        return locale.toString(local.time(), withoutSeconds(locale.timeFormat(QLocale::ShortFormat)));
    return locale.toString(local, withoutSeconds(locale.dateTimeFormat(QLocale::ShortFormat)));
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

void OfflineBanner::showFor(const QDateTime& loadedAt, int waiting)
{
    const QString text = offlineBannerText(loadTimeText(loadedAt), waiting);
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
