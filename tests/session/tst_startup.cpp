// The start-up decision: sign in first, or go straight to the board.
#include "session/logindialog.h"
#include "board/mainwindow.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "session/startup.h"
#include "support/testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

namespace {

// Calls act with the first modal dialog that opens, deferred so it runs outside the poll.
void onModalDialog(QObject* context, std::function<void(QWidget*)> act, bool* seen)
{
    auto* poll = new QTimer(context);
    auto deadline = std::make_shared<QDeadlineTimer>(5000);
    QObject::connect(poll, &QTimer::timeout, context, [poll, act, seen, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal && !deadline->hasExpired())
            return;
        poll->deleteLater();
        poll->stop();
        if (!modal)
            return;
        *seen = true;
        QPointer<QWidget> target(modal);
        QTimer::singleShot(0, modal, [target, act] {
            if (target)
                act(target);
        });
    });
    poll->start(10);
}

// Closes the board once it is shown, so the event loop ends.
void closeBoardWhenShown(QObject* context, bool* shown)
{
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, shown] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(window) && window->isVisible()) {
                *shown = true;
                poll->stop();
                poll->deleteLater();
                window->close();
                return;
            }
        }
    });
    poll->start(10);
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rejectingSignInEndsWithZero_data();
    void rejectingSignInEndsWithZero();
    void storedTokenSkipsSignIn_data();
    void storedTokenSkipsSignIn();
    void signingInOpensTheBoard();

private:
    RecordingServer* server = nullptr;
    ClientTestState* state = nullptr;
    QObject* scope = nullptr; // owns one test's pollers, so none outlives its test
};

void TestStartup::init()
{
    server = new RecordingServer(this);
    QVERIFY(server->listen());
    server->setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), QJsonArray()}}));
    server->answerAside("/api/me"); // the account button's own request
    state = new ClientTestState(server->origin());
    scope = new QObject(this);
}

void TestStartup::cleanup()
{
    delete scope;
    delete state;
    delete server;
}

void TestStartup::rejectingSignInEndsWithZero_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("escape");       // else the window is closed
    QTest::addColumn<bool>("whileWaiting"); // while a sign-in waits for a silent service

    QTest::newRow("nothing stored, closed") << QString() << false << false;
    QTest::newRow("nothing stored, escape") << QString() << true << false;
    QTest::newRow("closed while signing in") << QString() << false << true;
    QTest::newRow("escape while signing in") << QString() << true << true;
}

void TestStartup::rejectingSignInEndsWithZero()
{
    QFETCH(QString, stored);
    QFETCH(bool, escape);
    QFETCH(bool, whileWaiting);

    state->store.stored = stored;
    if (whileWaiting)
        server->enqueue(ScriptedReply::held());
    bool dialogSeen = false;
    QString dialogClass;
    const auto leave = [escape](QWidget* dialog) {
        if (escape)
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    };
    onModalDialog(
        scope,
        [&, leave, whileWaiting](QWidget* dialog) {
            dialogClass = QString::fromLatin1(dialog->metaObject()->className());
            if (!whileWaiting) {
                leave(dialog);
                return;
            }
            // Left once the service has the request and keeps it: the wait must end with it.
            auto* held = new QTimer(dialog);
            QObject::connect(held, &QTimer::timeout, dialog, [this, held, dialog, leave] {
                if (server->heldCount() == 0)
                    return;
                held->stop();
                leave(dialog);
            });
            held->start(10);
            dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"))
                ->setText(QStringLiteral("a@corvane.example"));
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText(QStringLiteral("pw"));
            dialog->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
        },
        &dialogSeen);

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runLarkpad(*qApp), 0);
    // Well before the transfer time-out: closing cancels the request rather than waiting it out.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(dialogSeen);
    QCOMPARE(dialogClass, QStringLiteral("LoginDialog"));
    // No board was built: at most the sign-in reached the service.
    for (const RecordedRequest& request : server->requests())
        QCOMPARE(request.target, QByteArray("/api/auth/native-login"));
    QVERIFY(Session::token.isEmpty());
}

void TestStartup::storedTokenSkipsSignIn_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("legacy");
    QTest::addColumn<QByteArray>("authorization");

    QTest::newRow("token in the store") << "tok-store"
                                        << "" << QByteArray("Bearer tok-store");
    QTest::newRow("legacy settings token") << ""
                                           << "tok-legacy" << QByteArray("Bearer tok-legacy");
    QTest::newRow("store and a legacy settings token")
        << "tok-store"
        << "tok-legacy" << QByteArray("Bearer tok-store");
}

void TestStartup::storedTokenSkipsSignIn()
{
    QFETCH(QString, stored);
    QFETCH(QString, legacy);
    QFETCH(QByteArray, authorization);

    state->store.stored = stored;
    if (!legacy.isEmpty())
        QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
            .setValue(QStringLiteral("token"), legacy);

    bool dialogSeen = false;
    onModalDialog(
        scope, [](QWidget* dialog) { dialog->close(); }, &dialogSeen);
    bool boardShown = false;
    closeBoardWhenShown(scope, &boardShown);

    QCOMPARE(runLarkpad(*qApp), 0);
    QVERIFY(!dialogSeen);
    QVERIFY(boardShown);
    QVERIFY(server->requests().size() >= 1);
    QCOMPARE(server->requests().first().target, QByteArray("/api/notes?archived=false"));
    QCOMPARE(server->requests().first().header("Authorization"), authorization);

    // A legacy token now lives in the store only, and never stays in the settings.
    QCOMPARE(state->store.stored, stored.isEmpty() ? legacy : stored);
    QVERIFY(!QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
                 .contains(QStringLiteral("token")));
}

void TestStartup::signingInOpensTheBoard()
{
    server->enqueue(ScriptedReply::json(200, {{QStringLiteral("token"), QStringLiteral("fresh")}}));
    bool dialogSeen = false;
    onModalDialog(
        scope,
        [](QWidget* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"))
                ->setText(QStringLiteral("dana@corvane.example"));
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText(QStringLiteral("pw"));
            dialog->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
        },
        &dialogSeen);
    bool boardShown = false;
    closeBoardWhenShown(scope, &boardShown);

    QCOMPARE(runLarkpad(*qApp), 0);
    QVERIFY(dialogSeen);
    QVERIFY(boardShown);
    QCOMPARE(Session::token, QStringLiteral("fresh"));
    QCOMPARE(state->store.stored, QStringLiteral("fresh"));
    QCOMPARE(server->requests().at(0).target, QByteArray("/api/auth/native-login"));
    QCOMPARE(server->requests().at(1).target, QByteArray("/api/notes?archived=false"));
    QCOMPARE(server->requests().at(1).header("Authorization"), QByteArray("Bearer fresh"));
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
