// Sending the outbox on the wire: the lists first, then each change in order with its
// Idempotency-Key or If-Match; merges on 412 and against a service without revisions; a note
// deleted elsewhere made again, a deletion of a note changed elsewhere not done; the back-off.
#include "notes/syncengine.h"
#include "session/session.h"
#include "support/recordingserver.h"
#include "support/testenv.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a note with every field filled. rev is added only when it is zero or more, so the default
// -1 makes a note with no revision, as serviceWithoutRevisionsIsMergedNotOverwritten needs.
QJsonObject note(const QString& id, const QString& title, const QString& body, int rev = -1)
{
    QJsonObject object{{"id", id},       {"title", title},     {"body", body},
                       {"labels", QJsonArray{}}, {"pinned", false}, {"archived", false},
                       {"color", ""},    {"checklist", QJsonArray{}}};
    if (rev >= 0)
        object.insert("rev", rev);
    return object;
}

// A run starts with two list GETs, archived=false then archived=true, so tests queue two of these
// before any change reply.
ScriptedReply listReply(const QJsonArray& notes = {})
{
    return ScriptedReply::json(200, QJsonObject{{"notes", notes}});
}

// Invalid or non-object JSON gives an empty object, so value(...).toString() then returns an empty
// string.
QJsonObject bodyOf(const RecordedRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Method and target joined by a space, such as "GET /api/notes?archived=false", to compare against
// expected request lines.
QString line(const RecordedRequest& request)
{
    return QString::fromLatin1(request.method + ' ' + request.target);
}

} // namespace

// Each test gets a new recording server, client state and temporary directory, and queues the
// server's replies in the order the engine is expected to ask for them.
class TestSyncEngine : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pullsFirstThenSendsInOrder();
    void unreachableServiceWaitsAndBacksOff_data();
    void unreachableServiceWaitsAndBacksOff();
    void backoffDoublesToAMinute();
    void changedElsewhereIsMerged();
    void overlappingEditKeepsACopy();
    void serviceWithoutRevisionsIsMergedNotOverwritten();
    void changeAlreadyOnTheServiceIsNotSentAgain();
    void deletedElsewhereIsMadeAgain();
    void deletionOfANoteChangedElsewhereIsNotDone();
    void expiredSessionNeverAsks();
    void refusedChangeDoesNotHoldBackOthers();

private:
    std::unique_ptr<LocalStore> openStore()
    {
        // A constant key is enough here because each test opens its store once, inside that test's
        // own temporary directory.
        return LocalStore::open(dir->path(), QByteArray(LocalStore::kKeyBytes, 'k'),
                                QStringLiteral("ada@example.org"));
    }

    RecordingServer* server = nullptr;
    ClientTestState* state = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
};

void TestSyncEngine::init()
{
    server = new RecordingServer(this);
    QVERIFY(server->listen());
    // The client state is built with the recording server's origin, so ApiClient requests reach
    // that server.
    state = new ClientTestState(server->origin());
    Session::token = QStringLiteral("tok");
    dir = std::make_unique<QTemporaryDir>();
}

void TestSyncEngine::cleanup()
{
    dir.reset();
    delete state;
    delete server;
}

void TestSyncEngine::pullsFirstThenSendsInOrder()
{
    std::unique_ptr<LocalStore> store = openStore();
    // The local base holds note "a" at revision 3.
    store->replaceList(false, QJsonArray{note("a", "Trip", "ferry", 3)}, QDateTime::currentDateTimeUtc());
    const QString local = LocalStore::newLocalId();
    // Create and then update the same local id; the checks below expect both to go out as a single
    // POST.
    const auto created = store->addChange(LocalStore::ChangeKind::Create, local,
                                          QJsonObject{{"title", "Written offline"}});
    store->addChange(LocalStore::ChangeKind::Update, local, QJsonObject{{"title", "Written offline!"}});
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip", "ferry at 7", 3));

    // Replies are served in queue order: the two lists, the POST, then the PUT.
    server->enqueue(listReply(QJsonArray{note("a", "Trip", "ferry", 3)}));
    server->enqueue(listReply());
    server->enqueue(ScriptedReply::json(201, note("s1", "Written offline!", "", 1)));
    server->enqueue(ScriptedReply::json(200, note("a", "Trip", "ferry at 7", 4)));
    ApiClient api;
    SyncEngine engine(*store, api);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);

    const QList<RecordedRequest>& sent = server->requests();
    // Four requests, not five: the offline update was folded into the creation.
    QCOMPARE(sent.size(), 4);
    QCOMPARE(line(sent[0]), QStringLiteral("GET /api/notes?archived=false"));
    QCOMPARE(line(sent[1]), QStringLiteral("GET /api/notes?archived=true"));
    // One creation carrying the later edit, with the key made with it.
    QCOMPARE(line(sent[2]), QStringLiteral("POST /api/notes"));
    // The Idempotency-Key is the one recorded with the Create change, so a retried POST carries
    // the same key.
    QCOMPARE(sent[2].header("Idempotency-Key"), created->idempotencyKey.toLatin1());
    QCOMPARE(bodyOf(sent[2]).value("title").toString(), QStringLiteral("Written offline!"));
    QCOMPARE(line(sent[3]), QStringLiteral("PUT /api/notes/a"));
    // If-Match carries the base's revision in quotes, and rev is left out of the body.
    QCOMPARE(sent[3].header("If-Match"), QByteArray("\"3\""));
    QVERIFY(!bodyOf(sent[3]).contains("rev"));
    QVERIFY(store->outbox().isEmpty());
    // The server's id "s1" replaces the local id in the base, and "a" takes revision 4 from the
    // PUT reply.
    QCOMPARE(store->base("s1")->value("title").toString(), QStringLiteral("Written offline!"));
    QCOMPARE(store->base("a")->value("rev").toInt(), 4);
}

