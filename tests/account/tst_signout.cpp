// Sign-out from the account menu against a real Secret Service: the token, the note cache and
// its key are gone from the store, the disk and the session, the service was asked to end the
// session, the accent stays, the client asks
// to start itself anew and quits.
// with-keyring.sh sets up the store; outside it the case skips.
#include "ui/messages.h"
#include "notes/notecache.h"
#include "account/profilemenu.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "account/signout.h"
#include "support/testenv.h"
#include "session/tokenstore.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace {

QString secretToolLookup(const QString& user = QStringLiteral("token"))
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Larkpad"),
                QStringLiteral("user"), user});
    if (!tool.waitForFinished(10000))
        return QStringLiteral("<secret-tool hung>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QSettings notesSettings()
{
    return QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"));
}

} // namespace

class TestSignOut : public QObject {
    Q_OBJECT

private slots:
    void signOutFromTheMenu();
};

void TestSignOut::signOutFromTheMenu()
{
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_KEYRING"))
        QSKIP("needs the private keyring session of with-keyring.sh");

    RecordingServer server;
    QVERIFY(server.listen());
    ClientTestState state(server.origin());
    setTokenStore(nullptr); // the platform's store
    QVERIFY(tokenStore().write(QStringLiteral("tok-signed-in")));
    QCOMPARE(secretToolLookup(), QStringLiteral("tok-signed-in"));
    Session::token = QStringLiteral("tok-signed-in");
    QVERIFY(openNoteCache(Session::token));
    noteCache()->write({QJsonArray{QJsonObject{{"id", "n1"}}}, {}, QDateTime::currentDateTime()});
    noteCache()->waitForWrites();
    QVERIFY(QFile::exists(state.cachePath()));
    QVERIFY(!secretToolLookup(QStringLiteral("cacheKey")).isEmpty());
    notesSettings().setValue(QStringLiteral("accent"), QStringLiteral("#0F8F8F"));
    notesSettings().setValue(QStringLiteral("token"), QStringLiteral("legacy-tok"));
    int messages = 0;
    setMessageHandler([&messages](QWidget*, MessageKind, const QString&, const QString&) {
        ++messages;
        return false;
    });
    QStringList restarts;
    setRestartHandler([&restarts](const QString& program) { restarts.append(program); });

    QWidget window;
    ProfileMenu::makeButton(&window, QStringLiteral("Notes"), QStringLiteral("notes"),
                            QStringLiteral("0.1.0"));
    window.show();
    QVERIFY(server.waitForRequests(1));
    auto* signOutAction = window.findChild<QAction*>(QStringLiteral("signOutAction"));
    QVERIFY(signOutAction);
    const int requestsBefore = server.requests().size();

    // From inside the running application, as the menu does it; the deadline ends a client
    // that does not quit with another code.
    QTimer::singleShot(0, signOutAction, &QAction::trigger);
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(7); });
    const int exitCode = QApplication::exec();
    setRestartHandler({});

    QCOMPARE(exitCode, 0);
    QCOMPARE(restarts, QStringList{QCoreApplication::applicationFilePath()});
    QVERIFY(Session::token.isEmpty());
    QVERIFY(tokenStore().read().isEmpty());
    QVERIFY(KeychainTokenStore().read().isEmpty());
    QCOMPARE(secretToolLookup(), QString());
    QCOMPARE(secretToolLookup(QStringLiteral("cacheKey")), QString());
    QVERIFY(!QFile::exists(state.cachePath()));
    QVERIFY(!noteCache());
    QVERIFY(!notesSettings().contains(QStringLiteral("token")));
    QCOMPARE(notesSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#0F8F8F"));
    // The service was asked to end the session, once.
    QCOMPARE(server.requests().size(), requestsBefore + 1);
    QCOMPARE(server.requests().last().target, QByteArray("/api/auth/logout"));
    QCOMPARE(server.requests().last().header("Authorization"), QByteArray("Bearer tok-signed-in"));
    QCOMPARE(messages, 0);
}

QTEST_MAIN(TestSignOut)
#include "tst_signout.moc"
