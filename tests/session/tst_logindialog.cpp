// The sign-in dialog: its states, its messages and the request it sends.
#include "net/apiclient.h"
#include "session/logindialog.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"
#include "ui/messages.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Finds the dialog's widgets by object name; a name the dialog does not use leaves that pointer
// null, which complete() reports.
struct DialogParts {
    explicit DialogParts(LoginDialog& dialog)
        : email(dialog.findChild<QLineEdit*>(QStringLiteral("emailEdit"))),
          password(dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))),
          status(dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))),
          button(dialog.findChild<QPushButton*>(QStringLiteral("signInButton")))
    {}
    bool complete() const { return email && password && status && button; }

    QLineEdit* email;
    QLineEdit* password;
    QLabel* status;
    QPushButton* button;
};

// Shown whenever no usable answer arrives: a failed connection, a timeout, a reply that is not
// JSON, or one without a token or a detail.
const QString kUnreachable = QStringLiteral("Can't reach the server. Check your connection.");

} // namespace

class TestLoginDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void looksAsBuilt();
    void attempt_data();
    void attempt();
    void signingInStateWhileWaiting();
    void returnOnlyInPasswordField();
    void refusingStoreStillSignsIn();
    void unreachableService();
    void silentServiceTimesOut();
    void askAgainKeepsTheAccount();
    void unansweredStoreToldOnce();

private:
    // Both are created in init() and deleted in cleanup(), so each test starts with a fresh server
    // and client state.
    RecordingServer* server = nullptr;
    ClientTestState* state = nullptr;
};

void TestLoginDialog::init()
{
    server = new RecordingServer(this);
    QVERIFY(server->listen());
    // The client state is built from the recording server's origin, so the dialog's requests reach
    // that server.
    state = new ClientTestState(server->origin());
}

void TestLoginDialog::cleanup()
{
    // The client state is deleted before the server it points at.
    delete state;
    delete server;
}

void TestLoginDialog::looksAsBuilt()
{
    LoginDialog dialog;
    DialogParts parts(dialog);
    QVERIFY(parts.complete());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Sign in - Larkpad"));
    QCOMPARE(dialog.minimumWidth(), 380);
    QCOMPARE(parts.email->placeholderText(), QStringLiteral("Work email"));
    QCOMPARE(parts.password->placeholderText(), QStringLiteral("Password"));
    QCOMPARE(parts.password->echoMode(), QLineEdit::Password);
    QCOMPARE(parts.button->text(), QStringLiteral("Sign in"));
    QVERIFY(parts.button->isEnabled());
    QVERIFY(parts.status->text().isEmpty());
    QCOMPARE(parts.status->styleSheet(), QStringLiteral("color:#c62828"));
    auto* header = dialog.findChild<QLabel*>(QStringLiteral("headerLabel"));
    QVERIFY(header);
    QVERIFY(
        header->text().contains(QStringLiteral("Sign in with your Corvane organization account")));
}

