// The start-up decision: sign in first, or go straight to the board.
#include "session/logindialog.h"
#include "board/mainwindow.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "session/startup.h"
#include "support/testenv.h"
#include "account/signout.h"
#include "notes/notecache.h"
#include "session/tokenstore.h"
#include "ui/messages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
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
    void lockedStoreWaitedForOnce();
    void storeSilentOnTheCacheKeyToldOverTheBoard();
    void renewedSignInTellsOfASilentStore();
    void unconfirmedSignOutFinishedAtNextStart();
    void noticeTakesNoKeyboard();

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

void TestStartup::lockedStoreWaitedForOnce()
{
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_SILENT_STORE"))
        QSKIP("needs the silent store session of with-silent-store.sh");

    // The real credential store, as a locked keyring whose prompt nobody answers leaves it:
    // the stored token is waited for once, and then the store counts as absent. Saving the new
    // token and reading the cache key never wait again.
    constexpr int kTimeoutMs = 1500;
    KeychainTokenStore keychain(QStringLiteral("Larkpad"), kTimeoutMs);
    setTokenStore(&keychain);
    server->enqueue(ScriptedReply::json(200, {{QStringLiteral("token"), QStringLiteral("fresh")}}));
    QStringList notices;
    setMessageHandler([&notices](QWidget*, MessageKind kind, const QString&, const QString& text) {
        notices.append(QString::number(int(kind)) + QLatin1Char('|') + text);
        return false;
    });

    QElapsedTimer clock;
    qint64 askedAt = -1;
    qint64 sentAt = -1;
    qint64 shownAt = -1;
    QString toldInDialog;
    bool dialogSeen = false;
    onModalDialog(
        scope,
        [&](QWidget* dialog) {
            askedAt = clock.elapsed();
            auto* notice = dialog->findChild<QLabel*>(QStringLiteral("storeNoticeLabel"));
            if (notice && notice->isVisibleTo(dialog))
                toldInDialog = notice->text();
            dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"))
                ->setText(QStringLiteral("dana@corvane.example"));
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText(QStringLiteral("pw"));
            sentAt = clock.elapsed();
            dialog->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
        },
        &dialogSeen);
    auto* poll = new QTimer(scope);
    connect(poll, &QTimer::timeout, scope, [&shownAt, &clock, poll] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(window) && window->isVisible()) {
                shownAt = clock.elapsed();
                poll->stop();
                // A turn later, so that whatever the window queued at its start has run.
                QTimer::singleShot(50, window, &QWidget::close);
                return;
            }
        }
    });
    poll->start(5);

    clock.start();
    QCOMPARE(runLarkpad(*qApp), 0);

    QVERIFY(dialogSeen);
    QVERIFY(keychain.unanswered());
    // The one wait, for the stored token.
    QVERIFY2(askedAt >= kTimeoutMs - 100, qPrintable(QString::number(askedAt)));
    // From the sign-in to the board, nothing waits for the store: neither the token's save nor
    // the cache key (each would take a whole time-out).
    QVERIFY(shownAt > sentAt);
    QVERIFY2(shownAt - sentAt < kTimeoutMs,
             qPrintable(QStringLiteral("%1 ms").arg(shownAt - sentAt)));
    // Told once, in the dialog that asked for the sign-in.
    QCOMPARE(toldInDialog, kStoreUnansweredText);
    QVERIFY2(notices.isEmpty(), qPrintable(notices.join(QLatin1Char('\n'))));
    // The token lasted for the run, and no cache was written.
    QCOMPARE(Session::token, QStringLiteral("fresh"));
    QCOMPARE(server->requests().at(1).header("Authorization"), QByteArray("Bearer fresh"));
    QVERIFY(!QFile::exists(state->cachePath()));
}

void TestStartup::storeSilentOnTheCacheKeyToldOverTheBoard()
{
    // The token came from the store, then the cache key's read went unanswered: the board
    // opens without a cache, and says why once it is shown, in a notice that takes nothing.
    class SilentOnCacheKey : public MemoryTokenStore {
    public:
        std::optional<QByteArray> readCacheKey() override
        {
            ++keyReads;
            silent = true;
            return std::nullopt;
        }
        int keyReads = 0;
    };
    SilentOnCacheKey store;
    store.stored = QStringLiteral("tok-store");
    store.keepsCacheKey = true;
    setTokenStore(&store);
    QStringList notices;
    QStringList noticeParents; // their classes: the window is gone once the test looks
    setMessageHandler([&](QWidget* parent, MessageKind kind, const QString&, const QString& text) {
        notices.append(QString::number(int(kind)) + QLatin1Char('|') + text);
        noticeParents.append(parent ? QString::fromLatin1(parent->metaObject()->className())
                                    : QString());
        return false;
    });
    bool dialogSeen = false;
    onModalDialog(
        scope, [](QWidget* dialog) { dialog->close(); }, &dialogSeen);
    // Closed once told, or after a while without.
    auto* poll = new QTimer(scope);
    auto deadline = std::make_shared<QDeadlineTimer>(3000);
    connect(poll, &QTimer::timeout, scope, [&notices, poll, deadline] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(window) && window->isVisible() &&
                (!notices.isEmpty() || deadline->hasExpired())) {
                poll->stop();
                QTimer::singleShot(50, window, &QWidget::close);
                return;
            }
        }
    });
    poll->start(10);

    QCOMPARE(runLarkpad(*qApp), 0);
    QVERIFY(!dialogSeen);
    QCOMPARE(store.keyReads, 1);
    QCOMPARE(notices, QStringList{QString::number(int(MessageKind::Notice)) + QLatin1Char('|') +
                                  kStoreUnansweredText});
    QCOMPARE(noticeParents, QStringList{QStringLiteral("MainWindow")});
    QVERIFY(!QFile::exists(state->cachePath()));
    setTokenStore(nullptr);
}

