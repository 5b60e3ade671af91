// The change feed (GET /api/notes/changes) against the real process, on the store the run is
// for: what changed after a cursor, tombstones, paging, held requests and what wakes them,
// cursors refused, and the cursor the lists carry.

#include "servicefixture.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

QString emailOf(const QString& name)
{
    return name + QStringLiteral("@example.test");
}

QString passwordOf(const QString& name)
{
    return QStringLiteral("pw-%1-Fd3!").arg(name);
}

// Builds the feed URL from a cursor; the cursor is percent-encoded so characters such as '+', '/'
// or '=' reach the service intact. A wait of 0 or less adds no wait parameter, so the request is
// answered at once: feedPath("ab", 5) gives "/api/notes/changes?since=ab&wait=5", while
// feedPath("ab") stops after "since=ab". An empty cursor still sends "since=" with nothing after
// it.
QString feedPath(const QString& cursor, int wait = 0)
{
    QString path = QStringLiteral("/api/notes/changes?since=") +
                   QString::fromLatin1(QUrl::toPercentEncoding(cursor));
    if (wait > 0)
        path += QStringLiteral("&wait=%1").arg(wait);
    return path;
}

// Feed arrays come in two shapes: entries that are bare id strings, or note objects that carry an
// "id". Both are read, so one helper serves "notes" and "deleted". Order is kept, so a comparison
// with a list also checks the order the feed gave.
QStringList idsOf(const QJsonArray& notes)
{
    QStringList ids;
    for (const QJsonValue& v : notes)
        ids.append(v.isString() ? v.toString() : v.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

// Milliseconds in one day, 86,400,000. The pruning test subtracts 31 of them, 2,678,400,000, from
// changed_at, so that column is treated as milliseconds.
const qint64 kDayMs = 24LL * 60 * 60 * 1000;

} // namespace

// One service process and one database serve every test function in turn. The m_alice and m_bob
// tokens are made once and reused. Tests that need an empty feed or a token of their own make a
// fresh user (carol, dave, erin).
class TestServiceFeed : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void changesAfterCursor();
    void deletesAreTombstones();
    void pagingWithMore();
    void heldAnswerEmptyAfterWait();
    void changeWakesHeldRequest_data();
    void changeWakesHeldRequest();
    void refusedCursors_data();
    void refusedCursors();
    void oldCursorAfterPruning();
    void revokedTokenWhileHeld();
    void otherAccountNeverSeen();
    void listCursorSeesChangesMadeDuringList();
    void badRequests_data();
    void badRequests();

private:
    QString newUser(const QString& name);
    QString cursorOf(const QString& token);
    QString createNote(const QString& token, const QString& title);

    // Owns the directory that holds the database for the whole run; the database path in m_db lies
    // inside it.
    QTemporaryDir m_dir;
    QString m_db;
    // Replaced, together with m_http, whenever a test restarts the service, because the client is
    // built on the port the running process reports.
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<HttpClient> m_http;
    QString m_alice;
    QString m_bob;
    int m_users = 0;
};

void TestServiceFeed::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString noServer;
    // newDatabase fills noServer when no store is available for this run; the whole case is then
    // skipped rather than failed.
    m_db = newDatabase(m_dir.path(), QStringLiteral("notes.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QVERIFY(!m_db.isEmpty());
    m_service = std::make_unique<ServiceProcess>(m_db);
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());
    m_alice = newUser(QStringLiteral("alice"));
    m_bob = newUser(QStringLiteral("bob"));
    QVERIFY(!m_alice.isEmpty() && !m_bob.isEmpty());
}

// Status 0 means no HTTP answer came at all, so the service is taken to be down. It is started
// again and a new client is built on its current port.
void TestServiceFeed::init()
{
    // A test that restarted the service leaves it for the next one.
    if (m_http->request("GET", QStringLiteral("/api/me"), {}, m_alice).status == 0) {
        QVERIFY(m_service->start());
        m_http = std::make_unique<HttpClient>(m_service->port());
    }
}

