// The change feed's client on the wire: each request's method, path, cursor, wait and token;
// answers handed on and asked again at once; the answers that stop it; the back-off and its
// reset; a stop that ends the held request; and, against the real service, a change made
// elsewhere waking the held request.
#include "net/apiclient.h"
#include "notes/changefeed.h"
#include "notes/syncengine.h"
#include "servicefixture.h"
#include "session/session.h"
#include "support/recordingserver.h"
#include "support/testenv.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The token every feed request must carry, set as the session's token in init.
const QString kToken = QStringLiteral("feed-token");

// A 200 answer of the change feed; the defaults give no notes, no deletions and "more" false.
ScriptedReply feedAnswer(const QString& cursor, const QJsonArray& notes = {},
                         const QStringList& deleted = {}, bool more = false)
{
    return ScriptedReply::json(200, QJsonObject{{"cursor", cursor},
                                                {"notes", notes},
                                                {"deleted", QJsonArray::fromStringList(deleted)},
                                                {"more", more}});
}

// Shaped like a note in a feed answer, with a revision and not archived.
QJsonObject note(const QString& id, const QString& title)
{
    return QJsonObject{
        {"id", id}, {"title", title}, {"archived", false}, {"pinned", false}, {"rev", 2}};
}

QByteArray feedTarget(const QByteArray& cursor)
{
    // Each request that has a cursor asks the service to hold it open, with wait=55; a start
    // without a cursor asks the bare path instead (see withoutCursorAsksForTheCurrentOne).
    return "/api/notes/changes?since=" + cursor + "&wait=55";
}

// A port of 127.0.0.1 where nothing listens.
quint16 deadPort()
{
    // Port 0 lets the system choose a free port; the probe closes on return, so nothing listens
    // there after.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Stands in for the feed's retry timer: it keeps each asked-for wait in ms and its callback
// instead of running it, so a test decides when a retry goes.
struct Delays {
    QList<int> waits;
    // Callbacks in the order they were asked for; goOn runs and removes the newest.
    QList<std::function<void()>> retries;
    // Goes on with the last retry waited for.
    void goOn() { retries.takeLast()(); }
};

} // namespace

// Drives a ChangeFeed against a RecordingServer with a recording retry timer; the last test uses a
// real service process instead.
class TestChangeFeed : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answerIsHandedOnAndAskedAgain();
    void withoutCursorAsksForTheCurrentOne();
    void moreAsksAgainAtOnce();
    void answerThatStopsTheFeed_data();
    void answerThatStopsTheFeed();
    void failuresBackOffAndAnAnswerResets_data();
    void failuresBackOffAndAnAnswerResets();
    void stopEndsTheHeldRequest();
    void listAnswerCarriesTheCursor();
    void changeOnTheServiceWakesTheHeldFeed();

private:
    // Every request so far went as the feed's GET with the session's token.
    void verifyRequests(const QList<QByteArray>& targets);
    // Starts the feed and checks at once that it runs and keeps the given cursor.
    void startFeed(const QString& cursor = QStringLiteral("c0"));

    std::unique_ptr<RecordingServer> server;
    std::unique_ptr<ClientTestState> state;
    std::unique_ptr<ChangeFeed> feed;
    Delays delays;
};

void TestChangeFeed::init()
{
    // Keep-alive, so the feed's successive requests can share a connection (stopEndsTheHeldRequest
    // counts it).
    server = std::make_unique<RecordingServer>();
    QVERIFY(server->listen());
    server->setKeepAlive(true);
    state = std::make_unique<ClientTestState>(server->origin());
    // Set before the feed is made, so every request carries kToken.
    Session::token = kToken;
    // Drops waits and retries left over from the last test.
    delays = {};
    feed = std::make_unique<ChangeFeed>();
    // Replaces the real timer, so no test waits out a back-off.
    feed->setRetryTimer([this](int ms, std::function<void()> retry) {
        delays.waits.append(ms);
        delays.retries.append(std::move(retry));
    });
}

