// Sign-out: the session ended on the service and forgotten here, then the client started anew.
#include "account/signout.h"

#include "ui/messages.h"
#include "notes/activestore.h"
#include "notes/notecache.h"
#include "notes/waitingtexts.h"
#include "session/session.h"
#include "session/tokenstore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QWidget>

namespace {

RestartHandler& restartHandler()
{
    static RestartHandler handler;
    return handler;
}

// Asks the service to revoke the token: POST with the bearer header and no body. True when
// the token no longer works there, revoked now (2xx) or refused already (401), or when the
// service has no such request (404, 405): it has no session to end, so there is nothing to
// warn about. Silence, a refused connection and 5xx are failures.
bool revokeToken()
{
    if (Session::token.isEmpty())
        return true;
    QNetworkAccessManager manager;
    manager.setTransferTimeout(kSignOutWaitMs);
    QNetworkReply* reply =
        manager.sendCustomRequest(Session::authReq(serviceUrl(QStringLiteral("/api/auth/logout"))),
                                  QByteArrayLiteral("POST"));
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kSignOutWaitMs);
    // No click or key reaches the windows meanwhile: nothing new starts on a session that ends.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    const int status = reply->isFinished()
                           ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                           : 0;
    reply->abort();
    delete reply;
    return (status >= 200 && status < 300) || status == 401 || status == 404 || status == 405;
}

} // namespace

void setRestartHandler(RestartHandler handler)
{
    restartHandler() = std::move(handler);
}

void signOut(QWidget* window)
{
    if (signingOut())
        return;
    // Changes that never reached the service go with the local store.
    if (LocalStore* store = localStore()) {
        const int waiting = store->waitingNotes();
        if (waiting > 0 && !askSignOutAnyway(window, QStringLiteral("Larkpad"),
                                             signOutWithChangesText(waiting)))
            return;
    }
    setSigningOut(true);
    const QPointer<QWidget> guard(window);

    const bool ended = revokeToken();
    Session::token.clear();
    forgetLocalStore();
    forgetNoteCache();
    forgetStoredToken();
    if (!ended)
        showWarning(guard, QStringLiteral("Tesselo"),
                    QStringLiteral("You're signed out on this computer, but the service couldn't "
                                   "be told to end the session."));
    const QString program = QCoreApplication::applicationFilePath();
    if (restartHandler())
        restartHandler()(program);
    else
        QProcess::startDetached(program, {});
    setSigningOut(false);
    QCoreApplication::quit();
}