// Returns an empty token when the account cannot be added or signed in, so callers check for an
// empty string.
QString TestServiceFeed::newUser(const QString& name)
{
    if (!addUser(m_db, emailOf(name), passwordOf(name)))
        return {};
    return m_http->signIn(emailOf(name), passwordOf(name));
}

// A feed request without since answers with no notes and the current position as its cursor. A
// wrong status only logs a warning; the calling test then fails at its own check on the cursor.
QString TestServiceFeed::cursorOf(const QString& token)
{
    const HttpReply r = m_http->request("GET", QStringLiteral("/api/notes/changes"), {}, token);
    if (r.status != 200 || !r.json.value(QStringLiteral("notes")).toArray().isEmpty())
        qWarning("a feed without since answered %d: %s", r.status, r.body.constData());
    return r.json.value(QStringLiteral("cursor")).toString();
}

// Returns the new note's id, or an empty string when creation did not answer 201.
QString TestServiceFeed::createNote(const QString& token, const QString& title)
{
    const HttpReply r = m_http->request("POST", QStringLiteral("/api/notes"),
                                        jsonBody({{QStringLiteral("title"), title}}), token);
    if (r.status != 201)
        qWarning("create answered %d: %s", r.status, r.body.constData());
    return r.json.value(QStringLiteral("id")).toString();
}

// The first note is made before the cursor, so it shows up only through its later archive change.
// Trace: third is created, then first changes, then second changes, so oldest-change-first order
// is third, first, second. Second's rev goes from 1 at creation to 2 after the one edit.
void TestServiceFeed::changesAfterCursor()
{
    const QString first = createNote(m_alice, QStringLiteral("before the cursor"));
    const QString cursor = cursorOf(m_alice);
    QVERIFY(!cursor.isEmpty());
    const QString second = createNote(m_alice, QStringLiteral("second"));
    const QString third = createNote(m_alice, QStringLiteral("third"));
    // A change to the first, then to the second again: each comes once, at its last change.
    QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + first,
                             jsonBody({{QStringLiteral("archived"), true}}), m_alice)
                 .status,
             200);
    QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + second,
                             jsonBody({{QStringLiteral("body"), QStringLiteral("edited")}}),
                             m_alice)
                 .status,
             200);

    const HttpReply r = m_http->request("GET", feedPath(cursor), {}, m_alice);
    QCOMPARE(r.status, 200);
    const QJsonArray notes = r.json.value(QStringLiteral("notes")).toArray();
    QCOMPARE(idsOf(notes), (QStringList{third, first, second})); // oldest change first
    QCOMPARE(notes.at(1).toObject().value(QStringLiteral("archived")).toBool(), true);
    QCOMPARE(notes.at(2).toObject().value(QStringLiteral("rev")).toInt(), 2);
    QCOMPARE(notes.at(2).toObject().value(QStringLiteral("body")).toString(),
             QStringLiteral("edited"));
    QVERIFY(r.json.value(QStringLiteral("deleted")).toArray().isEmpty());
    QCOMPARE(r.json.value(QStringLiteral("more")).toBool(), false);

    // From the new cursor nothing, and the cursor stays.
    const QString next = r.json.value(QStringLiteral("cursor")).toString();
    // Once changes have been read, the returned cursor has moved past them. Asking from that new
    // cursor returns the same cursor unchanged.
    QVERIFY(next != cursor);
    const HttpReply again = m_http->request("GET", feedPath(next), {}, m_alice);
    QCOMPARE(again.status, 200);
    QVERIFY(again.json.value(QStringLiteral("notes")).toArray().isEmpty());
    QCOMPARE(again.json.value(QStringLiteral("cursor")).toString(), next);
}