void TestSyncEngine::unreachableServiceWaitsAndBacksOff_data()
{
    // Status 0 means nothing listens at the address.
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::newRow("connection refused") << 0;
    QTest::newRow("503") << 503;
    QTest::newRow("502") << 502;
    QTest::newRow("504") << 504;
}

void TestSyncEngine::unreachableServiceWaitsAndBacksOff()
{
    QFETCH(int, status);
    std::unique_ptr<LocalStore> store = openStore();
    store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), {{"title", "x"}});
    if (status == 0) {
        // Binding a port and closing it again gives an address that refuses connections; the API
        // address is redirected there, so the recording server receives nothing.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        qputenv("TESSELO_API", origin.toUtf8());
    } else {
        // Every request, lists included, gets this status.
        server->setDefaultReply(ScriptedReply::json(status, {}));
    }
    ApiClient api;
    SyncEngine engine(*store, api);
    // Each run reports Offline, and the failure counter adds up across runs (here to 2) while the
    // change stays queued.
    QCOMPARE(engine.run(), SyncEngine::Pass::Offline);
    QCOMPARE(engine.run(), SyncEngine::Pass::Offline);
    QCOMPARE(engine.failuresInARow(), 2);
    QCOMPARE(store->outbox().size(), 1);
    // Nothing is sent before the lists are in.
    for (const RecordedRequest& request : server->requests())
        QCOMPARE(request.method, QByteArray("GET"));
}

void TestSyncEngine::backoffDoublesToAMinute()
{
    // A fixed seed makes the random waits repeatable.
    QRandomGenerator random(7);
    for (int failures = 1; failures < 12; ++failures) {
        // The ceiling doubles from one second and is capped at a minute: failures 1 gives 1000, 3
        // gives 4000, and 7 would give 64000 but is capped at 60000.
        const int ceiling = std::min(60000, 1000 << (failures - 1));
        for (int i = 0; i < 50; ++i) {
            const int wait = SyncEngine::backoffMs(failures, random);
            // Each wait lies between half the ceiling and the ceiling; for 3 failures that is 2000
            // to 4000 ms.
            QVERIFY(wait >= ceiling / 2 && wait <= ceiling);
        }
    }
    // A very large failure count still stays under the one-minute cap.
    QVERIFY(SyncEngine::backoffMs(1000, random) <= 60000);
}

void TestSyncEngine::changedElsewhereIsMerged()
{
    std::unique_ptr<LocalStore> store = openStore();
    const QJsonObject base = note("a", "Trip", "ferry\ntickets\nhotel", 3);
    store->replaceList(false, QJsonArray{base}, QDateTime::currentDateTimeUtc());
    // The local edit changes only the first line of the body.
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip", "ferry at 7\ntickets\nhotel", 3));
    // Changed elsewhere between the pull and the PUT.
    const QJsonObject theirs = note("a", "Trip", "ferry\ntickets\nhotel by the harbour", 4);
    // The pull still shows revision 3, so the PUT goes out with If-Match "3" and gets the 412
    // queued next.
    server->enqueue(listReply(QJsonArray{base}));
    server->enqueue(listReply());
    server->enqueue(ScriptedReply::json(412, QJsonObject{{"detail", "This note was changed elsewhere."},
                                                         {"note", theirs}}));
    server->enqueue(ScriptedReply::json(200, note("a", "Trip", "ferry at 7\ntickets\nhotel by the harbour", 5)));
    ApiClient api;
    SyncEngine engine(*store, api);
    QSignalSpy copies(&engine, &SyncEngine::keptAsCopy);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    const QList<RecordedRequest>& sent = server->requests();
    QCOMPARE(sent.size(), 4);
    // The retry uses revision 4 taken from the note in the 412 body.
    QCOMPARE(sent[3].header("If-Match"), QByteArray("\"4\""));
    // Both edits survive a line-wise merge, and since they touch different lines no conflicted
    // copy is made.
    QCOMPARE(bodyOf(sent[3]).value("body").toString(),
             QStringLiteral("ferry at 7\ntickets\nhotel by the harbour"));
    QCOMPARE(copies.count(), 0);
    QVERIFY(store->outbox().isEmpty());
}

