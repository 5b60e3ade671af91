// The service client on the wire: methods, paths, headers, bodies and how replies are read.
#include "net/apiclient.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

// Checks of ApiClient against a local RecordingServer: each test makes a new client, drives it,
// and reads what the server recorded.
class TestApiClient : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void methodAndBody_data();
    void methodAndBody();
    void authorizationFollowsToken_data();
    void authorizationFollowsToken();
    void replyReading_data();
    void replyReading();
    void unreachableServiceIsAFailure();
    void silentServiceTimesOut();
    void connectionIsReused();
    void clientDestroyedWhileWaiting();
    void listNotes_data();
    void listNotes();
    void noteIdIsOnePathSegment_data();
    void noteIdIsOnePathSegment();
    void idThatCannotNameANoteIsNotSent_data();
    void idThatCannotNameANoteIsNotSent();

private:
    // Made in init, deleted in cleanup, one per test.
    RecordingServer* server = nullptr;
    // Built from the server's origin in init, deleted before the server.
    ClientTestState* state = nullptr;
};

void TestApiClient::init()
{
    // Listening on a port it picks itself.
    server = new RecordingServer(this);
    QVERIFY(server->listen());
    state = new ClientTestState(server->origin());
}

void TestApiClient::cleanup()
{
    delete state;
    delete server;
}

void TestApiClient::methodAndBody_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<QByteArray>("sentAs");

    // Only the exact upper-case names GET, DELETE, POST and PUT go out as given.
    QTest::newRow("GET") << QByteArray("GET") << false << QByteArray("GET");
    QTest::newRow("DELETE") << QByteArray("DELETE") << false << QByteArray("DELETE");
    QTest::newRow("POST") << QByteArray("POST") << true << QByteArray("POST");
    QTest::newRow("PUT") << QByteArray("PUT") << true << QByteArray("PUT");
    // Lower case, unknown and longer names are all sent as GET; these rows pass no body.
    QTest::newRow("lower case goes as GET") << QByteArray("put") << false << QByteArray("GET");
    QTest::newRow("unknown goes as GET") << QByteArray("PATCH") << false << QByteArray("GET");
    QTest::newRow("longer goes as GET") << QByteArray("GETX") << false << QByteArray("GET");
}

void TestApiClient::methodAndBody()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, withBody);
    QFETCH(QByteArray, sentAs);

    const QJsonObject body{{QStringLiteral("title"), QStringLiteral("Groceries")},
                           {QStringLiteral("body"), QStringLiteral("milk\neggs")}};
    ApiClient api;
    // A null body pointer means a request with no body.
    api.reqObj(method.constData(), QStringLiteral("/api/notes"), withBody ? &body : nullptr);

    QCOMPARE(server->requests().size(), 1);
    const RecordedRequest& request = server->requests().first();
    QCOMPARE(request.method, sentAs);
    QCOMPARE(request.target, QByteArray("/api/notes"));
    if (withBody) {
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // The body is the object as indented JSON, so the next line's check for a newline holds.
        QCOMPARE(request.body, QJsonDocument(body).toJson(QJsonDocument::Indented));
        QVERIFY(request.body.contains('\n'));
    } else {
        // With no body there is no Content-Type header and nothing after the headers.
        QVERIFY(!request.hasHeader("Content-Type"));
        QVERIFY(request.body.isEmpty());
    }
}

void TestApiClient::authorizationFollowsToken_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("no token, no header") << QString() << QByteArray();
    // The header is "Bearer " followed by the token.
    QTest::newRow("bearer token") << QStringLiteral("s3cr3t") << QByteArray("Bearer s3cr3t");
    // A non-ASCII token goes as its UTF-8 bytes, unchanged.
    QTest::newRow("utf-8 token") << QString::fromUtf8("\xc3\xa4x")
                                 << QByteArray("Bearer \xc3\xa4x");
}

void TestApiClient::authorizationFollowsToken()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, header);

    // Session::token is read by the client; it is set before any call.
    Session::token = token;
    ApiClient api;
    const QJsonObject change{{QStringLiteral("pinned"), true}};
    // Each of these five calls sends one request, so every endpoint method is covered.
    api.me();
    api.listNotes(false);
    api.createNote(change);
    api.updateNote(QStringLiteral("n1"), change);
    api.deleteNote(QStringLiteral("n1"));

    QCOMPARE(server->requests().size(), 5);
    for (const RecordedRequest& request : server->requests()) {
        // The header is present only when a token is set; header() gives empty bytes for an absent
        // header, so the next check also holds then.
        QCOMPARE(request.hasHeader("Authorization"), !header.isEmpty());
        QCOMPARE(request.header("Authorization"), header);
    }
}