void TestServiceFeed::deletesAreTombstones()
{
    // The note exists before the cursor, so after the delete it may appear only under "deleted",
    // never under "notes".
    const QString id = createNote(m_alice, QStringLiteral("to delete"));
    const QString cursor = cursorOf(m_alice);
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, m_alice).status,
             204);
    const HttpReply r = m_http->request("GET", feedPath(cursor), {}, m_alice);
    QCOMPARE(r.status, 200);
    QVERIFY(r.json.value(QStringLiteral("notes")).toArray().isEmpty());
    QCOMPARE(idsOf(r.json.value(QStringLiteral("deleted")).toArray()), QStringList{id});

    // Made and deleted after the cursor: still a tombstone, never a note.
    const QString later = cursorOf(m_alice);
    const QString brief = createNote(m_alice, QStringLiteral("brief"));
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + brief, {}, m_alice).status,
             204);
    const HttpReply r2 = m_http->request("GET", feedPath(later), {}, m_alice);
    QVERIFY(r2.json.value(QStringLiteral("notes")).toArray().isEmpty());
    QCOMPARE(idsOf(r2.json.value(QStringLiteral("deleted")).toArray()), QStringList{brief});
}

void TestServiceFeed::pagingWithMore()
{
    // A new user, so this feed holds only the 1005 notes made below.
    const QString carol = newUser(QStringLiteral("carol"));
    QVERIFY(!carol.isEmpty());
    const QString cursor = cursorOf(carol);
    QSet<QString> made;
    for (int i = 0; i < 1005; ++i)
        made.insert(createNote(carol, QStringLiteral("note %1").arg(i)));
    // A failed create adds an empty id, and repeated empty ids collapse in the set. The count of
    // 1005 therefore also shows that every create succeeded.
    QCOMPARE(made.size(), 1005);

    QSet<QString> seen;
    QString at = cursor;
    QList<int> pages;
    // Each page's cursor becomes the next page's since, and the loop stops when "more" is false.
    // The expected page sizes are 1000, then 5.
    for (bool more = true; more;) {
        const HttpReply r = m_http->request("GET", feedPath(at), {}, carol);
        QCOMPARE(r.status, 200);
        const QJsonArray notes = r.json.value(QStringLiteral("notes")).toArray();
        pages.append(int(notes.size()));
        for (const QString& id : idsOf(notes))
            seen.insert(id);
        more = r.json.value(QStringLiteral("more")).toBool();
        at = r.json.value(QStringLiteral("cursor")).toString();
        // Stops a feed that never clears "more" from looping forever.
        QVERIFY(pages.size() < 5);
    }
    QCOMPARE(pages, (QList<int>{1000, 5}));
    QCOMPARE(seen, made);
}

void TestServiceFeed::heldAnswerEmptyAfterWait()
{
    // No change follows this cursor, so wait=1 makes the request run its full second and then
    // answer empty.
    const QString cursor = cursorOf(m_alice);
    QElapsedTimer timer;
    timer.start();
    const HttpReply r = m_http->request("GET", feedPath(cursor, 1), {}, m_alice);
    QCOMPARE(r.status, 200);
    // Allows 100 ms of slack below the one-second wait.
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(r.json.value(QStringLiteral("notes")).toArray().isEmpty());
    QVERIFY(r.json.value(QStringLiteral("deleted")).toArray().isEmpty());
    QCOMPARE(r.json.value(QStringLiteral("cursor")).toString(), cursor);
}

void TestServiceFeed::changeWakesHeldRequest_data()
{
    QTest::addColumn<bool>("throughSql");
    QTest::newRow("a note written through the API") << false;
    // Another writer on the database (a command, another program): the triggers see it.
    QTest::newRow("a note changed by another writer of the database") << true;
}

