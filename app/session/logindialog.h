#pragma once

#include <QDialog>

#include <QPointer>

class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;

// Exchanges the user's work e-mail and password for a bearer token. Accepted once the token is
// held in Session::token and handed to the token store. Closing it while it waits cancels the
// request; the request fails after the client's transfer time-out without data.
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // One sign-in attempt with what the fields hold.
    void doLogin();

    // For a session that expired: the account's e-mail filled in and kept (when known), the
    // password asked for, and why. The session goes on only as the same account: a token for
    // another account than the one known by then (Session::email) is refused and ended.
    void askAgain(const QString& email);

    void done(int result) override;

private:
    void buildLayout();
    // Fields read-only and the button disabled while a request waits, so nothing typed then is
    // lost or sent half.
    void setWaiting(bool waiting);
    // A renewal signed in with typedEmail and got token: true when that is the account the
    // session was of, or that account is not known. Otherwise says why not.
    bool keepsTheAccount(const QString& typedEmail, const QString& token);
    // Shows whose the session is, fills it in and keeps it.
    void lockEmail(const QString& email);

    QLineEdit* emailEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLabel* storeLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* signInButton = nullptr;
    QPointer<QNetworkReply> pending;
    bool emailLocked = false;
    bool renewing = false;
    bool closedWhileWaiting = false;
};
