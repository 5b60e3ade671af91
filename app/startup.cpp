/*
 * Starts a run: takes the stored token or asks for a sign-in, opens that account's note cache,
 * runs the main window's event loop, and closes the cache once the window is gone.
 */
#include "startup.h"

#include "logindialog.h"
#include "mainwindow.h"
#include "notecache.h"
#include "session.h"
#include "tokenstore.h"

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

int runLarkpad(QApplication& app)
{
    if (!ensureSignedIn())
        return 0;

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
