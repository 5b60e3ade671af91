// Two `larkpad-service serve` processes on one database: what one of them did holds in the
// other, and writes racing through both keep every guarantee one process gives. Each case runs
// on every back end: a SQLite file (two processes on one file is a real configuration) and a
// PostgreSQL database on the cluster the test run started.

#include "servicefixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

namespace {

const QString kEmail = QStringLiteral("pat@example.test");
const QString kPassword = QStringLiteral("correct horse battery");

// One request of several sent at the same moment.
struct Call {
    const ServiceProcess* to = nullptr;
    QByteArray method;
    QString path;
    QByteArray body;
    QString token;
    QByteArray ifMatch;
    QByteArray idempotencyKey = {};
};

QByteArray requestText(const Call& call)
{
    QByteArray text = call.method + ' ' + call.path.toUtf8() +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!call.token.isEmpty())
        text += "Authorization: Bearer " + call.token.toUtf8() + "\r\n";
    if (!call.ifMatch.isEmpty())
        text += "If-Match: " + call.ifMatch + "\r\n";
    if (!call.idempotencyKey.isEmpty())
        text += "Idempotency-Key: " + call.idempotencyKey + "\r\n";
    if (!call.body.isEmpty())
        text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + QByteArray::number(call.body.size()) + "\r\n\r\n" + call.body;
    return text;
}

HttpReply parseReply(const QByteArray& data)
{
    HttpReply reply;
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    reply.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.append(
                {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    reply.body = data.mid(headEnd + 4);
    reply.json = QJsonDocument::fromJson(reply.body).object();
    return reply;
}

// Sends every call over a connection of its own once all are connected, so that they reach
// their services together, and returns the answers in the same order; whileSent runs as soon
// as the last one is sent.
QList<HttpReply> atOnce(const QList<Call>& calls, const std::function<void()>& whileSent = {})
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const Call& call : calls) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), call.to->port());
    }
    for (auto& socket : sockets)
        socket->waitForConnected(30000);
    for (qsizetype i = 0; i < calls.size(); ++i) {
        sockets[size_t(i)]->write(requestText(calls.at(i)));
        sockets[size_t(i)]->flush();
    }
    if (whileSent)
        whileSent();
    QList<HttpReply> replies;
    for (auto& socket : sockets) {
        QByteArray data;
        // Connection: close, so the answer ends where the connection does.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->waitForReadyRead(60000))
            data += socket->readAll();
        data += socket->readAll();
        replies.append(parseReply(data));
    }
    return replies;
}

QByteArray revisionTag(const QJsonObject& note)
{
    return '"' + QByteArray::number(note.value(QStringLiteral("rev")).toInteger()) + '"';
}

} // namespace

class TestServiceProcesses : public QObject {
    Q_OBJECT

private slots:
    void signInLock_data();
    void signInLock();
    void revocation_data();
    void revocation();
    void updatesOnDifferentKeys_data();
    void updatesOnDifferentKeys();
    void blindChangesNeverGiveUp_data();
    void blindChangesNeverGiveUp();
    void racingConditionalWrites_data();
    void racingConditionalWrites();
    void accountBound_data();
    void accountBound();
    void racingCreatesWithOneKey_data();
    void racingCreatesWithOneKey();
    void listTags_data();
    void listTags();
    void listTagsOfDatabaseMadeAnew_data();
    void listTagsOfDatabaseMadeAnew();
    void oneProcessDown_data();
    void oneProcessDown();
    void feedWokenByOtherProcess_data();
    void feedWokenByOtherProcess();

private:
    // A column "backend" with a row for each back end (or the one LARKPAD_TEST_STORE names),
    // each row named by its back end and name.
    static void backendRows(const std::function<void(const char* backend)>& addRow);
    // A fresh database of the row's back end, with the account kEmail, served by two processes.
    void startTwo();
    // Runs SQL on the database as another process would, for what the API cannot do quickly.
    void runSql(const QString& sqlite, const QString& postgres);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_backend;
    QString m_db;
    std::unique_ptr<ServiceProcess> m_a;
    std::unique_ptr<ServiceProcess> m_b;
    bool m_ready = false; // startTwo() got both services running
};