void TestApiClient::replyReading_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<bool>("ok");

    const QJsonObject note{{QStringLiteral("id"), QStringLiteral("n1")}};
    const QJsonObject detail{{QStringLiteral("detail"), QStringLiteral("Not found")}};
    // reqObj returns the reply body only when it is a JSON object.
    QTest::newRow("object") << 200 << QByteArray(R"({"id":"n1"})") << QByteArray("application/json")
                            << note << true;
    // An array, a non-JSON body or an empty body all give an empty object; ok still follows the
    // status.
    QTest::newRow("array") << 200 << QByteArray("[1,2]") << QByteArray("application/json")
                           << QJsonObject() << true;
    QTest::newRow("not json") << 200 << QByteArray("hello") << QByteArray("text/plain")
                              << QJsonObject() << true;
    QTest::newRow("empty") << 204 << QByteArray() << QByteArray() << QJsonObject() << true;
    QTest::newRow("500 with html") << 500 << QByteArray("<html><body>Oops</body></html>")
                                   << QByteArray("text/html") << QJsonObject() << false;
    // An error reply that is a JSON object is returned too, while ok is false.
    QTest::newRow("404 with detail") << 404 << QByteArray(R"({"detail":"Not found"})")
                                     << QByteArray("application/json") << detail << false;
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"x"})") << QByteArray("application/json")
                         << QJsonObject{{QStringLiteral("detail"), QStringLiteral("x")}} << false;
}

void TestApiClient::replyReading()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QJsonObject, expected);
    QFETCH(bool, ok);

    server->enqueue(ScriptedReply::raw(status, body, contentType));
    ApiClient api;
    ApiClient::Outcome outcome;
    // The Outcome passed by pointer receives the status and the flags derived from it.
    QCOMPARE(api.reqObj("GET", QStringLiteral("/api/me"), nullptr, &outcome), expected);
    QCOMPARE(outcome.httpStatus, status);
    QCOMPARE(outcome.ok(), ok);
    // unauthorized is true for 401 only, not for the other failures.
    QCOMPARE(outcome.unauthorized(), status == 401);
}

void TestApiClient::unreachableServiceIsAFailure()
{
    // A port that was free a moment ago: the connection is refused.
    QTcpServer probe;
    // Port 0 lets the system choose a free port; after close nothing listens there.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // Set before the client is made, so its request goes to the closed port.
    qputenv("TESSELO_API", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());

    ApiClient api;
    ApiClient::Outcome outcome;
    QVERIFY(api.listNotes(false, &outcome).isEmpty());
    QVERIFY(!outcome.ok());
    QVERIFY(outcome.networkError != QNetworkReply::NoError);
    // A status of 0 means no HTTP reply came at all.
    QCOMPARE(outcome.httpStatus, 0);
}

void TestApiClient::silentServiceTimesOut()
{
    // The service takes the request and never answers: after the transfer time-out the call
    // returns as a failure, and the reply that comes later changes nothing.
    QCOMPARE(ApiClient::transferTimeoutMs(), 30000);
    // Lowered so the test waits a fraction of a second rather than the default.
    ApiClient::setTransferTimeoutMs(300);
    // The held reply keeps the request unanswered until releaseHeld.
    server->enqueue(ScriptedReply::held());

    ApiClient api;
    ApiClient::Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(api.listNotes(false, &outcome).isEmpty());
    // A bound far above 300 ms but well below the default of 30 s, so it passes only if the
    // lowered time-out took effect.
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.networkError, QNetworkReply::OperationCanceledError);
    QCOMPARE(outcome.httpStatus, 0);
    // One request: the time-out does not resend.
    QCOMPARE(server->requests().size(), 1);
    // The held reply is sent only now, after the call has already returned.
    server->releaseHeld();
}

void TestApiClient::connectionIsReused()
{
    // One connection for every call of a client while the service keeps it open.
    server->setKeepAlive(true);
    // The default reply answers every request that has no queued reply.
    server->setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), QJsonArray()}}));
    ApiClient api;
    const QJsonObject note{{QStringLiteral("pinned"), true}};
    ApiClient::Outcome outcome;
    api.listNotes(false, &outcome);
    QVERIFY(outcome.ok());
    api.updateNote(QStringLiteral("n1"), note, &outcome);
    QVERIFY(outcome.ok());
    api.deleteNote(QStringLiteral("n1"), &outcome);
    QVERIFY(outcome.ok());
    api.listNotes(true, &outcome);
    QVERIFY(outcome.ok());
    QCOMPARE(server->requests().size(), 4);
    // Four requests over a single connection.
    QCOMPARE(server->connectionCount(), 1);
}

void TestApiClient::clientDestroyedWhileWaiting()
{
    // The client goes while its request waits (its window was closed): the call returns a
    // failure at once and touches nothing of the client.
    server->enqueue(ScriptedReply::held());
    // On the heap so the timer can delete it during the call.
    auto* api = new ApiClient;
    // Parented to the server, the timer can only fire while listNotes waits if that call runs an
    // event loop; the lambda deletes the client mid-call.
    QTimer::singleShot(50, server, [api] { delete api; });
    ApiClient::Outcome outcome;
    // api is not used after this call returns, since it was deleted during it.
    QVERIFY(api->listNotes(false, &outcome).isEmpty());
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.networkError, QNetworkReply::OperationCanceledError);
    server->releaseHeld();
}