// Each row gives what is typed, the scripted reply's status and body, the status label text
// afterwards, whether the dialog accepts, and the email expected in the request body.
void TestLoginDialog::attempt_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status"); // -1: no request expected
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message"); // statusLabel afterwards
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("sentEmail");

    const QByteArray ok = R"({"token":"tok-1"})";
    QTest::newRow("both empty") << ""
                                << "" << -1 << QByteArray() << "Enter your email and password."
                                << false << "";
    QTest::newRow("no password") << "a@corvane.example"
                                 << "" << -1 << QByteArray() << "Enter your email and password."
                                 << false << "";
    QTest::newRow("no email") << ""
                              << "pw" << -1 << QByteArray() << "Enter your email and password."
                              << false << "";
    // Spaces and tabs around the email are trimmed before sending, the password goes as typed, and
    // an accepted dialog keeps showing the waiting text.
    QTest::newRow("email trimmed, password kept")
        << "  a@corvane.example \t"
        << " p w " << 200 << ok << "Signing in..." << true << "a@corvane.example";
    // Only an email that is empty as typed stops the request; three spaces still send one, trimmed
    // to an empty email, and the server's detail is shown.
    QTest::newRow("spaces-only email is sent empty")
        << "   "
        << "pw" << 400 << QByteArray(R"({"detail":"Enter an e-mail address."})")
        << "Enter an e-mail address." << false << "";
    // The detail is shown as sent, markup included.
    QTest::newRow("error with detail shown unchanged")
        << "a@corvane.example"
        << "bad" << 401 << QByteArray(R"({"detail":"Wrong e-mail or <b>password</b>."})")
        << "Wrong e-mail or <b>password</b>." << false << "a@corvane.example";
    // A status outside success makes the attempt fail even if the body carries a token.
    QTest::newRow("error with a token is still an error")
        << "a@corvane.example"
        << "pw" << 429 << QByteArray(R"({"token":"t","detail":"Too many attempts."})")
        << "Too many attempts." << false << "a@corvane.example";
    // A body that is not JSON falls back to the unreachable message, whatever the status.
    QTest::newRow("html error") << "a@corvane.example"
                                << "pw" << 500 << QByteArray("<html>Bad gateway</html>")
                                << kUnreachable << false << "a@corvane.example";
    QTest::newRow("success without token or detail")
        << "a@corvane.example"
        << "pw" << 200 << QByteArray("{}") << kUnreachable << false << "a@corvane.example";
    // An empty token counts as no token, so the detail is shown instead.
    QTest::newRow("success with empty token and detail")
        << "a@corvane.example"
        << "pw" << 200 << QByteArray(R"({"token":"","detail":"Plan ended."})") << "Plan ended."
        << false << "a@corvane.example";
    // A token that is not a string is not taken.
    QTest::newRow("token that is not text") << "a@corvane.example"
                                            << "pw" << 200 << QByteArray(R"({"token":42})")
                                            << kUnreachable << false << "a@corvane.example";
}

