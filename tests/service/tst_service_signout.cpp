// The client's sign-out against the real notes service: the token it held stops working there,
// and the account's other sessions go on.
#include "servicefixture.h"

#include "ui/messages.h"
#include "session/session.h"
#include "account/signout.h"
#include "support/testenv.h"

#include <QTemporaryDir>
#include <QtTest>

class TestServiceSignOut : public QObject {
    Q_OBJECT

private slots:
    void signedOutTokenIsRefused();
};

// Two sign-ins to the same account give two live tokens, so the test can show that sign-out ends
// only the session whose token the client holds.
void TestServiceSignOut::signedOutTokenIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    const QString email = QStringLiteral("kim@example.com");
    const QString password = QStringLiteral("correct horse battery");
    QVERIFY(addUser(db, email, password));
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token = http.signIn(email, password);
    // This second token stands for another device; it must still be accepted after the client
    // signs out.
    const QString otherDevice = http.signIn(email, password);
    QVERIFY(!token.isEmpty() && !otherDevice.isEmpty());

    ClientTestState state(QStringLiteral("http://127.0.0.1:%1").arg(service.port()));
    // Both the stored copy and the in-memory token are set, so sign-out runs as on a client that
    // is signed in and remembers its token.
    state.store.stored = token;
    Session::token = token;
    QStringList messages;
    // Every message is collected and the handler returns false; a sign-out that goes right must
    // show none.
    setMessageHandler([&messages](QWidget*, MessageKind, const QString&, const QString& text) {
        messages.append(text);
        return false;
    });
    int restarts = 0;
    setRestartHandler([&restarts](const QString&) { ++restarts; });
    signOut();
    // The handler is cleared before the checks so nothing calls it later through its reference to
    // the local counter.
    setRestartHandler({});

    QCOMPARE(messages, QStringList());
    QCOMPARE(restarts, 1);
    QVERIFY(state.store.stored.isEmpty());
    // The service answers the signed-out token with 401, so the token was ended there and not only
    // forgotten locally.
    QCOMPARE(http.request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    QCOMPARE(http.request("GET", QStringLiteral("/api/me"), {}, otherDevice).status, 200);
}

QTEST_MAIN(TestServiceSignOut)
#include "tst_service_signout.moc"
