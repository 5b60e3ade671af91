// The sign-in dialog: the user's e-mail and password exchanged for a bearer token.
#include "session/logindialog.h"

#include "net/apiclient.h"
#include "session/session.h"
#include "session/tokenstore.h"
#include "ui/messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Ends a session the client will not use on the service, without waiting for the answer.
void endUnusedSession(const QString& token)
{
    auto* manager = new QNetworkAccessManager(QCoreApplication::instance());
    manager->setTransferTimeout(ApiClient::transferTimeoutMs());
    QNetworkRequest request(serviceUrl(QStringLiteral("/api/auth/logout")));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = manager->sendCustomRequest(request, QByteArrayLiteral("POST"));
    QObject::connect(reply, &QNetworkReply::finished, manager, &QObject::deleteLater);
}

} // namespace

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("loginDialog"));
    setWindowTitle(QStringLiteral("Sign in - Larkpad"));
    setMinimumWidth(380);
    buildLayout();

    connect(signInButton, &QPushButton::clicked, this, [this] { doLogin(); });
    connect(passwordEdit, &QLineEdit::returnPressed, this, [this] { doLogin(); });
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::buildLayout()
{
    auto* header =
        new QLabel(QStringLiteral("<b style='font-size:16px;color:#F59E0B'>Larkpad</b><br>"
                                  "Sign in with your Corvane organization account"));
    header->setObjectName(QStringLiteral("headerLabel"));
    header->setWordWrap(true);

    emailEdit = new QLineEdit;
    emailEdit->setObjectName(QStringLiteral("emailEdit"));
    emailEdit->setPlaceholderText(QStringLiteral("Work email"));
    emailEdit->setAccessibleName(QStringLiteral("Work email"));

    passwordEdit = new QLineEdit;
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(QStringLiteral("Password"));
    passwordEdit->setAccessibleName(QStringLiteral("Password"));

    // Why the sign-in is asked for although one may be stored: the credential store did not
    // answer. Said here when this is the first place it can be said.
    storeLabel = new QLabel;
    storeLabel->setObjectName(QStringLiteral("storeNoticeLabel"));
    storeLabel->setWordWrap(true);
    storeLabel->setTextFormat(Qt::PlainText);
    const bool storeUnanswered = tokenStore().takeUnansweredNotice();
    storeLabel->setText(storeUnanswered ? kStoreUnansweredText : QString());
    storeLabel->setVisible(storeUnanswered);

    statusLabel = new QLabel;
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setStyleSheet(QStringLiteral("color:#c62828"));
    statusLabel->setWordWrap(true);

    signInButton = new QPushButton(QStringLiteral("Sign in"));
    signInButton->setObjectName(QStringLiteral("signInButton"));
    // Not the dialog's default button: Return in the password field already signs in through
    // its own connection, and a default button would send a second attempt after a failure.
    signInButton->setAutoDefault(false);
    signInButton->setStyleSheet(
        QStringLiteral("background:#F59E0B;color:white;padding:8px;font-weight:600;"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header);
    layout->addWidget(storeLabel);
    layout->addWidget(emailEdit);
    layout->addWidget(passwordEdit);
    layout->addWidget(statusLabel);
    layout->addWidget(signInButton);
}

void LoginDialog::askAgain(const QString& email)
{
    renewing = true;
    emailEdit->setText(email);
    emailLocked = !email.isEmpty();
    emailEdit->setReadOnly(emailLocked);
    statusLabel->setText(QStringLiteral("Your session has expired. Enter your password to "
                                        "sign in again."));
    (emailLocked ? passwordEdit : emailEdit)->setFocus();
}

void LoginDialog::done(int result)
{
    if (pending) {
        closedWhileWaiting = true;
        pending->abort();
    }
    QDialog::done(result);
}

void LoginDialog::setWaiting(bool waiting)
{
    emailEdit->setReadOnly(waiting || emailLocked);
    passwordEdit->setReadOnly(waiting);
    signInButton->setEnabled(!waiting);
}

void LoginDialog::doLogin()
{
    // Return in the password field reaches here while an attempt waits; one at a time.
    if (pending)
        return;
    const QString email = emailEdit->text();
    const QString password = passwordEdit->text();
    if (email.isEmpty() || password.isEmpty()) {
        statusLabel->setText(QStringLiteral("Enter your email and password."));
        return;
    }

    setWaiting(true);
    statusLabel->setText(QStringLiteral("Signing in..."));

    QNetworkAccessManager manager;
    QNetworkRequest request(serviceUrl(QStringLiteral("/api/auth/native-login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(ApiClient::transferTimeoutMs());
    const QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                           {QStringLiteral("password"), password}};
    QNetworkReply* reply =
        manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    pending = reply;
    closedWhileWaiting = false;

    // The dialog keeps repainting while it waits, and may be closed or destroyed meanwhile.
    QPointer<LoginDialog> self(this);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    // A reply aborted (time-out, or the dialog closed) is closed and has nothing to read.
    const QByteArray replyBytes = reply->isOpen() ? reply->readAll() : QByteArray();
    const bool failed = reply->error() != QNetworkReply::NoError;
    reply->deleteLater();
    if (!self)
        return;
    pending = nullptr;
    setWaiting(false);
    if (closedWhileWaiting)
        return;

    const QJsonObject answer = QJsonDocument::fromJson(replyBytes).object();
    const QString token = answer.value(QStringLiteral("token")).toString();
    if (!failed && !token.isEmpty()) {
        if (!keepsTheAccount(email.trimmed(), token)) {
            // Nobody uses it: ended at once rather than left valid on the service.
            endUnusedSession(token);
            return;
        }
        if (!self)
            return;
        signInButton->setEnabled(false);
        Session::token = token;
        Session::email = email.trimmed();
        // A store that refuses the token leaves it in memory for this run. The write may wait
        // for the store, so the dialog is checked again afterwards.
        keepStoredToken(token);
        if (self)
            accept();
        return;
    }

    const QString detail = answer.value(QStringLiteral("detail")).toString();
    statusLabel->setText(detail.isEmpty()
                             ? QStringLiteral("Can't reach the server. Check your connection.")
                             : detail);
}

bool LoginDialog::keepsTheAccount(const QString& typedEmail, const QString& token)
{
    // Known only now when the account reply came while this dialog was open.
    const QString expected = Session::email;
    if (!renewing || emailLocked || expected.isEmpty() || typedEmail == expected)
        return true;

    // Typed otherwise: the service says whose the token is.
    setWaiting(true);
    QNetworkAccessManager manager;
    QNetworkRequest request(serviceUrl(QStringLiteral("/api/me")));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setTransferTimeout(ApiClient::transferTimeoutMs());
    QNetworkReply* reply = manager.get(request);
    pending = reply;
    QPointer<LoginDialog> self(this);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray replyBytes = reply->isOpen() ? reply->readAll() : QByteArray();
    const bool failed = reply->error() != QNetworkReply::NoError;
    reply->deleteLater();
    if (!self)
        return false;
    pending = nullptr;
    setWaiting(false);
    if (closedWhileWaiting)
        return false;

    const QString account = QJsonDocument::fromJson(replyBytes)
                                .object()
                                .value(QStringLiteral("user"))
                                .toObject()
                                .value(QStringLiteral("email"))
                                .toString();
    if (!failed && account == expected)
        return true;
    lockEmail(expected);
    statusLabel->setText(
        failed || account.isEmpty()
            ? QStringLiteral("Couldn't check which account this is. Check your connection and "
                             "try again.")
            : QStringLiteral("This window shows the notes of %1. Sign in as %1, or sign out "
                             "first to use another account.")
                  .arg(expected));
    return false;
}

void LoginDialog::lockEmail(const QString& email)
{
    emailEdit->setText(email);
    emailLocked = true;
    emailEdit->setReadOnly(true);
    passwordEdit->clear();
    passwordEdit->setFocus();
}