void TestApiClient::listNotes_data()
{
    QTest::addColumn<bool>("archived");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("readable");

    // readable holds only when the reply is an object whose "notes" is an array, and ok follows
    // readable.
    QTest::newRow("current") << false << QByteArray(R"({"notes":[{"id":"a"},{"id":"b"}]})") << 2
                             << true;
    QTest::newRow("archived") << true << QByteArray(R"({"notes":[{"id":"a"}]})") << 1 << true;
    QTest::newRow("empty list") << false << QByteArray(R"({"notes":[]})") << 0 << true;
    // A "notes" that is not an array, a missing key, or a top-level array all give no notes and an
    // unreadable outcome, though the status is 200.
    QTest::newRow("notes is an object") << false << QByteArray(R"({"notes":{}})") << 0 << false;
    QTest::newRow("no notes key") << false << QByteArray(R"({"detail":"x"})") << 0 << false;
    QTest::newRow("top level array") << true << QByteArray(R"([{"id":"a"}])") << 0 << false;
}

void TestApiClient::listNotes()
{
    QFETCH(bool, archived);
    QFETCH(QByteArray, reply);
    QFETCH(int, count);
    QFETCH(bool, readable);

    server->enqueue(ScriptedReply::raw(200, reply, "application/json"));
    ApiClient api;
    ApiClient::Outcome outcome;
    QCOMPARE(api.listNotes(archived, &outcome).size(), count);
    QCOMPARE(outcome.readable, readable);
    QCOMPARE(outcome.ok(), readable);

    const RecordedRequest& request = server->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    // The archived flag is always in the query, as true or false.
    QCOMPARE(request.target, archived ? QByteArray("/api/notes?archived=true")
                                      : QByteArray("/api/notes?archived=false"));
}

void TestApiClient::noteIdIsOnePathSegment_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("uuid") << QStringLiteral("3f1c9a2e-7b1d-4c55-9f0e-1a2b3c4d5e6f")
                          << QByteArray("/api/notes/3f1c9a2e-7b1d-4c55-9f0e-1a2b3c4d5e6f");
    // The slash is encoded, so the id stays one path segment and ".." cannot climb out of
    // /api/notes.
    QTest::newRow("slash") << QStringLiteral("a/../b") << QByteArray("/api/notes/a%2F..%2Fb");
    QTest::newRow("query") << QStringLiteral("a?archived=true")
                           << QByteArray("/api/notes/a%3Farchived%3Dtrue");
    QTest::newRow("fragment") << QStringLiteral("a#b") << QByteArray("/api/notes/a%23b");
    // Dots inside a longer id are left as they are; only a whole "." or ".." is refused.
    QTest::newRow("dots inside") << QStringLiteral("a..b.") << QByteArray("/api/notes/a..b.");
    // The percent sign is encoded too: "a b%20" becomes "a%20b%2520", so the service decodes it
    // back to the same id.
    QTest::newRow("space and percent")
        << QStringLiteral("a b%20") << QByteArray("/api/notes/a%20b%2520");
    // Non-ASCII characters go as percent-encoded UTF-8 bytes.
    QTest::newRow("non-ascii") << QString::fromUtf8("n\xc3\xb6te")
                               << QByteArray("/api/notes/n%C3%B6te");
}

void TestApiClient::noteIdIsOnePathSegment()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, target);

    ApiClient api;
    // PUT and DELETE must both use the same encoded path.
    api.updateNote(id, QJsonObject{{QStringLiteral("pinned"), false}});
    api.deleteNote(id);

    QCOMPARE(server->requests().size(), 2);
    QCOMPARE(server->requests().at(0).method, QByteArray("PUT"));
    QCOMPARE(server->requests().at(0).target, target);
    QCOMPARE(server->requests().at(1).method, QByteArray("DELETE"));
    QCOMPARE(server->requests().at(1).target, target);
}

void TestApiClient::idThatCannotNameANoteIsNotSent_data()
{
    QTest::addColumn<QString>("id");
    // An empty id would name the collection itself; "." and ".." are dot segments that URL
    // resolution removes, leaving the list or its parent.
    QTest::newRow("empty") << QString();
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
}

void TestApiClient::idThatCannotNameANoteIsNotSent()
{
    QFETCH(QString, id);

    ApiClient api;
    ApiClient::Outcome updated;
    ApiClient::Outcome deleted;
    api.updateNote(id, QJsonObject{{QStringLiteral("pinned"), true}}, &updated);
    api.deleteNote(id, &deleted);
    // Each refusal is reported as a failure in its outcome.
    QVERIFY(!updated.ok());
    QVERIFY(!deleted.ok());
    // Gives any request sent anyway time to reach the server before the check.
    QTest::qWait(50);
    QVERIFY(server->requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_apiclient.moc"