void TestChangeFeed::cleanup()
{
    // The feed goes first, before the state and the server it talks to.
    feed.reset();
    state.reset();
    server.reset();
}

void TestChangeFeed::verifyRequests(const QList<QByteArray>& targets)
{
    // The counts must match exactly, so an extra request fails the check.
    QCOMPARE(server->requests().size(), targets.size());
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const RecordedRequest& request = server->requests().at(i);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, targets[i]);
        QCOMPARE(request.header("Authorization"), "Bearer " + kToken.toUtf8());
    }
}

void TestChangeFeed::startFeed(const QString& cursor)
{
    feed->start(cursor);
    QVERIFY(feed->isRunning());
    QCOMPARE(feed->cursor(), cursor);
}

void TestChangeFeed::answerIsHandedOnAndAskedAgain()
{
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    // One note and one deleted id; the next request is held so the feed sits waiting.
    server->enqueue(feedAnswer("c1", {note("n1", "Ferry at dawn")}, {"gone"}));
    server->enqueue(ScriptedReply::held());
    startFeed();
    QVERIFY(server->waitForRequests(2));
    // The second request already uses the cursor from the first answer.
    verifyRequests({feedTarget("c0"), feedTarget("c1")});
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0][0].toJsonArray(), QJsonArray{note("n1", "Ferry at dawn")});
    QCOMPARE(changes[0][1].toStringList(), QStringList{"gone"});
    QCOMPARE(feed->cursor(), QStringLiteral("c1"));
    // No wait was asked for: an answer is followed by the next request with no back-off.
    QVERIFY(delays.waits.isEmpty());

    // Time up at the service: an empty answer keeps the cursor and asks again.
    server->releaseHeld(feedAnswer("c1"));
    // Holds the third request, so the feed does not loop.
    server->enqueue(ScriptedReply::held());
    QVERIFY(server->waitForRequests(3));
    verifyRequests({feedTarget("c0"), feedTarget("c1"), feedTarget("c1")});
    // An answer with no notes and no deletions emits no signal.
    QCOMPARE(changes.size(), 1);
    QVERIFY(feed->isRunning());
}

void TestChangeFeed::withoutCursorAsksForTheCurrentOne()
{
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    // No notes, only a cursor.
    server->enqueue(feedAnswer("now"));
    server->enqueue(ScriptedReply::held());
    startFeed(QString());
    QVERIFY(server->waitForRequests(2));
    // The first request has neither since nor wait; the second uses the cursor from the answer.
    verifyRequests({"/api/notes/changes", feedTarget("now")});
    QCOMPARE(feed->cursor(), QStringLiteral("now"));
    // An answer that only carries a cursor emits no signal.
    QCOMPARE(changes.size(), 0);
}

void TestChangeFeed::moreAsksAgainAtOnce()
{
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    // The cursor each answer carried when its signal came.
    QStringList cursors;
    // Runs at each emission: the cursor is already updated, and the next request has not been sent
    // yet.
    connect(feed.get(), &ChangeFeed::changes, this, [this, &cursors] {
        cursors.append(feed->cursor());
        // Asked again only after the owner has the answer.
        QCOMPARE(server->requests().size(), cursors.size());
    });
    // "more" true, then false; in both cases the feed asks again with no wait.
    server->enqueue(feedAnswer("c1", {note("a", "First thousand")}, {}, true));
    server->enqueue(feedAnswer("c2", {note("b", "The rest")}, {"x"}, false));
    server->enqueue(ScriptedReply::held());
    startFeed();
    QVERIFY(server->waitForRequests(3));
    verifyRequests({feedTarget("c0"), feedTarget("c1"), feedTarget("c2")});
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes[0][0].toJsonArray(), QJsonArray{note("a", "First thousand")});
    QCOMPARE(changes[1][0].toJsonArray(), QJsonArray{note("b", "The rest")});
    QCOMPARE(changes[1][1].toStringList(), QStringList{"x"});
    // Each signal came with its own answer's cursor already set.
    QCOMPARE(cursors, (QStringList{"c1", "c2"}));
    QVERIFY(delays.waits.isEmpty());
}