void TestServiceFeed::changeWakesHeldRequest()
{
    QFETCH(bool, throughSql);
    const QString id = createNote(m_alice, QStringLiteral("watched"));
    const QString cursor = cursorOf(m_alice);
    // Held for up to 30 s. The 500 ms wait that follows must return status 0, meaning no answer
    // yet, before any change is made.
    PendingRequest held(m_service->port(), "GET", feedPath(cursor, 30), m_alice);
    QCOMPARE(held.wait(500).status, 0); // held, not answered
    if (throughSql) {
        QVERIFY(openSqlConnection(m_db, QStringLiteral("writer")));
        {
            QSqlQuery q(QSqlDatabase::database(QStringLiteral("writer")));
            // Both pinned and rev are written directly, bypassing the service. Only the database
            // itself can tell the held request about this change.
            q.prepare(QStringLiteral("UPDATE notes SET pinned = 1, rev = rev + 1 WHERE id = ?"));
            q.addBindValue(id);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        // Called after the query's scope has closed, so no query still uses the "writer"
        // connection.
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    } else {
        QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + id,
                                 jsonBody({{QStringLiteral("pinned"), true}}), m_alice)
                     .status,
                 200);
    }
    // Well before the 30 s it may wait.
    const HttpReply r = held.wait(10000);
    QCOMPARE(r.status, 200);
    const QJsonArray notes = r.json.value(QStringLiteral("notes")).toArray();
    QCOMPARE(idsOf(notes), QStringList{id});
    QCOMPARE(notes.at(0).toObject().value(QStringLiteral("pinned")).toBool(), true);
}

void TestServiceFeed::refusedCursors_data()
{
    QTest::addColumn<QString>("cursor");
    QTest::newRow("not a cursor") << QStringLiteral("changes");
    QTest::newRow("empty") << QString();
    // Shaped like a note id, not like a cursor.
    QTest::newRow("a note id") << QStringLiteral("3f2b8c1e-0000-4000-8000-000000000000");
    // What a cursor looks like, for a sequence this database does not have.
    QTest::newRow("another sequence")
        << QString::fromLatin1(QByteArray("00000000000000000000000000000000:1")
                                   .toBase64(QByteArray::Base64UrlEncoding |
                                             QByteArray::OmitTrailingEquals));
    QTest::newRow("from another database") << QStringLiteral("other");
    QTest::newRow("beyond what this database gave") << QStringLiteral("future");
}

// The named rows "other" and "future" are replaced by real cursors built here; the other rows are
// sent as they stand.
void TestServiceFeed::refusedCursors()
{
    QFETCH(QString, cursor);
    if (cursor == QLatin1String("other")) {
        // A second service on its own database, with alice's same email and password, supplies a
        // well-formed cursor that belongs to another store.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString db = newDatabase(dir.path(), QStringLiteral("other.db"));
        QVERIFY(addUser(db, emailOf(QStringLiteral("alice")), passwordOf(QStringLiteral("alice"))));
        ServiceProcess other(db);
        QVERIFY(other.start());
        HttpClient http(other.port());
        const QString token =
            http.signIn(emailOf(QStringLiteral("alice")), passwordOf(QStringLiteral("alice")));
        cursor = http.request("GET", QStringLiteral("/api/notes/changes"), {}, token)
                     .json.value(QStringLiteral("cursor"))
                     .toString();
        QVERIFY(!cursor.isEmpty());
    } else if (cursor == QLatin1String("future")) {
        // This database's own sequence, at a position it has not given: a copy put back.
        const QByteArray mine = QByteArray::fromBase64(cursorOf(m_alice).toLatin1(),
                                                       QByteArray::Base64UrlEncoding);
        cursor = QString::fromLatin1(
            (mine.left(mine.indexOf(':')) + ":99999999")
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    // Both the immediate form and the held form (wait=5) must refuse with 410 and a non-empty
    // detail.
    for (const int wait : {0, 5}) {
        const HttpReply r = m_http->request("GET", feedPath(cursor, wait), {}, m_alice);
        QCOMPARE(r.status, 410);
        QVERIFY(!r.detail().isEmpty());
    }
}

void TestServiceFeed::oldCursorAfterPruning()
{
    // A fresh user, so aging and pruning this account's change rows leaves alice's cursors as they
    // were.
    const QString dave = newUser(QStringLiteral("dave"));
    const QString id = createNote(dave, QStringLiteral("long gone"));
    // The before cursor precedes the deletion and the after cursor follows it. Once the tombstone
    // is pruned, only the after cursor still sees a complete history.
    const QString before = cursorOf(dave);
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, dave).status, 204);
    const QString after = cursorOf(dave);
    // The tombstone written 31 days ago; it is pruned when the service starts.
    QVERIFY(openSqlConnection(m_db, QStringLiteral("ager")));
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("ager")));
        q.prepare(QStringLiteral("UPDATE note_changes SET changed_at = changed_at - ? "
                                 "WHERE note_id = ?"));
        q.addBindValue(31 * kDayMs);
        q.addBindValue(id);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        // Exactly one change row must belong to this note; otherwise the aging did not reach the
        // tombstone.
        QCOMPARE(q.numRowsAffected(), 1);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ager"));
    // Pruning happens at start, so the service is restarted and a new client is built on its port.
    m_service->stop();
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());

    // The cursor from before the deletion would miss it now: refused.
    QCOMPARE(m_http->request("GET", feedPath(before), {}, dave).status, 410);
    // One from after it is still good, and other accounts' cursors are untouched.
    const HttpReply r = m_http->request("GET", feedPath(after), {}, dave);
    QCOMPARE(r.status, 200);
    QVERIFY(r.json.value(QStringLiteral("deleted")).toArray().isEmpty());
    QCOMPARE(m_http->request("GET", feedPath(cursorOf(m_alice)), {}, m_alice).status, 200);
}

