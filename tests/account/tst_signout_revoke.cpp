// Sign-out asks the service to end the session before it forgets the token, and goes on when
// the service refuses, fails or stays silent. A service without the request (404, 405) has no
// session to end there, so nothing is said about it.
#include "ui/messages.h"
#include "notes/activestore.h"
#include "notes/waitingtexts.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "account/signout.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

namespace {

// Records how many requests the service had seen when the token was removed.
class WatchedStore : public MemoryTokenStore {
public:
    // The store keeps a reference to the server, so the server must outlive it; in
    // asksTheServiceFirst both are locals and the server is declared first, so the store is
    // destroyed before the server.
    explicit WatchedStore(const RecordingServer& server) : server(server) {}
    // Records the server's request count before handing on to the memory store, so the test can
    // tell whether the logout request reached the server before the token was forgotten: 1 means
    // the service was asked first, 0 means the token went before any request arrived.
    bool remove() override
    {
        requestsAtRemove = int(server.requests().size());
        return MemoryTokenStore::remove();
    }

    const RecordingServer& server;
    // Stays -1 until remove runs, so a sign-out that never removes the token fails the comparison
    // with 0 or 1.
    int requestsAtRemove = -1;
};

} // namespace

class TestSignOutRevoke : public QObject {
    Q_OBJECT

private slots:
    void asksTheServiceFirst_data();
    void asksTheServiceFirst();
    void changesWaitingAreAskedAbout_data();
    void changesWaitingAreAskedAbout();
};

// Each row pairs a scripted logout reply with whether nothing listens at the origin, whether the
// one warning is expected, and the least time signOut must take. 204, 401, 404 and 405 end without
// a warning; 500, 502, 503, silence and a refused connection warn.
void TestSignOutRevoke::asksTheServiceFirst_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<bool>("refused"); // nothing listens where the service should be
    QTest::addColumn<bool>("warned");
    QTest::addColumn<int>("minWaitMs");

    const ScriptedReply noContent = ScriptedReply::raw(204, QByteArray(), QByteArray());
    const ScriptedReply unavailable = ScriptedReply::raw(503, "busy", "text/plain")
                                          .withHeader("Retry-After", "1");
    QTest::newRow("revoked") << noContent << false << false << 0;
    QTest::newRow("already refused") << ScriptedReply::json(401, {}) << false << false << 0;
    QTest::newRow("no such route")
        << ScriptedReply::json(404, {{QStringLiteral("detail"), QStringLiteral("Not found.")}})
        << false << false << 0;
    QTest::newRow("no such route, html")
        << ScriptedReply::raw(404, "<html>Not Found</html>", "text/html") << false << false << 0;
    QTest::newRow("method not allowed")
        << ScriptedReply::json(405, {{QStringLiteral("detail"), QStringLiteral("No.")}})
               .withHeader("Allow", "GET")
        << false << false << 0;
    QTest::newRow("service error")
        << ScriptedReply::raw(500, "oops", "text/plain") << false << true << 0;
    QTest::newRow("service unavailable") << unavailable << false << true << 0;
    QTest::newRow("bad gateway")
        << ScriptedReply::raw(502, "<html>proxy</html>", "text/html") << false << true << 0;
    // The held reply never answers, so signOut has to wait out its own deadline: the call must
    // last at least kSignOutWaitMs minus 500 ms, and the later check keeps it under that deadline
    // plus a second.
    QTest::newRow("silent service")
        << ScriptedReply::held() << false << true << kSignOutWaitMs - 500;
    // A default ScriptedReply is queued only to fill the column; with refused set, the client
    // talks to a closed port and never reaches the recording server's queue.
    QTest::newRow("connection refused") << ScriptedReply() << true << true << 0;
}

