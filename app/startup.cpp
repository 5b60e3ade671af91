#include "startup.h"

#include "apiclient.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "session.h"
#include "tokenstore.h"

#include <QApplication>

bool ensureSignedIn()
{
    Session::token = loadStoredToken();
    if (!Session::token.isEmpty())
        return true;

    LoginDialog dialog(nullptr);
    return dialog.exec() == QDialog::Accepted;
}

QDialog* signInAgainDialog(QWidget* over)
{
    auto* dialog = new LoginDialog(over);
    dialog->askAgain(Session::email);
    return dialog;
}

int runLarkpad(QApplication& app)
{
    if (!ensureSignedIn())
        return 0;

    ApiClient::setReauthenticator(signInAgainDialog);

    MainWindow window(nullptr);
    window.show();
    return app.exec();
}