void TestChangeFeed::answerThatStopsTheFeed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("signal");
    // 410 gives cursorLost; 405, 404 and 400 give unsupported; 401 gives signInNeeded.
    QTest::newRow("410: the cursor is lost") << 410 << QByteArray(SIGNAL(cursorLost()));
    QTest::newRow("405: an older service") << 405 << QByteArray(SIGNAL(unsupported()));
    QTest::newRow("404: no feed") << 404 << QByteArray(SIGNAL(unsupported()));
    QTest::newRow("400: no feed") << 400 << QByteArray(SIGNAL(unsupported()));
    QTest::newRow("401: the session expired") << 401 << QByteArray(SIGNAL(signInNeeded()));
}

void TestChangeFeed::answerThatStopsTheFeed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, signal);
    int asked = 0;
    // Counts calls and returns null; a 401 on the feed must not ask for a sign-in (checked below).
    ApiClient::setReauthenticator([&asked](QWidget*) {
        ++asked;
        return nullptr;
    });
    // Spied by its signature string, so each row picks the signal it expects.
    QSignalSpy expected(feed.get(), signal.constData());
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    QSignalSpy lost(feed.get(), &ChangeFeed::cursorLost);
    QSignalSpy unsupported(feed.get(), &ChangeFeed::unsupported);
    QSignalSpy signIn(feed.get(), &ChangeFeed::signInNeeded);
    // One error, then a default answer with a note: any later request would show up both as a
    // request and as a change.
    server->enqueue(ScriptedReply::json(status, {{"detail", "No."}}));
    server->setDefaultReply(feedAnswer("c9", {note("late", "Never asked for")}));
    startFeed();
    QVERIFY(expected.wait());
    // Exactly one of the three stop signals came.
    QCOMPARE(lost.size() + unsupported.size() + signIn.size(), 1);
    QVERIFY(!feed->isRunning());
    // Nothing more goes out: no retry, no sign-in asked for.
    QTest::qWait(200);
    // Only the first request went out.
    verifyRequests({feedTarget("c0")});
    QVERIFY(delays.waits.isEmpty());
    QCOMPARE(changes.size(), 0);
    QCOMPARE(asked, 0);

    // The owner starts it again (from the lists' new cursor, or after a sign-in).
    server->enqueue(ScriptedReply::held());
    // A stopped feed can be started again with a new cursor.
    startFeed(QStringLiteral("fresh"));
    QVERIFY(server->waitForRequests(2));
    verifyRequests({feedTarget("c0"), feedTarget("fresh")});
}

void TestChangeFeed::failuresBackOffAndAnAnswerResets_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("503") << "503";
    QTest::newRow("500") << "500";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("not JSON") << "unreadable";
    QTest::newRow("no cursor") << "no cursor";
}