void TestSignOutRevoke::asksTheServiceFirst()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, refused);
    QFETCH(bool, warned);
    QFETCH(int, minWaitMs);

    RecordingServer server;
    QVERIFY(server.listen());
    QString origin = server.origin();
    // Listening on port 0 gets a free port from the system; when closed goes out of scope at the
    // end of this block nothing listens there any more, so the origin leads to a refused
    // connection.
    if (refused) {
        // A port that was free a moment ago and has nobody listening now.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        origin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }
    // The client state is built from the origin chosen above, so the refused rows point the client
    // at the dead port while the recording server stays unused.
    ClientTestState state(origin);
    WatchedStore store(server);
    store.stored = QStringLiteral("tok-leaving");
    // The watched store replaces the global store so the remove call can be seen; it is reset to
    // nullptr right after signOut so the global never points at this stack object once it is gone.
    setTokenStore(&store);
    Session::token = QStringLiteral("tok-leaving");
    server.enqueue(reply);
    QStringList messages;
    // Messages are flattened to kind and text joined by a bar, so one comparison checks both;
    // returning false answers any question with no.
    setMessageHandler([&messages](QWidget*, MessageKind kind, const QString&, const QString& text) {
        messages.append(QString::number(int(kind)) + QLatin1Char('|') + text);
        return false;
    });
    QStringList restarts;
    setRestartHandler([&restarts](const QString& program) { restarts.append(program); });

    QWidget window;
    QElapsedTimer clock;
    clock.start();
    // Everything below is checked as soon as signOut returns, so the time it took bounds how long
    // it waited for the service.
    signOut(&window);
    const qint64 waited = clock.elapsed();
    setRestartHandler({});
    setTokenStore(nullptr);

    QVERIFY2(waited >= minWaitMs, qPrintable(QString::number(waited)));
    // The upper bound allows one second of slack above the sign-out deadline for every row.
    QVERIFY2(waited < kSignOutWaitMs + 1000, qPrintable(QString::number(waited)));
    // The refused rows expect no request at the recording server because the client was pointed
    // elsewhere.
    QCOMPARE(server.requests().size(), refused ? 0 : 1);
    if (!refused) {
        const RecordedRequest& request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/auth/logout"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-leaving"));
        // The logout POST carries no body and therefore no Content-Type header.
        QVERIFY(request.body.isEmpty());
        QVERIFY(!request.hasHeader("Content-Type"));
    }
    // The token was removed only once the service had been asked.
    QCOMPARE(store.requestsAtRemove, refused ? 0 : 1);
    QVERIFY(store.stored.isEmpty());
    QVERIFY(Session::token.isEmpty());
    QCOMPARE(restarts, QStringList{QCoreApplication::applicationFilePath()});
    // Built in the same "kind|text" form the handler records, using the number of
    // MessageKind::Warning.
    const QString warning = QString::number(int(MessageKind::Warning)) +
                            QStringLiteral("|You're signed out on this computer, but the service "
                                           "couldn't be told to end the session.");
    QCOMPARE(messages, warned ? QStringList{warning} : QStringList());
}

// Rows give the number of local changes waiting and the answer to the question; with none waiting,
// no question is asked and sign-out goes ahead.
void TestSignOutRevoke::changesWaitingAreAskedAbout_data()
{
    QTest::addColumn<int>("waiting");
    QTest::addColumn<bool>("answer");
    QTest::newRow("three, cancelled") << 3 << false;
    QTest::newRow("one, signed out anyway") << 1 << true;
    QTest::newRow("none: not asked") << 0 << false;
}

void TestSignOutRevoke::changesWaitingAreAskedAbout()
{
    QFETCH(int, waiting);
    QFETCH(bool, answer);
    RecordingServer server;
    QVERIFY(server.listen());
    // Every logout request gets 204, so the answer to the question is the only thing that can stop
    // a sign-out here.
    server.setDefaultReply(ScriptedReply::raw(204, QByteArray(), QByteArray()));
    ClientTestState state(server.origin());
    state.store.keepsCacheKey = true;
    state.store.stored = QStringLiteral("tok-leaving");
    Session::token = QStringLiteral("tok-leaving");
    QTemporaryDir folder;
    // The local store lives in a temporary folder, so the check on its database file below sees
    // only this test's file; the folder is reset at the end so later code does not use the deleted
    // path.
    setLocalStoreFolder(folder.path());
    QVERIFY(openLocalStore(QStringLiteral("ada@example.org")));
    // Each pass queues one create change with a fresh local id, giving exactly waiting pending
    // changes, for example 3 in the cancelled row.
    for (int i = 0; i < waiting; ++i)
        localStore()->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(),
                                {{"title", QString::number(i)}});
    QStringList questions;
    setMessageHandler([&](QWidget*, MessageKind kind, const QString&, const QString& text) {
        if (kind == MessageKind::Question)
            questions.append(text);
        return answer;
    });
    QStringList restarts;
    setRestartHandler([&restarts](const QString& program) { restarts.append(program); });

    signOut(nullptr);
    setRestartHandler({});

    // Sign-out goes ahead when nothing waits or the answer was yes; for "three, cancelled" this is
    // false, so no request is sent, the token is kept, no restart happens and the store still
    // reports 3 waiting notes.
    const bool signedOut = waiting == 0 || answer;
    if (waiting > 0)
        QCOMPARE(questions, QStringList{signOutWithChangesText(waiting)});
    else
        QVERIFY(questions.isEmpty());
    QCOMPARE(server.requests().size(), signedOut ? 1 : 0);
    QCOMPARE(Session::token.isEmpty(), signedOut);
    QCOMPARE(restarts.size(), signedOut ? 1 : 0);
    QCOMPARE(bool(localStore()), !signedOut);
    QCOMPARE(QFile::exists(LocalStore::databasePath(folder.path())), !signedOut);
    if (!signedOut)
        QCOMPARE(localStore()->waitingNotes(), waiting);
    // The store is still open only in the cancelled row; closing it and clearing the folder keeps
    // later tests from seeing it.
    closeLocalStore();
    setLocalStoreFolder(QString());
}

QTEST_MAIN(TestSignOutRevoke)
#include "tst_signout_revoke.moc"