void TestSyncEngine::overlappingEditKeepsACopy()
{
    std::unique_ptr<LocalStore> store = openStore();
    const QJsonObject base = note("a", "Trip", "ferry\ntickets", 3);
    store->replaceList(false, QJsonArray{base}, QDateTime::currentDateTimeUtc());
    // Both sides change the same second line, so they cannot be merged.
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip", "ferry\ntickets for two", 3));
    const QJsonObject theirs = note("a", "Trip", "ferry\ntickets for three", 4);
    // The pull already shows the other device's change: merged before anything is sent.
    server->enqueue(listReply(QJsonArray{theirs}));
    server->enqueue(listReply());
    QJsonObject copy = note("c1", "Trip (conflicted copy)", "ferry\ntickets for two", 1);
    server->enqueue(ScriptedReply::json(201, copy));
    ApiClient api;
    SyncEngine engine(*store, api);
    QSignalSpy copies(&engine, &SyncEngine::keptAsCopy);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    const QList<RecordedRequest>& sent = server->requests();
    QCOMPARE(sent.size(), 3);
    // Instead of a PUT, the local text is posted as a new note with a marked title and its own
    // Idempotency-Key, while "a" takes the other device's body.
    QCOMPARE(line(sent[2]), QStringLiteral("POST /api/notes"));
    QCOMPARE(bodyOf(sent[2]).value("title").toString(), QStringLiteral("Trip (conflicted copy)"));
    QCOMPARE(bodyOf(sent[2]).value("body").toString(), QStringLiteral("ferry\ntickets for two"));
    QVERIFY(!sent[2].header("Idempotency-Key").isEmpty());
    QCOMPARE(copies.count(), 1);
    // The signal's first argument is the original note's title.
    QCOMPARE(copies[0][0].toString(), QStringLiteral("Trip"));
    QVERIFY(store->outbox().isEmpty());
    QCOMPARE(store->base("a")->value("body").toString(), QStringLiteral("ferry\ntickets for three"));
    QVERIFY(store->base("c1"));
}

void TestSyncEngine::serviceWithoutRevisionsIsMergedNotOverwritten()
{
    std::unique_ptr<LocalStore> store = openStore();
    // Notes built without rev, standing for a service that keeps no revisions.
    const QJsonObject base = note("a", "Trip", "ferry\ntickets\nhotel");
    store->replaceList(false, QJsonArray{base}, QDateTime::currentDateTimeUtc());
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip to Oslo", "ferry\ntickets\nhotel"));
    // The service's copy gained a fourth line, "bikes", while the local change edited only the
    // title.
    server->enqueue(listReply(QJsonArray{note("a", "Trip", "ferry\ntickets\nhotel\nbikes")}));
    server->enqueue(listReply());
    server->enqueue(ScriptedReply::json(200, note("a", "Trip to Oslo", "ferry\ntickets\nhotel\nbikes")));
    ApiClient api;
    SyncEngine engine(*store, api);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    const QList<RecordedRequest>& sent = server->requests();
    QCOMPARE(sent.size(), 3);
    QCOMPARE(line(sent[2]), QStringLiteral("PUT /api/notes/a"));
    // Without a revision there is no If-Match; the PUT body carries the local title merged with
    // the service's body.
    QVERIFY(!sent[2].hasHeader("If-Match"));
    QCOMPARE(bodyOf(sent[2]).value("title").toString(), QStringLiteral("Trip to Oslo"));
    QCOMPARE(bodyOf(sent[2]).value("body").toString(), QStringLiteral("ferry\ntickets\nhotel\nbikes"));
}

void TestSyncEngine::changeAlreadyOnTheServiceIsNotSentAgain()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->replaceList(false, QJsonArray{note("a", "Trip", "ferry", 3)}, QDateTime::currentDateTimeUtc());
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip!", "ferry", 3));
    // The PUT went through before, its answer was lost.
    server->enqueue(listReply(QJsonArray{note("a", "Trip!", "ferry", 4)}));
    server->enqueue(listReply());
    ApiClient api;
    SyncEngine engine(*store, api);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    QCOMPARE(server->requests().size(), 2);
    QVERIFY(store->outbox().isEmpty());
    QCOMPARE(store->base("a")->value("rev").toInt(), 4);
}