void TestServiceProcesses::backendRows(const std::function<void(const char*)>& addRow)
{
    QTest::addColumn<QString>("backend"); // the last column
    // ctest runs each store's rows as a test of its own; by hand, both run.
    const QString only = qEnvironmentVariable("LARKPAD_TEST_STORE");
    if (only != QLatin1String("postgres"))
        addRow("sqlite");
    if (only != QLatin1String("sqlite"))
        addRow("postgresql");
}

void TestServiceProcesses::startTwo()
{
    QFETCH(QString, backend);
    m_ready = false;
    m_a.reset();
    m_b.reset();
    m_backend = backend;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    if (backend == QLatin1String("postgresql")) {
        QString skipReason;
        m_db = freshPostgresDatabase(&skipReason);
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        QVERIFY(!m_db.isEmpty());
    } else {
        m_db = m_dir->filePath(QStringLiteral("notes.db"));
    }
    QVERIFY(addUser(m_db, kEmail, kPassword));
    m_a = std::make_unique<ServiceProcess>(m_db);
    m_b = std::make_unique<ServiceProcess>(m_db);
    QVERIFY(m_a->start());
    QVERIFY(m_b->start());
    m_ready = true;
}

void TestServiceProcesses::runSql(const QString& sqlite, const QString& postgres)
{
    const QString name = QStringLiteral("direct");
    {
        QSqlDatabase db;
        if (m_backend == QLatin1String("postgresql")) {
            const QUrl url(m_db);
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(url.host());
            db.setPort(url.port(5432));
            db.setUserName(url.userName());
            db.setDatabaseName(url.path().mid(1));
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_db);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        }
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        const QString statement = m_backend == QLatin1String("postgresql") ? postgres : sqlite;
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(name);
}

void TestServiceProcesses::signInLock_data()
{
    QTest::addColumn<QString>("through"); // which service takes each wrong guess
    backendRows([](const char* backend) {
        QTest::addRow("%s, ten failures through one", backend)
            << QStringLiteral("AAAAAAAAAA") << QString::fromLatin1(backend);
        QTest::addRow("%s, failures spread over both", backend)
            << QStringLiteral("ABABABABAB") << QString::fromLatin1(backend);
    });
}

// Ten wrong guesses lock the e-mail wherever they went, and the lock holds in both: counted
// per process, neither would have seen ten.
void TestServiceProcesses::signInLock()
{
    QFETCH(QString, through);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    HttpClient b(m_b->port());
    const QByteArray guess = jsonBody(
        {{QStringLiteral("email"), kEmail}, {QStringLiteral("password"), QStringLiteral("guess")}});
    for (const QChar side : through) {
        HttpClient& client = side == QLatin1Char('A') ? a : b;
        QCOMPARE(client.request("POST", QStringLiteral("/api/auth/native-login"), guess).status,
                 401);
    }
    const QByteArray right =
        jsonBody({{QStringLiteral("email"), kEmail}, {QStringLiteral("password"), kPassword}});
    for (HttpClient* client : {&b, &a}) {
        const HttpReply refused =
            client->request("POST", QStringLiteral("/api/auth/native-login"), right);
        QCOMPARE(refused.status, 429);
        QVERIFY(refused.json.value(QStringLiteral("token")).toString().isEmpty());
    }
}

void TestServiceProcesses::revocation_data()
{
    QTest::addColumn<bool>("command"); // the revoke command, or the client's own sign-out
    backendRows([](const char* backend) {
        QTest::addRow("%s, sign-out through the other", backend)
            << false << QString::fromLatin1(backend);
        QTest::addRow("%s, revoke command", backend) << true << QString::fromLatin1(backend);
    });
}