void TestStartup::renewedSignInTellsOfASilentStore()
{
    // The store answered at the start, and goes unanswered when a renewed sign-in saves its
    // token: the window the sign-in was asked over is told, once.
    class SilentOnWrite : public MemoryTokenStore {
    public:
        bool write(const QString&) override
        {
            silent = true;
            return false;
        }
    };
    SilentOnWrite store;
    setTokenStore(&store);
    QStringList notices;
    QList<QWidget*> noticeParents;
    setMessageHandler([&](QWidget* parent, MessageKind kind, const QString&, const QString& text) {
        notices.append(QString::number(int(kind)) + QLatin1Char('|') + text);
        noticeParents.append(parent);
        return false;
    });
    QWidget window;
    for (int attempt = 0; attempt < 2; ++attempt) {
        server->enqueue(
            ScriptedReply::json(200, {{QStringLiteral("token"), QStringLiteral("renewed")}}));
        QDialog* dialog = signInAgainDialog(&window);
        dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"))
            ->setText(QStringLiteral("dana@corvane.example"));
        dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
            ->setText(QStringLiteral("pw"));
        dialog->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        delete dialog;
    }
    QCOMPARE(Session::token, QStringLiteral("renewed"));
    QCOMPARE(notices, QStringList{QString::number(int(MessageKind::Notice)) + QLatin1Char('|') +
                                  kStoreUnansweredText});
    QCOMPARE(noticeParents, QList<QWidget*>{&window});
    setTokenStore(nullptr);
}

void TestStartup::unconfirmedSignOutFinishedAtNextStart()
{
    // Signed out while the store did not answer, the token it holds stays there; a later start
    // with the store answering removes it rather than signing in with it.
    state->store.stored = QStringLiteral("tok-signed-out");
    state->store.cacheKey = NoteCache::makeKey();
    state->store.keepsCacheKey = true;
    state->store.silent = true;
    Session::token = QStringLiteral("tok-signed-out");
    server->enqueue(ScriptedReply::raw(204, QByteArray(), QByteArray()));
    setRestartHandler([](const QString&) {});
    signOut(nullptr);
    setRestartHandler({});
    QCOMPARE(state->store.stored, QStringLiteral("tok-signed-out"));

    state->store.silent = false;
    server->clearRequests();
    bool dialogSeen = false;
    onModalDialog(
        scope, [](QWidget* dialog) { dialog->close(); }, &dialogSeen);
    bool boardShown = false;
    closeBoardWhenShown(scope, &boardShown);
    QCOMPARE(runLarkpad(*qApp), 0);
    QVERIFY(dialogSeen);
    QVERIFY(!boardShown);
    QVERIFY(server->requests().isEmpty());
    QVERIFY(state->store.stored.isEmpty());
    QVERIFY(state->store.cacheKey.isEmpty());

    // Finished once: the next token kept is read at the start after.
    state->store.stored = QStringLiteral("tok-next");
    dialogSeen = false;
    onModalDialog(
        scope, [](QWidget* dialog) { dialog->close(); }, &dialogSeen);
    closeBoardWhenShown(scope, &boardShown);
    QCOMPARE(runLarkpad(*qApp), 0);
    QVERIFY(!dialogSeen);
    QVERIFY(boardShown);
}

void TestStartup::noticeTakesNoKeyboard()
{
    // The real notice: shown beside a window where the user types, it leaves the keyboard
    // there and blocks nothing.
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClicks(field, QStringLiteral("Buy "));

    showNotice(&window, QStringLiteral("Larkpad"), kStoreUnansweredText);
    auto* box = window.findChild<QMessageBox*>(QStringLiteral("noticeBox"));
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->text(), kStoreUnansweredText);
    QVERIFY(!box->isModal());
    QVERIFY(!QApplication::activeModalWidget());
    // Asks the window system not to activate it (the offscreen platform activates every
    // window it shows, so that much is all a test here can see).
    QVERIFY(box->testAttribute(Qt::WA_ShowWithoutActivating));
    QTest::qWait(50);
    QCOMPARE(window.focusWidget(), field);
    QTest::keyClicks(field, QStringLiteral("milk"));
    QCOMPARE(field->text(), QStringLiteral("Buy milk"));

    const QPointer<QMessageBox> closing(box);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!closing);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
