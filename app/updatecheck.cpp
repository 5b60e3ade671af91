/*
 * Checks the service for a newer client and offers its download. The version in the reply is
 * compared with the running one; a yes leads to a second request for a download link.
 * downloadAddress keeps that link only when its scheme, host and port match the service base, and
 * only then is it opened in the browser. Both replies arrive asynchronously, so each callback
 * reaches the window only through a QPointer, which may be null by then.
 */
#include "updatecheck.h"

#include "accountrequest.h"
#include "messages.h"
#include "session.h"

#include <QDesktopServices>
#include <QJsonValue>
#include <QPointer>
#include <QWidget>

namespace {

const QString kTitle = QStringLiteral("Tesselo");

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
    // The link is joined to the base by plain text concatenation. The result is kept only when its
    // scheme, host and port equal the service's; otherwise it is an empty QUrl, which the caller
    // treats as no link.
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
            // A plain equality test: any other version text, older or newer, is offered as an
            // update.
            if (latest == version) {
                showInformation(guard, kTitle,
                                QStringLiteral("You're on the latest version (v%1).").arg(version));
                return;
            }
            const bool download =
                askYesNo(guard, kTitle,
                         QStringLiteral("Update available: v%1 (you have v%2).\n\nDownload now?")
                             .arg(latest, version));
            // guard is tested again because askYesNo may run a nested event loop, during which the
            // window can close.
            if (download && guard)
                requestDownload(guard, appKey);
        });
}
