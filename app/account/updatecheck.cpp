// "Check for updates": the service's current version held against this one, and the download
// offered when it is newer.
#include "account/updatecheck.h"

#include "net/accountrequest.h"
#include "ui/messages.h"
#include "session/session.h"

#include <QDesktopServices>
#include <QJsonValue>
#include <QPointer>
#include <QWidget>

#include <algorithm>

namespace {

const QString kTitle = QStringLiteral("Tesselo");

// The dotted numbers of a version ("0.10.2"), a leading "v" and white space around ignored,
// each without its leading zeros; empty when the text is not such a version.
QStringList versionNumbers(const QString& text)
{
    QString version = text.trimmed();
    if (version.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
        version.remove(0, 1);
    QStringList numbers = version.split(QLatin1Char('.'));
    for (QString& number : numbers) {
        if (number.isEmpty())
            return {};
        for (const QChar c : std::as_const(number))
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return {};
        while (number.size() > 1 && number.startsWith(QLatin1Char('0')))
            number.remove(0, 1);
    }
    return numbers;
}

// Below, equal or above zero as a is older than, the same as or newer than b; a missing
// number counts as 0, so "0.1" is "0.1.0". Numbers of any length compare by their digits.
int compareVersions(const QStringList& a, const QStringList& b)
{
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const QString x = a.value(i, QStringLiteral("0"));
        const QString y = b.value(i, QStringLiteral("0"));
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (const int order = x.compare(y); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

int portOrDefault(const QUrl& url)
{
    if (url.scheme() == QLatin1String("https"))
        return url.port(443);
    if (url.scheme() == QLatin1String("http"))
        return url.port(80);
    return url.port();
}

void requestDownload(QWidget* window, const QString& appKey)
{
    const QPointer<QWidget> guard(window);
    postEmptyAsync(
        window, QStringLiteral("/api/download/qt/") + appKey, [guard](const QJsonObject& reply) {
            const QUrl address = downloadAddress(reply.value(QStringLiteral("url")).toString());
            if (address.isEmpty()) {
                showWarning(guard, kTitle,
                            QStringLiteral("Couldn't get the download link right now."));
                return;
            }
            QDesktopServices::openUrl(address);
        });
}

} // namespace

QUrl downloadAddress(const QString& link)
{
    if (link.isEmpty())
        return {};
    const QString base = serviceBase();
    const QUrl service(base, QUrl::TolerantMode);
    const QUrl address(base + link, QUrl::TolerantMode);
    if (!address.isValid() || address.host().isEmpty() || address.scheme() != service.scheme() ||
        address.host() != service.host() || portOrDefault(address) != portOrDefault(service))
        return {};
    return address;
}

void startUpdateCheck(QWidget* window, const QString& appKey, const QString& version)
{
    // The main window may be closed while a box waits for its answer.
    const QPointer<QWidget> guard(window);
    getAsync(
        window, QStringLiteral("/api/updates?client=qt&app=") + appKey,
        [guard, appKey, version](const QJsonObject& reply) {
            const QString latest = reply.value(QStringLiteral("version")).toString();
            if (latest.isEmpty()) {
                showWarning(guard, kTitle, QStringLiteral("Couldn't check for updates right now."));
                return;
            }
            const QStringList offered = versionNumbers(latest);
            const QStringList running = versionNumbers(version);
            if (offered.isEmpty() || running.isEmpty()) {
                showWarning(guard, kTitle,
                            QStringLiteral("Couldn't read the version the service offers, so no "
                                           "update is offered."));
                return;
            }
            if (compareVersions(offered, running) <= 0) {
                showInformation(guard, kTitle,
                                QStringLiteral("You're on the latest version (v%1).").arg(version));
                return;
            }
            const bool download =
                askYesNo(guard, kTitle,
                         QStringLiteral("Update available: v%1 (you have v%2).\n\nDownload now?")
                             .arg(offered.join(QLatin1Char('.')), version));
            if (download && guard)
                requestDownload(guard, appKey);
        });
}