void TestChangeFeed::failuresBackOffAndAnAnswerResets()
{
    QFETCH(QString, failure);
    // "refused" queues nothing: that failure comes from the dead port.
    const auto enqueueFailure = [&] {
        if (failure == "503" || failure == "500")
            server->enqueue(ScriptedReply::json(failure.toInt(), {{"detail", "Busy."}}));
        else if (failure == "unreadable")
            server->enqueue(ScriptedReply::raw(200, "<html>proxy</html>", "text/html"));
        else if (failure == "no cursor")
            server->enqueue(ScriptedReply::json(200, {{"notes", QJsonArray{}}}));
    };
    const bool refused = failure == "refused";
    // The feed's requests go to a port where nothing listens.
    if (refused)
        qputenv("TESSELO_API", QStringLiteral("http://127.0.0.1:%1").arg(deadPort()).toUtf8());
    // A fixed seed; the copy replays the same draws, so backoffMs with the copy must equal each
    // recorded wait.
    QRandomGenerator random(20250401);
    QRandomGenerator expected = random;
    feed->setRandom(random);
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    // Four failures in a row before any answer.
    const int failuresBefore = 4;
    for (int i = 0; i < failuresBefore; ++i)
        enqueueFailure();

    startFeed();
    for (int n = 1; n <= failuresBefore; ++n) {
        QTRY_COMPARE(delays.waits.size(), n);
        // The ceiling doubles from one second: n = 1 gives 1000, so 500..1000; n = 4 gives 8000,
        // so 4000..8000.
        const int ceiling = 1000 << (n - 1);
        QVERIFY2(delays.waits.last() >= ceiling / 2 && delays.waits.last() <= ceiling,
                 qPrintable(QString::number(delays.waits.last())));
        QCOMPARE(delays.waits.last(), SyncEngine::backoffMs(n, expected));
        QCOMPARE(feed->failuresInARow(), n);
        // Nothing goes out while the feed waits.
        QCOMPARE(server->requests().size(), refused ? 0 : n);
        // Before the fourth retry: the address is put back when refused, then a success and a
        // further failure are queued; "refused" also queues a 503 because enqueueFailure queues
        // nothing for it.
        if (n == failuresBefore) {
            if (refused)
                qputenv("TESSELO_API", server->origin().toUtf8());
            server->enqueue(feedAnswer("c1", {note("n", "Back")}));
            enqueueFailure();
            if (refused)
                server->enqueue(ScriptedReply::json(503, {}));
        }
        // Runs the retry the feed asked for, which sends the next request.
        delays.goOn();
    }
    // An answer resets the back-off: the next failure waits about a second again.
    QTRY_COMPARE(delays.waits.size(), failuresBefore + 1);
    QCOMPARE(changes.size(), 1);
    // After the answer the count starts again at one, so the ceiling is 1000 again.
    QVERIFY(delays.waits.last() >= 500 && delays.waits.last() <= 1000);
    QCOMPARE(feed->failuresInARow(), 1);
    QCOMPARE(feed->cursor(), QStringLiteral("c1"));
    // Four failed c0 requests unless refused, then the c0 that got the answer and the failed c1.
    QList<QByteArray> targets(refused ? 0 : failuresBefore, feedTarget("c0"));
    targets << feedTarget("c0") << feedTarget("c1");
    verifyRequests(targets);

    // Up to a minute, never more.
    const QList<int> ceilings{2000, 4000, 8000, 16000, 32000, 60000, 60000};
    // From here every request fails with 503.
    server->setDefaultReply(ScriptedReply::json(503, {}));
    // Failures 2 to 8: the ceiling doubles from 2000 up to 32000; the next would be 64000, so it
    // is capped at 60000 twice.
    for (qsizetype i = 0; i < ceilings.size(); ++i) {
        delays.goOn();
        QTRY_COMPARE(delays.waits.size(), failuresBefore + 2 + i);
        QVERIFY(delays.waits.last() >= ceilings[i] / 2 && delays.waits.last() <= ceilings[i]);
    }
    // A retry that comes after a stop sends nothing.
    const qsizetype sent = server->requests().size();
    // Stops, then runs the retry it had already asked for.
    feed->stop();
    delays.goOn();
    QTest::qWait(100);
    // The stopped feed's retry sent nothing.
    QCOMPARE(server->requests().size(), sent);
}

void TestChangeFeed::stopEndsTheHeldRequest()
{
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    // The first request stays unanswered.
    server->enqueue(ScriptedReply::held());
    startFeed();
    QVERIFY(server->waitForRequests(1));
    // One connection, held open by the waiting request.
    QCOMPARE(server->connectionCount(), 1);
    feed->stop();
    QVERIFY(!feed->isRunning());
    // The connection is closed: the server's socket for it goes.
    QTRY_COMPARE(server->findChildren<QTcpSocket*>().size(), 0);
    // Sent only after the connection has gone, so nothing reaches the feed.
    server->releaseHeld(feedAnswer("c1", {note("n", "Too late")}));
    QTest::qWait(100);
    QCOMPARE(changes.size(), 0);
    verifyRequests({feedTarget("c0")});
    // A stop asks for no retry.
    QVERIFY(delays.waits.isEmpty());
}

