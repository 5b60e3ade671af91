// The client's start: the token to start with or the sign-in, the note cache, the main window
// and the event loop.
#include "session/startup.h"

#include "net/apiclient.h"
#include "session/logindialog.h"
#include "board/mainwindow.h"
#include "notes/activestore.h"
#include "notes/notecache.h"
#include "session/session.h"
#include "session/tokenstore.h"
#include "ui/messages.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

namespace {

// Tells the user, once a run, that the credential store did not answer, in a notice that takes
// nothing from what the user is doing.
void tellWhenStoreUnanswered(QWidget* over)
{
    if (tokenStore().takeUnansweredNotice())
        showNotice(over, QStringLiteral("Larkpad"), kStoreUnansweredText);
}

} // namespace

bool ensureSignedIn()
{
    Session::token = loadStoredToken();
    if (Session::token.isEmpty()) {
        LoginDialog dialog(nullptr);
        if (dialog.exec() != QDialog::Accepted)
            return false;
    }
    openNoteCache(Session::token);
    // The account's local store; the account opened last while the service has not named it.
    openLocalStore(Session::email);
    return true;
}

QDialog* signInAgainDialog(QWidget* over)
{
    auto* dialog = new LoginDialog(over);
    dialog->askAgain(Session::email);
    // The cache is sealed for one session: a renewed one carries on with a cache of its own.
    const QPointer<QWidget> window(over);
    QObject::connect(dialog, &QDialog::accepted, dialog, [window] {
        openNoteCache(Session::token);
        // The same account keeps its store, and the changes waiting in it.
        openLocalStore(Session::email);
        tellWhenStoreUnanswered(window);
    });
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
        // A store that went unanswered before the window existed is told of over it.
        QTimer::singleShot(0, &window, [&window] { tellWhenStoreUnanswered(&window); });
        exitCode = app.exec();
    }
    // The cache's last write ends while the application still exists.
    closeNoteCache();
    closeLocalStore();
    return exitCode;
}
