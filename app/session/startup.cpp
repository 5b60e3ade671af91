// The client's start: the token to start with or the sign-in, the note cache, the main window
// and the event loop.
#include "session/startup.h"

#include "net/apiclient.h"
#include "session/logindialog.h"
#include "board/mainwindow.h"
#include "notes/notecache.h"
#include "session/session.h"
#include "session/tokenstore.h"

#include <QApplication>

bool ensureSignedIn()
{
    Session::token = loadStoredToken();
    if (Session::token.isEmpty()) {
        LoginDialog dialog(nullptr);
        if (dialog.exec() != QDialog::Accepted)
            return false;
    }
    openNoteCache(Session::token);
    return true;
}

QDialog* signInAgainDialog(QWidget* over)
{
    auto* dialog = new LoginDialog(over);
    dialog->askAgain(Session::email);
    // The cache is sealed for one session: a renewed one carries on with a cache of its own.
    QObject::connect(dialog, &QDialog::accepted, dialog, [] { openNoteCache(Session::token); });
    return dialog;
}

int runLarkpad(QApplication& app)
{
    if (!ensureSignedIn())
        return 0;

    ApiClient::setReauthenticator(signInAgainDialog);

    int exitCode = 0;
    {
        MainWindow window(nullptr);
        window.show();
        exitCode = app.exec();
    }
    // The cache's last write ends while the application still exists.
    closeNoteCache();
    return exitCode;
}