void TestChangeFeed::listAnswerCarriesTheCursor()
{
    // The list reply carries the cursor in a response header.
    server->enqueue(ScriptedReply::json(200, {{"notes", QJsonArray{}}})
                        .withHeader("Larkpad-Cursor", "opaque-1"));
    // The second list reply has no cursor header.
    server->enqueue(ScriptedReply::json(200, {{"notes", QJsonArray{}}}));
    ApiClient api;
    ApiClient::Outcome outcome;
    api.listNotes(false, &outcome);
    QVERIFY(outcome.ok());
    QCOMPARE(outcome.cursor, QByteArray("opaque-1"));
    // A service without the feed sends none.
    api.listNotes(true, &outcome);
    QVERIFY(outcome.ok());
    // The same Outcome is reused, so its cursor is cleared rather than kept from the last call.
    QVERIFY(outcome.cursor.isEmpty());
}

void TestChangeFeed::changeOnTheServiceWakesTheHeldFeed()
{
    // The database lives in a temporary directory, removed when the test ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    const QString email = QStringLiteral("kim@example.com");
    const QString password = QStringLiteral("correct horse battery");
    // The user is added to the database before the service starts.
    QVERIFY(addUser(db, email, password));
    ServiceProcess service(db);
    QVERIFY(service.start());
    // A separate HTTP client plays the other device, with its own sign-in.
    HttpClient http(service.port());
    const QString token = http.signIn(email, password);
    QVERIFY(!token.isEmpty());
    // ApiClient and the feed talk to the real service with the same signed-in token.
    qputenv("TESSELO_API", QStringLiteral("http://127.0.0.1:%1").arg(service.port()).toUtf8());
    Session::token = token;

    ApiClient api;
    ApiClient::Outcome outcome;
    // The list reply gives the starting cursor.
    api.listNotes(false, &outcome);
    QVERIFY(outcome.ok());
    QVERIFY(!outcome.cursor.isEmpty());

    // Replaces the feed from init, so this one keeps its own retry timer and not Delays.
    feed = std::make_unique<ChangeFeed>();
    QSignalSpy changes(feed.get(), &ChangeFeed::changes);
    feed->start(QString::fromLatin1(outcome.cursor));
    // Held at the service by now: nothing has changed since the list.
    QVERIFY(!changes.wait(500));
    // Still running while the request is held.
    QVERIFY(feed->isRunning());

    // Made through the other client, not through the feed's client.
    const HttpReply created = http.request(
        "POST", QStringLiteral("/api/notes"),
        jsonBody({{"title", "From the other device"}, {"body", "Ferry at dawn"}}), token);
    // 201: the note was created.
    QCOMPARE(created.status, 201);
    // Well within the wait of 55 s: the change woke the held request. (It may have come while
    // the request above was waited for.)
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 10000);
    // The first signal holds only the created note.
    const QJsonArray notes = changes[0][0].toJsonArray();
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes[0].toObject().value("id"), created.json.value("id"));
    QCOMPARE(notes[0].toObject().value("title").toString(),
             QStringLiteral("From the other device"));
    // The note carries its revision and archived state.
    QVERIFY(notes[0].toObject().contains("rev"));
    QCOMPARE(notes[0].toObject().value("archived"), QJsonValue(false));
    QVERIFY(changes[0][1].toStringList().isEmpty());
    // The cursor moved on past the one from the list.
    QVERIFY(feed->cursor() != QString::fromLatin1(outcome.cursor));

    // A deletion comes the same way.
    const QString id = created.json.value("id").toString();
    // Any 2xx counts; notePath gives the same encoded path the client uses.
    QCOMPARE(http.request("DELETE", ApiClient::notePath(id), {}, token).status / 100, 2);
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, 10000);
    // The deleted id comes in the second argument.
    QCOMPARE(changes[1][1].toStringList(), QStringList{id});
    // Ends the held request before the service and directory go.
    feed->stop();
}

QTEST_MAIN(TestChangeFeed)
#include "tst_changefeed.moc"
