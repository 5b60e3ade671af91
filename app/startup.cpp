#include "startup.h"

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

int runLarkpad(QApplication& app)
{
    if (!ensureSignedIn())
        return 0;

    MainWindow window(nullptr);
    window.show();
    return app.exec();
}
