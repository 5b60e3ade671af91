/*
 * Signs out locally: clears the session token, the note cache and the stored token, then starts
 * the executable anew through the installed handler (detached when none is set) and quits.
 */
#include "signout.h"

#include "notecache.h"
#include "session.h"
#include "tokenstore.h"

#include <QCoreApplication>
#include <QProcess>

namespace {

RestartHandler& restartHandler()
{
    static RestartHandler handler;
    return handler;
}

} // namespace

void setRestartHandler(RestartHandler handler)
{
    restartHandler() = std::move(handler);
}

void signOut()
{
    Session::token.clear();
    forgetNoteCache();
    forgetStoredToken();
    const QString program = QCoreApplication::applicationFilePath();
    if (restartHandler())
        restartHandler()(program);
    else
        QProcess::startDetached(program, {});
    QCoreApplication::quit();
}