void TestServiceFeed::revokedTokenWhileHeld()
{
    const QString erin = newUser(QStringLiteral("erin"));
    QVERIFY(!erin.isEmpty());
    const QString cursor = cursorOf(erin);
    // Held for up to 2 s. The 300 ms wait that follows confirms it is still pending before the
    // token is revoked.
    PendingRequest held(m_service->port(), "GET", feedPath(cursor, 2), erin);
    QCOMPARE(held.wait(300).status, 0);
    // Revokes the account's sessions from outside the HTTP API while the request is held.
    const CommandResult revoked = runServiceCommand(
        {QStringLiteral("revoke"), QStringLiteral("--db"), m_db, QStringLiteral("--email"),
         emailOf(QStringLiteral("erin"))});
    QCOMPARE(revoked.exitCode, 0);
    // Answered at its next wake, the end of its wait: not with the empty answer.
    const HttpReply r = held.wait(10000);
    QCOMPARE(r.status, 401);
    QCOMPARE(r.header("WWW-Authenticate"), QByteArray("Bearer"));
}

void TestServiceFeed::otherAccountNeverSeen()
{
    // Both cursors are taken before bob makes any change.
    const QString aliceCursor = cursorOf(m_alice);
    const QString bobCursor = cursorOf(m_bob);
    // A 2 s hold. Only alice's own changes may end it early.
    PendingRequest held(m_service->port(), "GET", feedPath(aliceCursor, 2), m_alice);
    QCOMPARE(held.wait(300).status, 0);
    const QString bobs = createNote(m_bob, QStringLiteral("bob's"));
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + bobs, {}, m_bob).status,
             204);
    const QString bobsKept = createNote(m_bob, QStringLiteral("bob's kept"));
    // Bob's changes do not answer Alice's held request: it runs its time out, empty.
    QCOMPARE(held.wait(1000).status, 0);
    const HttpReply r = held.wait(10000);
    QCOMPARE(r.status, 200);
    QVERIFY(r.json.value(QStringLiteral("notes")).toArray().isEmpty());
    QVERIFY(r.json.value(QStringLiteral("deleted")).toArray().isEmpty());
    QVERIFY(m_http->request("GET", feedPath(aliceCursor), {}, m_alice)
                .json.value(QStringLiteral("notes"))
                .toArray()
                .isEmpty());
    // Not even with Bob's cursor in Alice's hands.
    const HttpReply crossed = m_http->request("GET", feedPath(bobCursor), {}, m_alice);
    QCOMPARE(crossed.status, 200);
    QVERIFY(!idsOf(crossed.json.value(QStringLiteral("notes")).toArray()).contains(bobsKept));
    QVERIFY(!idsOf(crossed.json.value(QStringLiteral("deleted")).toArray()).contains(bobs));
    // Bob sees both.
    const HttpReply own = m_http->request("GET", feedPath(bobCursor), {}, m_bob);
    QCOMPARE(idsOf(own.json.value(QStringLiteral("notes")).toArray()), QStringList{bobsKept});
    QCOMPARE(idsOf(own.json.value(QStringLiteral("deleted")).toArray()), QStringList{bobs});
}