// A token ended through one service (or the command) is refused by the other at once, also
// after that one has served it.
void TestServiceProcesses::revocation()
{
    QFETCH(bool, command);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    HttpClient b(m_b->port());
    const QString token = a.signIn(kEmail, kPassword);
    const QString other = b.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty() && !other.isEmpty());
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(b.request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
        QCOMPARE(a.request("GET", QStringLiteral("/api/me"), {}, other).status, 200);
    }
    if (command) {
        const CommandResult revoked =
            runServiceCommand({QStringLiteral("revoke"), QStringLiteral("--db"), m_db,
                               QStringLiteral("--email"), kEmail});
        QVERIFY2(revoked.exitCode == 0, revoked.err.constData());
    } else {
        QCOMPARE(a.request("POST", QStringLiteral("/api/auth/logout"), {}, token).status, 204);
    }
    QCOMPARE(b.request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    QCOMPARE(b.request("GET", QStringLiteral("/api/notes?archived=false"), {}, token).status, 401);
    QCOMPARE(a.request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    // A sign-out ends only the session that asks; the command ends all of them.
    const int otherStatus = command ? 401 : 200;
    QCOMPARE(b.request("GET", QStringLiteral("/api/me"), {}, other).status, otherStatus);
    QCOMPARE(a.request("GET", QStringLiteral("/api/me"), {}, other).status, otherStatus);
}

void TestServiceProcesses::updatesOnDifferentKeys_data()
{
    backendRows(
        [](const char* backend) { QTest::addRow("%s", backend) << QString::fromLatin1(backend); });
}

// Changes without If-Match to different keys of one note, racing through both services round
// after round: every one of them is in the note afterwards, and each counted in its revision.
void TestServiceProcesses::updatesOnDifferentKeys()
{
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const HttpReply created =
        a.request("POST", QStringLiteral("/api/notes"),
                  jsonBody({{QStringLiteral("title"), QStringLiteral("t")}}), token);
    QCOMPARE(created.status, 201);
    const QString path =
        QStringLiteral("/api/notes/") + created.json.value(QStringLiteral("id")).toString();
    const int rounds = 25;
    for (int i = 0; i < rounds; ++i) {
        const auto put = [&](const ServiceProcess* to, const QString& key, const QJsonValue& v) {
            return Call{to, "PUT", path, jsonBody({{key, v}}), token, {}};
        };
        const QString n = QString::number(i);
        const QList<HttpReply> replies = atOnce({
            put(m_a.get(), QStringLiteral("title"), QStringLiteral("title ") + n),
            put(m_b.get(), QStringLiteral("body"), QStringLiteral("body ") + n),
            put(m_a.get(), QStringLiteral("pinned"), i % 2 == 0),
            put(m_b.get(), QStringLiteral("labels"), QJsonArray{QStringLiteral("label ") + n}),
        });
        for (const HttpReply& reply : replies)
            QVERIFY2(reply.status == 200, qPrintable(QStringLiteral("round %1: %2 %3")
                                                         .arg(i)
                                                         .arg(reply.status)
                                                         .arg(QString::fromUtf8(reply.body))));
        for (const ServiceProcess* service : {m_a.get(), m_b.get()}) {
            HttpClient reader(service->port());
            const QJsonObject note = reader.findNote(token, path.section(QLatin1Char('/'), -1));
            QCOMPARE(note.value(QStringLiteral("title")).toString(), QStringLiteral("title ") + n);
            QCOMPARE(note.value(QStringLiteral("body")).toString(), QStringLiteral("body ") + n);
            QCOMPARE(note.value(QStringLiteral("pinned")).toBool(), i % 2 == 0);
            QCOMPARE(note.value(QStringLiteral("labels")).toArray(),
                     QJsonArray{QStringLiteral("label ") + n});
            QCOMPARE(note.value(QStringLiteral("rev")).toInteger(), 1 + 4 * (i + 1));
        }
    }
}

void TestServiceProcesses::blindChangesNeverGiveUp_data()
{
    backendRows(
        [](const char* backend) { QTest::addRow("%s", backend) << QString::fromLatin1(backend); });
}

// 60 changes of the title through one service and 60 of the body through the other, all at
// once and without If-Match: each waits for the note, none is given up, and the note ends
// with one of the titles and one of the bodies sent, every change counted in its revision.
void TestServiceProcesses::blindChangesNeverGiveUp()
{
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const HttpReply created =
        a.request("POST", QStringLiteral("/api/notes"),
                  jsonBody({{QStringLiteral("title"), QStringLiteral("t")}}), token);
    QCOMPARE(created.status, 201);
    const QString id = created.json.value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/api/notes/") + id;
    const int each = 60;
    QList<Call> calls;
    QStringList titles;
    QStringList bodies;
    for (int i = 0; i < each; ++i) {
        titles.append(QStringLiteral("title %1").arg(i));
        bodies.append(QStringLiteral("body %1").arg(i));
        calls.append({m_a.get(), "PUT", path, jsonBody({{QStringLiteral("title"), titles.last()}}),
                      token, {}});
        calls.append({m_b.get(), "PUT", path, jsonBody({{QStringLiteral("body"), bodies.last()}}),
                      token, {}});
    }
    const QList<HttpReply> replies = atOnce(calls);
    for (const HttpReply& reply : replies)
        QVERIFY2(reply.status == 200, qPrintable(QStringLiteral("%1 %2")
                                                     .arg(reply.status)
                                                     .arg(QString::fromUtf8(reply.body))));
    const QJsonObject note = a.findNote(token, id);
    QVERIFY(titles.contains(note.value(QStringLiteral("title")).toString()));
    QVERIFY(bodies.contains(note.value(QStringLiteral("body")).toString()));
    QCOMPARE(note.value(QStringLiteral("rev")).toInteger(), 1 + 2 * each);
}

void TestServiceProcesses::racingConditionalWrites_data()
{
    QTest::addColumn<bool>("withDelete"); // the second write deletes instead of updating
    backendRows([](const char* backend) {
        QTest::addRow("%s, two updates", backend) << false << QString::fromLatin1(backend);
        QTest::addRow("%s, an update and a delete", backend)
            << true << QString::fromLatin1(backend);
    });
}

// Two writes with the same If-Match, one through each service at the same moment: exactly one
// wins whichever answers first, the other is told what won, and both services show the winner.
void TestServiceProcesses::racingConditionalWrites()
{
    QFETCH(bool, withDelete);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    HttpClient b(m_b->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    QString path;
    QJsonObject note;
    int winsOfA = 0, winsOfB = 0;
    const int rounds = withDelete ? 12 : 20;
    for (int i = 0; i < rounds; ++i) {
        if (path.isEmpty() || withDelete) {
            const HttpReply created =
                a.request("POST", QStringLiteral("/api/notes"),
                          jsonBody({{QStringLiteral("title"), QStringLiteral("start")}}), token);
            QCOMPARE(created.status, 201);
            note = created.json;
            path = QStringLiteral("/api/notes/") + note.value(QStringLiteral("id")).toString();
        }
        const qint64 rev = note.value(QStringLiteral("rev")).toInteger();
        // The side that deletes changes from round to round.
        const bool bDeletes = withDelete && i % 2 == 0;
        const bool aDeletes = withDelete && !bDeletes;
        const QString titleA = QStringLiteral("A %1").arg(i);
        const QString titleB = QStringLiteral("B %1").arg(i);
        const QList<HttpReply> replies = atOnce({
            aDeletes ? Call{m_a.get(), "DELETE", path, {}, token, revisionTag(note)}
                     : Call{m_a.get(), "PUT", path, jsonBody({{QStringLiteral("title"), titleA}}),
                            token, revisionTag(note)},
            bDeletes ? Call{m_b.get(), "DELETE", path, {}, token, revisionTag(note)}
                     : Call{m_b.get(), "PUT", path, jsonBody({{QStringLiteral("title"), titleB}}),
                            token, revisionTag(note)},
        });
        const auto won = [](const HttpReply& r) { return r.status == 200 || r.status == 204; };
        const QString round = QStringLiteral("round %1: %2 and %3")
                                  .arg(i)
                                  .arg(replies[0].status)
                                  .arg(replies[1].status);
        QVERIFY2(won(replies[0]) != won(replies[1]), qPrintable(round));
        const bool aWon = won(replies[0]);
        (aWon ? winsOfA : winsOfB) += 1;
        const HttpReply& loser = replies[aWon ? 1 : 0];
        const bool deleted = aWon ? aDeletes : bDeletes;
        if (deleted) {
            // An update after the delete finds no note; a delete that lost to it, a changed one.
            QVERIFY2(loser.status == 404 || loser.status == 412, qPrintable(round));
            for (HttpClient* client : {&a, &b})
                QVERIFY(client->findNote(token, path.section(QLatin1Char('/'), -1)).isEmpty());
            continue;
        }
        QVERIFY2(loser.status == 412, qPrintable(round));
        const QString winner = aWon ? titleA : titleB;
        const QJsonObject told = loser.json.value(QStringLiteral("note")).toObject();
        QCOMPARE(told.value(QStringLiteral("title")).toString(), winner);
        QCOMPARE(told.value(QStringLiteral("rev")).toInteger(), rev + 1);
        for (HttpClient* client : {&a, &b}) {
            note = client->findNote(token, path.section(QLatin1Char('/'), -1));
            QCOMPARE(note.value(QStringLiteral("title")).toString(), winner);
            QCOMPARE(note.value(QStringLiteral("rev")).toInteger(), rev + 1);
        }
    }
    qInfo("first through service A %d times, through service B %d times", winsOfA, winsOfB);
}

void TestServiceProcesses::accountBound_data()
{
    backendRows(
        [](const char* backend) { QTest::addRow("%s", backend) << QString::fromLatin1(backend); });
}

// An account four notes short of its bound, and sixteen creates racing through both services:
// four are stored, the rest refused, and the account never holds more than the bound.
void TestServiceProcesses::accountBound()
{
    startTwo();
    if (!m_ready)
        return;
    const int room = 4;
    const int filler = 10000 - room;
    const QString columns = QStringLiteral(
        "INSERT INTO notes (id, user_id, title, body, checklist, labels, color, pinned, archived, "
        "created_at, updated_at, revision) ");
    const QString owner =
        QStringLiteral("(SELECT id FROM users WHERE email_key = '%1')").arg(kEmail);
    runSql(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < %1) ")
                   .arg(filler) +
               columns +
               QStringLiteral("SELECT 'filler-' || i, %1, 'filler', '', '[]', '[]', '', 0, 0, 0, "
                              "0, 0 FROM n")
                   .arg(owner),
           columns + QStringLiteral("SELECT 'filler-' || i, %2, 'filler', '', '[]', '[]', '', "
                                    "0, 0, 0, 0, 0 FROM generate_series(1, %1) AS i")
                         .arg(filler)
                         .arg(owner));
    if (QTest::currentTestFailed())
        return;
    HttpClient a(m_a->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    QList<Call> creates;
    for (int i = 0; i < 16; ++i)
        creates.append(
            Call{i % 2 == 0 ? m_a.get() : m_b.get(),
                 "POST",
                 QStringLiteral("/api/notes"),
                 jsonBody({{QStringLiteral("title"), QStringLiteral("racer %1").arg(i)}}),
                 token,
                 {}});
    int stored = 0;
    for (const HttpReply& reply : atOnce(creates)) {
        QVERIFY2(reply.status == 201 || reply.status == 403,
                 qPrintable(QString::number(reply.status) + QLatin1Char(' ') +
                            QString::fromUtf8(reply.body)));
        stored += reply.status == 201;
    }
    QCOMPARE(stored, room);
    for (const ServiceProcess* service : {m_a.get(), m_b.get()}) {
        HttpClient reader(service->port());
        QCOMPARE(reader.allNotes(token).size(), 10000);
    }
}

void TestServiceProcesses::racingCreatesWithOneKey_data()
{
    QTest::addColumn<bool>("throughBoth");
    backendRows([](const char* backend) {
        QTest::addRow("%s, one process", backend) << false << QString::fromLatin1(backend);
        QTest::addRow("%s, two processes", backend) << true << QString::fromLatin1(backend);
    });
}

// A create sent again with its Idempotency-Key while the first is still being written, over
// another connection or through the other process: one note, and every answer names it.
void TestServiceProcesses::racingCreatesWithOneKey()
{
    QFETCH(bool, throughBoth);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const int rounds = 20;
    const int copies = 4;
    for (int round = 0; round < rounds; ++round) {
        const QByteArray key = "create-" + QByteArray::number(round);
        QList<Call> calls;
        for (int i = 0; i < copies; ++i)
            calls.append(Call{throughBoth && i % 2 ? m_b.get() : m_a.get(),
                              "POST",
                              QStringLiteral("/api/notes"),
                              jsonBody({{QStringLiteral("title"), QString::fromLatin1(key)}}),
                              token,
                              {},
                              key});
        QSet<QString> ids;
        for (const HttpReply& reply : atOnce(calls)) {
            QVERIFY2(reply.status == 201, reply.body.constData());
            ids.insert(reply.json.value(QStringLiteral("id")).toString());
        }
        QCOMPARE(ids.size(), 1);
    }
    QCOMPARE(a.allNotes(token).size(), rounds);
}

void TestServiceProcesses::listTags_data()
{
    QTest::addColumn<bool>("archived");
    backendRows([](const char* backend) {
        QTest::addRow("%s, current notes", backend) << false << QString::fromLatin1(backend);
        QTest::addRow("%s, archived notes", backend) << true << QString::fromLatin1(backend);
    });
}

// A change through one service makes the list tag of either differ, so that no tag either gave
// before gets a 304 from either afterwards; an unchanged list still gets one.
void TestServiceProcesses::listTags()
{
    QFETCH(bool, archived);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    HttpClient b(m_b->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const HttpReply created =
        a.request("POST", QStringLiteral("/api/notes"),
                  jsonBody({{QStringLiteral("title"), QStringLiteral("first")},
                            {QStringLiteral("archived"), archived}}),
                  token);
    QCOMPARE(created.status, 201);
    const QString list = QStringLiteral("/api/notes?archived=%1")
                             .arg(archived ? QStringLiteral("true") : QStringLiteral("false"));
    const auto tagOf = [&](HttpClient& client) {
        return client.request("GET", list, {}, token).header("ETag");
    };
    const auto ask = [&](HttpClient& client, const QByteArray& tag) {
        return client.request("GET", list, {}, token, {{"If-None-Match", tag}});
    };
    const QByteArray beforeA = tagOf(a);
    const QByteArray beforeB = tagOf(b);
    QVERIFY(!beforeA.isEmpty() && !beforeB.isEmpty());
    QCOMPARE(ask(b, beforeB).status, 304);

    // The change goes through the service whose tag is not asked about.
    QCOMPARE(b.request("PUT",
                       QStringLiteral("/api/notes/") +
                           created.json.value(QStringLiteral("id")).toString(),
                       jsonBody({{QStringLiteral("title"), QStringLiteral("second")}}), token)
                 .status,
             200);
    for (HttpClient* client : {&a, &b}) {
        for (const QByteArray& old : {beforeA, beforeB}) {
            const HttpReply full = ask(*client, old);
            QCOMPARE(full.status, 200);
            QCOMPARE(full.json.value(QStringLiteral("notes"))
                         .toArray()
                         .at(0)
                         .toObject()
                         .value(QStringLiteral("title"))
                         .toString(),
                     QStringLiteral("second"));
            QVERIFY(full.header("ETag") != old);
        }
    }
    QCOMPARE(ask(a, tagOf(a)).status, 304);
}

void TestServiceProcesses::listTagsOfDatabaseMadeAnew_data()
{
    backendRows(
        [](const char* backend) { QTest::addRow("%s", backend) << QString::fromLatin1(backend); });
}

// The same account, as many writes to its list, in a database dropped and made again while
// the services run: a tag from the old database gets the new list, not a 304.
void TestServiceProcesses::listTagsOfDatabaseMadeAnew()
{
    QFETCH(QString, backend);
    // A SQLite file stays open under a running service; a PostgreSQL database can be dropped
    // under it and made again, and the service connects to the new one.
    if (backend == QLatin1String("sqlite"))
        QSKIP("a SQLite file cannot be made anew under a running service");
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    // Asked again while the service finds the new database (503 until it does).
    const auto retried = [&](const QByteArray& method, const QString& path, const QByteArray& body,
                             const QString& token,
                             const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        HttpReply reply;
        QElapsedTimer waited;
        waited.start();
        do {
            reply = a.request(method, path, body, token, headers);
        } while (reply.status == 503 && waited.elapsed() < 20000 && (QTest::qWait(300), true));
        return reply;
    };
    const QByteArray note = jsonBody({{QStringLiteral("title"), QStringLiteral("old")}});
    QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    QCOMPARE(a.request("POST", QStringLiteral("/api/notes"), note, token).status, 201);
    const QByteArray oldTag =
        a.request("GET", QStringLiteral("/api/notes"), {}, token).header("ETag");
    QVERIFY(!oldTag.isEmpty());

    const QUrl url(m_db);
    const QString name = url.path().mid(1);
    {
        QSqlDatabase admin =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        admin.setHostName(url.host());
        admin.setPort(url.port(5432));
        admin.setUserName(url.userName());
        admin.setDatabaseName(QStringLiteral("postgres"));
        QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
        QSqlQuery q(admin);
        QVERIFY2(q.exec(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(name)),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec(QStringLiteral("CREATE DATABASE %1").arg(name)),
                 qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    QVERIFY(addUser(m_db, kEmail, kPassword));

    const HttpReply signedIn = retried(
        "POST", QStringLiteral("/api/auth/native-login"),
        jsonBody({{QStringLiteral("email"), kEmail}, {QStringLiteral("password"), kPassword}}), {});
    QCOMPARE(signedIn.status, 200);
    token = signedIn.json.value(QStringLiteral("token")).toString();
    QCOMPARE(retried("POST", QStringLiteral("/api/notes"),
                     jsonBody({{QStringLiteral("title"), QStringLiteral("new")}}), token)
                 .status,
             201);
    const HttpReply list =
        retried("GET", QStringLiteral("/api/notes"), {}, token, {{"If-None-Match", oldTag}});
    QCOMPARE(list.status, 200);
    QCOMPARE(list.json.value(QStringLiteral("notes"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("title")),
             QJsonValue(QStringLiteral("new")));
}

void TestServiceProcesses::oneProcessDown_data()
{
    QTest::addColumn<bool>("killed"); // killed, or stopped for a while and then let go on
    backendRows([](const char* backend) {
        QTest::addRow("%s, killed", backend) << true << QString::fromLatin1(backend);
        QTest::addRow("%s, stopped for a while", backend) << false << QString::fromLatin1(backend);
    });
}

// One service killed, or stopped, while writes race through both: the other goes on answering
// (at worst "busy" while the stopped one holds what it writes), every write either acknowledged
// is stored, and a write never answered is stored whole or not at all.
void TestServiceProcesses::oneProcessDown()
{
    QFETCH(bool, killed);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const HttpReply created =
        a.request("POST", QStringLiteral("/api/notes"),
                  jsonBody({{QStringLiteral("title"), QStringLiteral("t")}}), token);
    QCOMPARE(created.status, 201);
    const QString id = created.json.value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/api/notes/") + id;
    QStringList sent;         // titles of every note a create was sent for
    QStringList acknowledged; // those answered 201
    QString body;             // the last body an update was acknowledged with
    const auto create = [&](const ServiceProcess* to) {
        sent.append(QStringLiteral("note %1").arg(sent.size()));
        return Call{to,
                    "POST",
                    QStringLiteral("/api/notes"),
                    jsonBody({{QStringLiteral("title"), sent.last()}}),
                    token,
                    {}};
    };
    const auto update = [&](const ServiceProcess* to, const QString& text) {
        return Call{to, "PUT", path, jsonBody({{QStringLiteral("body"), text}}), token, {}};
    };
    // Answered, or refused as busy with a time to try again: never left waiting.
    const auto answered = [](const HttpReply& r) {
        return r.status == 200 || r.status == 201 ||
               (r.status == 503 && !r.header("Retry-After").isEmpty());
    };
    const int downIn = 5; // the round during which service A goes down
    for (int i = 0; i < 10; ++i) {
        const bool aIsUp = !killed || i <= downIn;
        QList<Call> calls;
        for (int k = 0; k < 6; ++k)
            calls.append(create(k % 2 == 0 && aIsUp ? m_a.get() : m_b.get()));
        calls.append(update(m_b.get(), QStringLiteral("body %1").arg(i)));
        const QList<HttpReply> replies = atOnce(calls, [&] {
            if (i != downIn)
                return;
            // While the writes sent to it are being taken.
            if (killed) {
                m_a->stop(true);
                return;
            }
            QCOMPARE(::kill(pid_t(m_a->pid()), SIGSTOP), 0);
            const QString text = QStringLiteral("body while stopped");
            const QList<HttpReply> meanwhile =
                atOnce({create(m_b.get()), create(m_b.get()), update(m_b.get(), text)});
            QCOMPARE(::kill(pid_t(m_a->pid()), SIGCONT), 0);
            for (qsizetype k = 0; k < meanwhile.size(); ++k) {
                QVERIFY2(answered(meanwhile[k]), qPrintable(QString::number(meanwhile[k].status)));
                if (k < 2 && meanwhile[k].status == 201)
                    acknowledged.append(sent.at(sent.size() - 3 + k));
            }
        });
        if (QTest::currentTestFailed())
            return;
        int answeredByA = 0;
        for (qsizetype k = 0; k < 6; ++k) {
            const bool fromA = calls[k].to == m_a.get();
            if (replies[k].status == 201) {
                acknowledged.append(QJsonDocument::fromJson(calls[k].body)
                                        .object()
                                        .value(QStringLiteral("title"))
                                        .toString());
                answeredByA += fromA;
            } else if (i != downIn ||
                       !(fromA ? killed || answered(replies[k]) : answered(replies[k]))) {
                QFAIL(qPrintable(QStringLiteral("round %1: a create through service %2 answered %3")
                                     .arg(i)
                                     .arg(fromA ? QLatin1Char('A') : QLatin1Char('B'))
                                     .arg(replies[k].status)));
            }
        }
        if (i == downIn) {
            QVERIFY(answered(replies[6]));
            qInfo("of the 3 creates sent to service A as it went down, %d were answered",
                  answeredByA);
        } else {
            QCOMPARE(replies[6].status, 200);
        }
        if (replies[6].status == 200)
            body = QStringLiteral("body %1").arg(i);
    }
    if (killed)
        QVERIFY(m_a->start());
    for (const ServiceProcess* service : {m_a.get(), m_b.get()}) {
        HttpClient reader(service->port());
        QStringList titles;
        for (const QJsonValue& v : reader.allNotes(token))
            titles.append(v.toObject().value(QStringLiteral("title")).toString());
        for (const QString& title : std::as_const(acknowledged))
            QVERIFY2(titles.contains(title), qPrintable(title));
        for (const QString& title : std::as_const(titles))
            QVERIFY2(title == QLatin1String("t") || sent.contains(title), qPrintable(title));
        QCOMPARE(titles.size(), QSet<QString>(titles.cbegin(), titles.cend()).size());
        QCOMPARE(reader.findNote(token, id).value(QStringLiteral("body")).toString(), body);
    }
}

void TestServiceProcesses::feedWokenByOtherProcess_data()
{
    QTest::addColumn<bool>("listenerCut"); // the PostgreSQL listener's connection ended first
    backendRows([](const char* backend) {
        QTest::addRow("%s", backend) << false << QString::fromLatin1(backend);
        if (QLatin1String(backend) == QLatin1String("postgresql"))
            QTest::addRow("%s, listener connection cut", backend)
                << true << QString::fromLatin1(backend);
    });
}

// A feed held on one process is answered when the note changes through the other, well before
// its wait runs out; a client moved to the other process goes on from its cursor.
void TestServiceProcesses::feedWokenByOtherProcess()
{
    QFETCH(bool, listenerCut);
    startTwo();
    if (!m_ready)
        return;
    HttpClient a(m_a->port());
    HttpClient b(m_b->port());
    const QString token = a.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    if (listenerCut) {
        runSql({}, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                  "application_name = 'larkpad-service-listener' AND "
                                  "datname = current_database()"));
        QTest::qWait(1500); // the listeners connect again
    }
    const QString cursor = a.request("GET", QStringLiteral("/api/notes/changes"), {}, token)
                               .json.value(QStringLiteral("cursor"))
                               .toString();
    QVERIFY(!cursor.isEmpty());
    const QString feed = QStringLiteral("/api/notes/changes?since=%1&wait=30")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(cursor)));
    PendingRequest held(m_a->port(), "GET", feed, token);
    QCOMPARE(held.wait(500).status, 0);
    QElapsedTimer timer;
    timer.start();
    const HttpReply made = b.request("POST", QStringLiteral("/api/notes"),
                                     jsonBody({{QStringLiteral("title"), QStringLiteral("via B")}}),
                                     token);
    QCOMPARE(made.status, 201);
    const HttpReply r = held.wait(10000);
    QCOMPARE(r.status, 200);
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    const QJsonArray notes = r.json.value(QStringLiteral("notes")).toArray();
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).toObject().value(QStringLiteral("id")), made.json.value(QStringLiteral("id")));

    // The cursor A gave goes on at B.
    const QString next = r.json.value(QStringLiteral("cursor")).toString();
    const HttpReply changed =
        a.request("PUT", QStringLiteral("/api/notes/") + made.json.value(QStringLiteral("id")).toString(),
                  jsonBody({{QStringLiteral("pinned"), true}}), token);
    QCOMPARE(changed.status, 200);
    const HttpReply moved = b.request(
        "GET",
        QStringLiteral("/api/notes/changes?since=%1")
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(next))),
        {}, token);
    QCOMPARE(moved.status, 200);
    QCOMPARE(moved.json.value(QStringLiteral("notes")).toArray().size(), 1);
    QCOMPARE(moved.json.value(QStringLiteral("notes")).toArray().at(0).toObject().value(
                 QStringLiteral("pinned")),
             QJsonValue(true));
}

QTEST_MAIN(TestServiceProcesses)
#include "tst_service_processes.moc"