void TestSyncEngine::deletedElsewhereIsMadeAgain()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->replaceList(false, QJsonArray{note("a", "Trip", "ferry", 3)}, QDateTime::currentDateTimeUtc());
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Trip", "ferry at 7", 3));
    server->enqueue(listReply(QJsonArray{note("a", "Trip", "ferry", 3)}));
    server->enqueue(listReply());
    // A 404 on the PUT means the note was deleted elsewhere; the engine then posts the edited note
    // as a new one with an Idempotency-Key.
    server->enqueue(ScriptedReply::json(404, {{"detail", "Not found."}}));
    server->enqueue(ScriptedReply::json(201, note("b", "Trip", "ferry at 7", 1)));
    ApiClient api;
    SyncEngine engine(*store, api);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    const QList<RecordedRequest>& sent = server->requests();
    QCOMPARE(sent.size(), 4);
    QCOMPARE(line(sent[3]), QStringLiteral("POST /api/notes"));
    QCOMPARE(bodyOf(sent[3]).value("body").toString(), QStringLiteral("ferry at 7"));
    QVERIFY(!sent[3].header("Idempotency-Key").isEmpty());
    QVERIFY(store->outbox().isEmpty());
    // The base drops "a" and holds the new server note "b".
    QVERIFY(!store->base("a"));
    QVERIFY(store->base("b"));
}

void TestSyncEngine::deletionOfANoteChangedElsewhereIsNotDone()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->replaceList(false, QJsonArray{note("a", "Trip", "ferry", 3)}, QDateTime::currentDateTimeUtc());
    store->addChange(LocalStore::ChangeKind::Delete, "a", {});
    server->enqueue(listReply(QJsonArray{note("a", "Trip", "ferry", 3)}));
    server->enqueue(listReply());
    const QJsonObject theirs = note("a", "Trip", "ferry, changed there", 4);
    // The conditional DELETE gets a 412 carrying the other device's revision 4.
    server->enqueue(ScriptedReply::json(412, QJsonObject{{"note", theirs}}));
    server->enqueue(ScriptedReply::json(200, theirs));
    ApiClient api;
    SyncEngine engine(*store, api);
    QSignalSpy kept(&engine, &SyncEngine::deletionKept);
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);
    QCOMPARE(server->requests()[2].method, QByteArray("DELETE"));
    QCOMPARE(server->requests()[2].header("If-Match"), QByteArray("\"3\""));
    // The deletion is dropped, deletionKept reports the note's title, and the note stays in the
    // view with the base at revision 4.
    QCOMPARE(kept.count(), 1);
    QCOMPARE(kept[0][0].toString(), QStringLiteral("Trip"));
    QVERIFY(store->outbox().isEmpty());
    QCOMPARE(store->view(false).size(), 1);
    QCOMPARE(store->base("a")->value("rev").toInt(), 4);
}

void TestSyncEngine::expiredSessionNeverAsks()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), {{"title", "x"}});
    int asked = 0;
    // Counts every request for a new sign-in; the engine must never make one.
    ApiClient::setReauthenticator([&asked](QWidget*) {
        ++asked;
        return nullptr;
    });
    // Every request gets a 401, so the run stops with SignInNeeded, the counter stays at zero and
    // the change stays queued.
    server->setDefaultReply(ScriptedReply::json(401, {{"detail", "expired"}}));
    ApiClient api;
    SyncEngine engine(*store, api);
    QCOMPARE(engine.run(), SyncEngine::Pass::SignInNeeded);
    QCOMPARE(asked, 0);
    QCOMPARE(store->outbox().size(), 1);
}

void TestSyncEngine::refusedChangeDoesNotHoldBackOthers()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), {{"title", "too big"}});
    store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), {{"title", "fine"}});
    server->enqueue(listReply());
    server->enqueue(listReply());
    // The first creation is refused with 413 while the second still gets its 201.
    server->enqueue(ScriptedReply::json(413, {{"detail", "Too large."}}));
    server->enqueue(ScriptedReply::json(201, note("s2", "fine", "", 1)));
    ApiClient api;
    SyncEngine engine(*store, api);
    // The pass reports Failed, yet the second POST went out (four requests); only the refused
    // change stays in the outbox, and "s2" reaches the base.
    QCOMPARE(engine.run(), SyncEngine::Pass::Failed);
    QCOMPARE(server->requests().size(), 4);
    QCOMPARE(store->outbox().size(), 1);
    QCOMPARE(store->outbox()[0].note.value("title").toString(), QStringLiteral("too big"));
    QVERIFY(store->base("s2"));
}

QTEST_MAIN(TestSyncEngine)
#include "tst_syncengine.moc"