void TestServiceFeed::listCursorSeesChangesMadeDuringList()
{
    const QString id = createNote(m_alice, QStringLiteral("listed"));
    // The list answer carries a cursor in a header; the feed read from that cursor must not repeat
    // what the list already showed.
    const HttpReply list =
        m_http->request("GET", QStringLiteral("/api/notes?archived=false"), {}, m_alice);
    QCOMPARE(list.status, 200);
    const QString cursor = QString::fromLatin1(list.header("Larkpad-Cursor"));
    QVERIFY(!cursor.isEmpty());
    QVERIFY(idsOf(list.json.value(QStringLiteral("notes")).toArray()).contains(id));
    // The list's cursor names where it was read: nothing listed comes again, a change after it does.
    QVERIFY(m_http->request("GET", feedPath(cursor), {}, m_alice)
                .json.value(QStringLiteral("notes"))
                .toArray()
                .isEmpty());
    QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + id,
                             jsonBody({{QStringLiteral("title"), QStringLiteral("relisted")}}),
                             m_alice)
                 .status,
             200);
    // After the retitle, the same list cursor yields exactly that one note.
    QCOMPARE(idsOf(m_http->request("GET", feedPath(cursor), {}, m_alice)
                       .json.value(QStringLiteral("notes"))
                       .toArray()),
             QStringList{id});
    // A 304 carries it too.
    const HttpReply again = m_http->request("GET", QStringLiteral("/api/notes?archived=false"), {},
                                            m_alice, {{"If-None-Match", list.header("ETag")}});
    // The first ETag no longer matches after the retitle, so a full 200 comes back along with a
    // new ETag.
    QCOMPARE(again.status, 200); // changed since
    const HttpReply same = m_http->request("GET", QStringLiteral("/api/notes?archived=false"), {},
                                           m_alice, {{"If-None-Match", again.header("ETag")}});
    // The second ETag does match, and even the bodyless 304 answer carries a cursor header.
    QCOMPARE(same.status, 304);
    QVERIFY(!same.header("Larkpad-Cursor").isEmpty());
}

// The no-token row expects 401, wait values above 60 or not numeric expect 400, and writes to the
// feed path expect 405.
void TestServiceFeed::badRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");
    QTest::newRow("no token") << QByteArray("GET") << QStringLiteral("/api/notes/changes") << false
                              << 401;
    QTest::newRow("wait beyond 60") << QByteArray("GET")
                                    << QStringLiteral("/api/notes/changes?wait=61") << true << 400;
    QTest::newRow("wait not a number")
        << QByteArray("GET") << QStringLiteral("/api/notes/changes?wait=soon") << true << 400;
    // "changes" is the feed, never a note id.
    QTest::newRow("PUT") << QByteArray("PUT") << QStringLiteral("/api/notes/changes") << true
                         << 405;
    QTest::newRow("DELETE") << QByteArray("DELETE") << QStringLiteral("/api/notes/changes") << true
                            << 405;
}

void TestServiceFeed::badRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(bool, withToken);
    QFETCH(int, status);
    // Only PUT is given a body, one whose title is a number. The row still expects 405, so the
    // method is refused whatever that body holds.
    const QByteArray body = method == "PUT" ? jsonBody({{QStringLiteral("title"), 1}}) : QByteArray();
    const HttpReply r = m_http->request(method, path, body, withToken ? m_alice : QString());
    QCOMPARE(r.status, status);
    // A 405 must name the methods the feed path does accept.
    if (status == 405)
        QCOMPARE(r.header("Allow"), QByteArray("GET, HEAD"));
}

QTEST_MAIN(TestServiceFeed)
#include "tst_service_feed.moc"