void TestLoginDialog::attempt()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    QFETCH(bool, accepted);
    QFETCH(QString, sentEmail);

    // Setting a token first lets the test check that the request carries no Authorization header
    // and that a failed attempt leaves the token unchanged.
    Session::token = QStringLiteral("never-sent"); // sign-in carries no Authorization
    // Only rows that expect a request get a scripted reply.
    if (status >= 0)
        server->enqueue(ScriptedReply::raw(status, reply, "application/json"));

    LoginDialog dialog;
    DialogParts parts(dialog);
    parts.email->setText(email);
    parts.password->setText(password);
    // The checks follow the click at once, so the attempt, reply included, has finished by the
    // time the click returns.
    QTest::mouseClick(parts.button, Qt::LeftButton);

    QCOMPARE(parts.status->text(), message);
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    // The button stays disabled only after the dialog accepts; every failure enables it again.
    QCOMPARE(parts.button->isEnabled(), !accepted);
    // The fields keep what was typed in every case.
    QCOMPARE(parts.email->text(), email);
    QCOMPARE(parts.password->text(), password);

    if (status < 0) {
        // A short wait gives a request sent late time to arrive before the test checks that none
        // was sent.
        QTest::qWait(50);
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(Session::token, QStringLiteral("never-sent"));
        return;
    }
    QCOMPARE(server->requests().size(), 1);
    const RecordedRequest& request = server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/api/auth/native-login"));
    QVERIFY(!request.hasHeader("Authorization"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    const QJsonObject body{{QStringLiteral("email"), sentEmail},
                           {QStringLiteral("password"), password}};
    // The body must equal the indented JSON serialization byte for byte, with the trimmed email
    // and the password as typed.
    QCOMPARE(request.body, QJsonDocument(body).toJson(QJsonDocument::Indented));

    // On acceptance the token is both in memory and written to the store exactly once; otherwise
    // neither changes.
    QCOMPARE(Session::token, accepted ? QStringLiteral("tok-1") : QStringLiteral("never-sent"));
    QCOMPARE(state->store.stored, accepted ? QStringLiteral("tok-1") : QString());
    QCOMPARE(state->store.writes, accepted ? 1 : 0);
}

void TestLoginDialog::signingInStateWhileWaiting()
{
    // A held reply keeps the request open, so the dialog's waiting state can be looked at.
    server->enqueue(ScriptedReply::held());
    LoginDialog dialog;
    DialogParts parts(dialog);
    dialog.show();
    parts.email->setText(QStringLiteral("a@corvane.example"));
    parts.password->setText(QStringLiteral("pw"));

    bool checked = false;
    // The zero-delay timer fires while doLogin() is still waiting for the reply, so these checks
    // run in the middle of the attempt.
    QTimer::singleShot(0, &dialog, [&] {
        QVERIFY(server->waitForRequests(1));
        QVERIFY(!parts.button->isEnabled());
        QCOMPARE(parts.status->text(), QStringLiteral("Signing in..."));
        // What is typed now is neither lost nor sent half: the fields take nothing.
        QVERIFY(parts.email->isReadOnly() && parts.password->isReadOnly());
        QTest::keyClicks(parts.email, QStringLiteral("x"));
        QTest::keyClicks(parts.password, QStringLiteral("y"));
        // Return in the password field during an attempt must not start a second request.
        QTest::keyClick(parts.password, Qt::Key_Return);
        QCOMPARE(parts.email->text(), QStringLiteral("a@corvane.example"));
        QCOMPARE(parts.password->text(), QStringLiteral("pw"));
        QCOMPARE(server->requests().size(), 1);
        checked = true;
        // Answering the held request with 401 ends the attempt and lets doLogin() return.
        server->releaseHeld(
            ScriptedReply::json(401, {{QStringLiteral("detail"), QStringLiteral("No.")}}));
    });
    dialog.doLogin();

    // Proves the checks in the timer ran before doLogin() returned.
    QVERIFY(checked);
    QCOMPARE(parts.status->text(), QStringLiteral("No."));
    QVERIFY(parts.button->isEnabled());
    QVERIFY(!parts.email->isReadOnly() && !parts.password->isReadOnly());
}

void TestLoginDialog::returnOnlyInPasswordField()
{
    // Every request gets a 401 with an empty body, which has no detail and so yields the
    // unreachable message.
    server->setDefaultReply(ScriptedReply::json(401, {}));
    LoginDialog dialog;
    DialogParts parts(dialog);
    dialog.show();
    parts.email->setText(QStringLiteral("a@corvane.example"));
    parts.password->setText(QStringLiteral("pw"));

    // Return in the e-mail field starts nothing: the button is not the dialog's default.
    QTest::keyClick(parts.email, Qt::Key_Return);
    QTest::qWait(50);
    QVERIFY(server->requests().isEmpty());
    QVERIFY(parts.status->text().isEmpty());

    // One attempt per Return, also when it fails and the button is enabled again.
    QTest::keyClick(parts.password, Qt::Key_Return);
    QTest::qWait(50);
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(parts.status->text(), kUnreachable);
}

void TestLoginDialog::refusingStoreStillSignsIn()
{
    // A store that refuses to keep the token does not stop the sign-in: the dialog accepts, the
    // token lives in memory, and one write is still attempted.
    state->store.available = false;
    server->enqueue(ScriptedReply::json(200, {{QStringLiteral("token"), QStringLiteral("mem")}}));
    LoginDialog dialog;
    DialogParts parts(dialog);
    parts.email->setText(QStringLiteral("a@corvane.example"));
    parts.password->setText(QStringLiteral("pw"));
    dialog.doLogin();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(Session::token, QStringLiteral("mem"));
    QCOMPARE(state->store.writes, 1);
}

void TestLoginDialog::unreachableService()
{
    // Points the client at a local address where the test expects the connection to fail.
    qputenv("TESSELO_API", "http://127.0.0.1:1");
    LoginDialog dialog;
    DialogParts parts(dialog);
    parts.email->setText(QStringLiteral("a@corvane.example"));
    parts.password->setText(QStringLiteral("pw"));
    dialog.doLogin();

    QCOMPARE(parts.status->text(), kUnreachable);
    QVERIFY(parts.button->isEnabled());
    QVERIFY(Session::token.isEmpty());
}

void TestLoginDialog::silentServiceTimesOut()
{
    // A service that takes the request and never answers ends the attempt like a refusal.
    ApiClient::setTransferTimeoutMs(300);
    // The held reply never arrives, so the 300 ms transfer timeout is what ends the attempt.
    server->enqueue(ScriptedReply::held());
    LoginDialog dialog;
    DialogParts parts(dialog);
    parts.email->setText(QStringLiteral("a@corvane.example"));
    parts.password->setText(QStringLiteral("pw"));
    dialog.doLogin();

    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(parts.status->text(), kUnreachable);
    QVERIFY(parts.button->isEnabled());
    QVERIFY(!parts.password->isReadOnly());
    QVERIFY(Session::token.isEmpty());
    // Releases the request still held by the server once the checks are done.
    server->releaseHeld();
}

void TestLoginDialog::askAgainKeepsTheAccount()
{
    server->enqueue(ScriptedReply::json(401, {{QStringLiteral("detail"), QStringLiteral("No.")}}));
    LoginDialog dialog;
    DialogParts parts(dialog);
    // askAgain() fills in the given email, makes it read-only and shows a status text before any
    // attempt.
    dialog.askAgain(QStringLiteral("ann@corvane.example"));
    QCOMPARE(parts.email->text(), QStringLiteral("ann@corvane.example"));
    QVERIFY(parts.email->isReadOnly());
    QVERIFY(!parts.status->text().isEmpty());
    parts.password->setText(QStringLiteral("wrong"));
    dialog.doLogin();
    QCOMPARE(parts.status->text(), QStringLiteral("No."));
    // After a failed attempt the email stays locked to the account while the password can be typed
    // again.
    QVERIFY(parts.email->isReadOnly());
    QVERIFY(!parts.password->isReadOnly());
}

void TestLoginDialog::unansweredStoreToldOnce()
{
    // A store that answered says nothing.
    {
        LoginDialog dialog;
        auto* notice = dialog.findChild<QLabel*>(QStringLiteral("storeNoticeLabel"));
        QVERIFY(notice);
        // isVisibleTo() tells whether the label would show with the dialog, without showing the
        // dialog.
        QVERIFY(!notice->isVisibleTo(&dialog));
    }

    // One that did not: the sign-in is asked for although a token may be stored, so the first
    // dialog says why, and what it means for this run; a later one no longer does.
    state->store.stored = QStringLiteral("tok-stored");
    // A silent store is one that gave no answer; only dialogs created after this see it.
    state->store.silent = true;
    {
        LoginDialog dialog;
        auto* notice = dialog.findChild<QLabel*>(QStringLiteral("storeNoticeLabel"));
        QVERIFY(notice->isVisibleTo(&dialog));
        // Plain text format keeps the notice from being read as markup.
        QCOMPARE(notice->text(), kStoreUnansweredText);
        QCOMPARE(notice->textFormat(), Qt::PlainText);

        // Signing in keeps the token in memory, and the store is not asked to keep it.
        server->enqueue(
            ScriptedReply::json(200, {{QStringLiteral("token"), QStringLiteral("mem")}}));
        DialogParts parts(dialog);
        parts.email->setText(QStringLiteral("a@corvane.example"));
        parts.password->setText(QStringLiteral("pw"));
        dialog.doLogin();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(Session::token, QStringLiteral("mem"));
        // The store still holds the older token, so the new one was not written to it.
        QCOMPARE(state->store.stored, QStringLiteral("tok-stored"));
    }
    // A dialog created after the notice has been shown once no longer shows it.
    LoginDialog later;
    QVERIFY(!later.findChild<QLabel*>(QStringLiteral("storeNoticeLabel"))->isVisibleTo(&later));
}

QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
