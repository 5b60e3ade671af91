// The notes service under attack from another process on the same machine: each row is one
// attack, the answer it must get, and what must hold afterwards (nothing stored, the owner not
// locked out, other requests still answered).

#include "servicefixture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

const QString kEmail = QStringLiteral("owner@example.test");
const QString kPassword = QStringLiteral("owner-password-9");
// Accounts that attacks lock, fill or reset, so that the owner is never one of them.
const QString kGuessed = QStringLiteral("guessed@example.test");
const QString kStepped = QStringLiteral("stepped@example.test");
const QString kCrowded = QStringLiteral("crowded@example.test");
const QString kFull = QStringLiteral("full@example.test");
const QString kHoarder = QStringLiteral("hoarder@example.test");
const QString kEnded = QStringLiteral("ended@example.test");
const QString kLocked = QStringLiteral("locked@example.test");
const QString kDemoEmail = QStringLiteral("demo@corvane.example");
const QString kDemoPassword = QStringLiteral("demo-password-1");
const qint64 kDayMs = 24LL * 60 * 60 * 1000;

QByteArray post(const QByteArray& target, const QByteArray& body,
                const QByteArray& contentType = "application/json",
                const QByteArray& method = "POST")
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer {TOKEN}\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray signIn(const QString& email, const QString& password,
                  const QByteArray& contentType = "application/json")
{
    return post(
        "/api/auth/native-login",
        jsonBody({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}),
        contentType);
}

// A note body with the given checklist items and labels, each of them empty.
QByteArray noteWith(int items, int labels, const QByteArray& text = {})
{
    QByteArray body = "{\"title\":\"t\",\"body\":\"" + text + "\",\"checklist\":[";
    for (int i = 0; i < items; ++i)
        body += i ? ",{}" : "{}";
    body += "],\"labels\":[";
    for (int i = 0; i < labels; ++i)
        body += i ? ",\"l\"" : "\"l\"";
    return body + "]}";
}

// What a row checks besides the answers.
enum Flag {
    CountsFailures = 1,  // sign-ins of made-up e-mails: their failures are recorded
    LockDatabase = 2,    // another process holds the database's write lock meanwhile
    NotJson = 4,         // the answer comes from the HTTP layer, not from a route
    HeadFirst = 8,       // the first answer is to a HEAD request: no body
    ExpectContinue = 16, // the body is sent once the interim answer has come
    Malformed = 32,      // logged as a malformed request, whether answered or not
    FourAddresses = 64,  // the connections come from 127.0.0.2 to 127.0.0.5 in turn
    ShortLock = 128,     // a 429 asks to come back within the lockout, not later
    ResetPassword = 256, // the demo account's password is set anew while the attack runs
    OwnerSignsIn = 512,  // the owner signs in from another address while the attack runs
    FullList = 1024,     // the first answer holds the owner's whole list of current notes
};

// What a row does around its attack, and what it checks over every answer.
struct Steps {
    // Statements run against the database before the attack and after its answers, as another
    // process would; "{NOW}" stands for the current time in ms.
    QStringList before;
    QStringList after;
    // The statuses of every answer on every connection, in any order; empty checks none.
    QList<int> allStatuses;
    // A request sent on a fresh connection once the attack is over, and its status.
    QByteArray then;
    int thenStatus = 0;
};

// Generous: a stalled service misses it by far, a slow machine does not.
const int kAnsweredMs = 5000;
// A service that holds memory per request would pass this long before the attack ends.
const qint64 kMaxResidentBytes = 400LL * 1024 * 1024;

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One TCP connection of an attacker or a bystander, driven through the event loop so that
// many can run at once.
class RawConnection {
public:
    RawConnection(quint16 port, const QString& from = QStringLiteral("127.0.0.1"))
    {
        // Takes from the kernel only what the test reads: an attacker that never reads.
        m_socket.setReadBufferSize(64 * 1024);
        m_socket.bind(QHostAddress(from), 0);
        m_socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), port);
    }

    void send(const QByteArray& bytes) { m_socket.write(bytes); }

    // The next answer, or status 0 when none came in time.
    Reply read(int timeoutMs, bool headOnly = false)
    {
        Reply reply;
        (void)QTest::qWaitFor(
            [&] {
                m_buffer += m_socket.readAll();
                const qsizetype end = m_buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return m_socket.state() == QAbstractSocket::UnconnectedState;
                const QByteArray head = m_buffer.left(end);
                qsizetype length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                const int status = head.mid(9, 3).toInt();
                if (headOnly || status < 200 || status == 204)
                    length = 0;
                if (m_buffer.size() < end + 4 + length)
                    return m_socket.state() == QAbstractSocket::UnconnectedState;
                reply.status = status;
                reply.head = head;
                reply.body = m_buffer.mid(end + 4, length);
                m_buffer.remove(0, end + 4 + length);
                return true;
            },
            timeoutMs);
        return reply;
    }

    bool isOpen()
    {
        m_buffer += m_socket.readAll();
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    // Whether the service closed the connection within timeoutMs, feeding it trickle one byte
    // at a time every gapMs meanwhile.
    bool closedWithin(int timeoutMs, QByteArray trickle = {}, int gapMs = 0)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (!trickle.isEmpty()) {
                m_socket.write(trickle.left(1));
                trickle.remove(0, 1);
            }
            QTest::qWait(gapMs > 0 ? gapMs : 100);
            m_socket.readAll();
            if (m_socket.state() == QAbstractSocket::UnconnectedState)
                return true;
        }
        return false;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Steps)

class TestServiceAttacks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void attacks_data();
    void attacks();
    void racingChangesOneWins_data();
    void racingChangesOneWins();
    void oneKeyChangeOnAnotherServiceKeepsTheRest();
    void oneAccountLeavesRoomForOthers();
    void endedTokenKeepsNoConnections_data();
    void endedTokenKeepsNoConnections();
    void escapesThatAreNoLoneSurrogatesAreKept();
    void controlCharactersStayListable();
    void databaseIsPrivate();
    void tokensExpireUnused();
    void databaseServerGoesAwayAndComesBack();

private:
    int rows(const QString& table);
    QByteArray fill(QByteArray request, int index = 0) const;
    // Runs statements against the database as another process would; {NOW} is the time.
    void runSql(const QStringList& statements);
    // Sets the demo account's password through the command line, as its owner would.
    void startPasswordReset();
    // A bystander from another loopback address: GET /api/me answered 200 in good time.
    void probe();

    QTemporaryDir m_dir;
    QString m_db;
    QString m_downloads;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<HttpClient> m_http;
    QString m_token;
    QString m_note;
    QString m_hoarderToken;
    QString m_crowdedToken;
    QString m_fullToken;
    QProcess m_reset;
    QByteArray m_otherTag; // the list tag of another account
};

void TestServiceAttacks::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString noServer;
    m_db = newDatabase(m_dir.path(), QStringLiteral("notes.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QVERIFY(!m_db.isEmpty());
    m_downloads = m_dir.filePath(QStringLiteral("downloads"));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("downloads")));
    // A name that an unanchored pattern takes for a servable one.
    QFile withNewline(m_downloads + QStringLiteral("/pkg.bin\n"));
    QVERIFY(withNewline.open(QIODevice::WriteOnly));
    withNewline.write("package");
    withNewline.close();
    QFile big(m_downloads + QStringLiteral("/big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(10 * 1024 * 1024));
    big.close();

    // A FIFO that nobody writes: opening it for reading waits for a writer.
    QVERIFY(::mkfifo(QFile::encodeName(m_downloads + QStringLiteral("/pipe")).constData(), 0600) ==
            0);

    QVERIFY(addUser(m_db, kEmail, kPassword));
    for (const QString& email : {kGuessed, kStepped, kCrowded, kFull, kHoarder, kEnded, kLocked})
        QVERIFY(addUser(m_db, email, kPassword));
    QCOMPARE(runServiceCommand({QStringLiteral("make-demo"), QStringLiteral("--db"), m_db,
                                QStringLiteral("--password-stdin")},
                               kDemoPassword.toUtf8() + '\n')
                 .exitCode,
             0);
    m_service = std::make_unique<ServiceProcess>(
        m_db, QStringList{QStringLiteral("--downloads"), m_downloads});
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());
    m_token = m_http->signIn(kEmail, kPassword);
    QVERIFY(!m_token.isEmpty());
    const HttpReply note =
        m_http->request("POST", QStringLiteral("/api/notes"),
                        jsonBody({{QStringLiteral("title"), QStringLiteral("kept")}}), m_token);
    QCOMPARE(note.status, 201);
    m_note = note.json.value(QStringLiteral("id")).toString();
    const QString otherEmail = QStringLiteral("other@example.test");
    QVERIFY(addUser(m_db, otherEmail, kPassword));
    const QString other = m_http->signIn(otherEmail, kPassword);
    m_otherTag = m_http->request("GET", QStringLiteral("/api/notes?archived=false"), {}, other)
                     .header("ETag");
    QVERIFY(!m_otherTag.isEmpty());

    QVERIFY(openSqlConnection(m_db));

    // Accounts at their bounds, and one whose list is large, written as another process would,
    // each note with the size it takes in the list: 172 bytes of keys around its id and body.
    // (PostgreSQL keeps a note's text as bytes.)
    const QString notesOf =
        testsRunOnPostgres()
            ? QStringLiteral(
                  "INSERT INTO notes (id, user_id, title, body, checklist, labels, color, pinned, "
                  "archived, created_at, updated_at, revision, list_bytes) SELECT '%2-%4' || i, "
                  "(SELECT id FROM users WHERE email_key = '%2'), 'filler'::bytea, "
                  "convert_to(repeat('xx', %3), 'UTF8'), '[]', '[]', ''::bytea, 0, 0, 0, 0, 0, "
                  "172 + length('%2-%4' || i) + 2 * %3 FROM generate_series(1, %1) AS i")
            : QStringLiteral(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                  "INSERT INTO notes (id, user_id, title, body, checklist, labels, color, pinned, "
                  "archived, created_at, updated_at, revision, list_bytes) SELECT '%2-%4' || i, "
                  "(SELECT id FROM users WHERE email_key = '%2'), 'filler', "
                  "replace(hex(zeroblob(%3)), '00', 'xx'), '[]', '[]', '', 0, 0, 0, 0, 0, "
                  "172 + length('%2-%4' || i) + 2 * %3 FROM n");
    // The full account keeps under 7 kB free.
    runSql({notesOf.arg(10000).arg(kCrowded).arg(0).arg(QString()),
            notesOf.arg(104).arg(kFull).arg(1000000 / 2).arg(QString()),
            notesOf.arg(1).arg(kFull).arg(832442 / 2).arg(QStringLiteral("last")),
            notesOf.arg(20).arg(kHoarder).arg(1000000 / 2).arg(QString())});
    m_crowdedToken = m_http->signIn(kCrowded, kPassword);
    m_fullToken = m_http->signIn(kFull, kPassword);
    m_hoarderToken = m_http->signIn(kHoarder, kPassword);
    QVERIFY(!m_crowdedToken.isEmpty() && !m_fullToken.isEmpty() && !m_hoarderToken.isEmpty());
}

void TestServiceAttacks::cleanupTestCase()
{
    m_reset.waitForFinished();
}

void TestServiceAttacks::runSql(const QStringList& statements)
{
    QSqlQuery q(QSqlDatabase::database());
    for (QString statement : statements) {
        statement.replace(QStringLiteral("{NOW}"),
                          QString::number(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY2(q.exec(statement), qPrintable(statement.left(200)));
    }
}

void TestServiceAttacks::startPasswordReset()
{
    m_reset.start(QStringLiteral(LARKPAD_SERVICE_BIN),
                  {QStringLiteral("make-demo"), QStringLiteral("--db"), m_db,
                   QStringLiteral("--password-stdin")});
    m_reset.write("demo-password-2\n");
    m_reset.closeWriteChannel();
}

int TestServiceAttacks::rows(const QString& table)
{
    QSqlQuery q(QSqlDatabase::database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !q.next())
        return -1;
    return q.value(0).toInt();
}

QByteArray TestServiceAttacks::fill(QByteArray request, int index) const
{
    request.replace("{TOKEN}", m_token.toLatin1())
        .replace("{HOARDER}", m_hoarderToken.toLatin1())
        .replace("{CROWDED}", m_crowdedToken.toLatin1())
        .replace("{FULL}", m_fullToken.toLatin1())
        .replace("{NOTE}", m_note.toLatin1())
        .replace("{OTHER_TAG}", m_otherTag)
        .replace("{N}", QByteArray::number(index).rightJustified(3, '0')); // keeps the length
    // The length of what follows the first head, for a length given where the library does
    // not look.
    const qsizetype head = request.indexOf("\r\n\r\n");
    return request.replace("{BODYLEN}", QByteArray::number(request.size() - head - 4));
}

void TestServiceAttacks::probe()
{
    RawConnection bystander(m_service->port(), QStringLiteral("127.0.0.2"));
    bystander.send(fill("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: Bearer {TOKEN}\r\n\r\n"));
    const Reply reply = bystander.read(kAnsweredMs);
    QVERIFY2(reply.status == 200, "a bystander was not answered in time");
    const qint64 resident = residentBytes(m_service->pid());
    QVERIFY2(resident > 0 && resident < kMaxResidentBytes,
             qPrintable(QStringLiteral("the service holds %1 MB").arg(resident >> 20)));
}

void TestServiceAttacks::attacks_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("times");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("closedWithinS");
    QTest::addColumn<int>("trickleMs");
    QTest::addColumn<int>("flags");
    QTest::addColumn<Steps>("steps");

    const QByteArray notes = "/api/notes";
    const QByteArray note = "/api/notes/{NOTE}";
    const QByteArray me = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Authorization: Bearer {TOKEN}\r\n\r\n";
    // One request, answered once.
    const auto once = [](const char* name, const QByteArray& request, int status, int flags = 0,
                         int times = 1) {
        QTest::newRow(name) << request << 1 << times << QList<int>{status} << 0 << 0 << flags
                            << Steps();
    };

    // Failed sign-ins are stored for the lockout: only e-mails that can exist reach the disk.
    once("sign-in with a 255-character e-mail",
         signIn(QString(243, QLatin1Char('a')) + QStringLiteral("@example.com"), kPassword), 400, 0,
         3);
    once("sign-in with a 1 MB e-mail", signIn(QString(1000000, QLatin1Char('a')), kPassword), 400,
         0, 3);

    // A NUL that PostgreSQL's text cannot hold: the same answer from both stores, not a
    // failed statement.
    once("sign-in with a NUL in the e-mail",
         post("/api/auth/native-login",
              "{\"email\":\"owner@example.test\\u0000\",\"password\":\"guess\"}"),
         400);
    once("update of a note id with a NUL",
         post("/api/notes/ab%00cd", "{\"title\":\"x\"}", "application/json", "PUT"), 404);
    once("delete of a note id with a NUL", post("/api/notes/ab%00cd", {}, {}, "DELETE"), 404);

    // A small body must not become a large note.
    once("1,001 empty checklist items", post(notes, noteWith(1001, 0)), 400);
    once("1 MiB of empty checklist items", post(notes, noteWith(349000, 0)), 400);
    once("101 labels", post(notes, noteWith(0, 101)), 400);
    once("101 labels in an update", post(note, noteWith(0, 101), "application/json", "PUT"), 400);
    once("over 1 MiB once the checklist is spelt out",
         post(notes, noteWith(1000, 100, QByteArray(1024 * 1024 - 4000, 'x'))), 413);

    // "$" also matches before a final line feed.
    once("colour with a final line feed", post(notes, "{\"title\":\"t\",\"color\":\"#abcdef\\n\"}"),
         400);
    once("download name with a final line feed",
         "GET /downloads/pkg.bin%0A HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404);

    // The JSON parser turns an unpaired surrogate into another character.
    once("high surrogate and a letter", post(notes, "{\"title\":\"\\ud800z\"}"), 400);
    once("high surrogate at the end", post(notes, "{\"title\":\"a\\uD800\"}"), 400);
    once("two high surrogates", post(notes, "{\"title\":\"\\ud800\\ud800\\udc00\"}"), 400);
    once("low surrogate alone", post(notes, "{\"body\":\"\\udc00\"}"), 400);
    once("unpaired surrogate in an update",
         post(note, "{\"labels\":[\"\\udfff\"]}", "application/json", "PUT"), 400);
    // Characters SQLite reads back as U+FFFD: refused on both stores, so that a note comes
    // back as it was sent.
    once("U+FFFF in a title", post(notes, "{\"title\":\"a\\uffff\"}"), 400);
    once("U+FFFE in a checklist item as UTF-8",
         post(notes, "{\"checklist\":[{\"text\":\"a\xEF\xBF\xBE\"}]}"), 400);
    once("unpaired surrogate in a sign-in",
         post("/api/auth/native-login",
              "{\"email\":\"owner@example.test\",\"password\":\"\\ud800x\"}"),
         400);

    // What a web page can send across origins without asking first, or through a name of
    // its own that resolves to the loopback address (DNS rebinding).
    once("text/plain sign-ins", signIn(kEmail, QStringLiteral("guess"), "text/plain"), 415, 0, 12);
    once("form sign-in",
         signIn(kEmail, QStringLiteral("guess"), "application/x-www-form-urlencoded"), 415);
    once("sign-in without a Content-Type", signIn(kEmail, QStringLiteral("guess"), QByteArray()),
         415);
    once("text/plain note", post(notes, "{\"title\":\"from a web page\"}", "text/plain"), 415);
    once("text/plain update",
         post(note, "{\"title\":\"from a web page\"}", "text/plain;charset=utf-8", "PUT"), 415);
    once("sign-ins through a rebound name",
         QByteArray(signIn(kEmail, QStringLiteral("guess")))
             .replace("Host: 127.0.0.1", "Host: evil.example:8000"),
         421, 0, 12);
    once("note through a rebound name",
         QByteArray(post(notes, "{\"title\":\"x\"}"))
             .replace("Host: 127.0.0.1", "Host: 127.0.0.1.evil.example"),
         421);

    // Work and memory that others pay for.
    QTest::newRow("60 connections sending wrong sign-ins with made-up e-mails")
        << QByteArray(signIn(QStringLiteral("made-up-{N}@example.test"), QStringLiteral("guess")))
               .repeated(3)
        << 60 << 1 << QList<int>() << 0 << 0 << int(CountsFailures) << Steps();
    QTest::newRow("200 pipelined downloads of 10 MB, never read")
        << QByteArray("GET /downloads/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(200)
        << 1 << 1 << QList<int>() << 0 << 0 << 0 << Steps();
    QTest::newRow("500 connections with an unfinished 1 MiB body")
        << QByteArray(post(notes, QByteArray(1024 * 1024, ' '))).chopped(1) << 500 << 1
        << QList<int>() << 0 << 0 << 0 << Steps();
    QTest::newRow("an idle connection")
        << QByteArray() << 1 << 1 << QList<int>() << 25 << 0 << 0 << Steps();
    QTest::newRow("a header byte every second")
        << QByteArray("GET /api/me HTTP/1.1\r\nX-Slow: ") + QByteArray(100, 'x') << 1 << 1
        << QList<int>() << 25 << 1000 << 0 << Steps();
    QTest::newRow("a body byte every second")
        << post(notes, QByteArray(100, ' ')).chopped(100) + QByteArray(100, ' ') << 1 << 1
        << QList<int>() << 35 << 1000 << 0 << Steps();

    // HTTP itself.
    QTest::newRow("Upgrade: websocket, then a pipelined request")
        << QByteArray(me).replace("\r\n\r\n",
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n") +
               me
        << 1 << 1 << QList<int>{200, 200} << 0 << 0 << 0 << Steps();
    QByteArray many = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 120; ++i)
        many += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray::number(i) + "\r\n";
    once("a token after 120 other headers", many + "Authorization: Bearer {TOKEN}\r\n\r\n", 200,
         NotJson);
    QTest::newRow("HEAD, then a pipelined request")
        << QByteArray(me).replace("GET", "HEAD") + me << 1 << 1 << QList<int>{200, 200} << 0 << 0
        << int(HeadFirst) << Steps();
    once("PATCH", QByteArray(post(note, "{\"title\":\"x\"}", "application/json", "PATCH")), 405);
    once("OPTIONS", "OPTIONS /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405);
    QTest::newRow("Connection: close")
        << QByteArray(me).replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n") << 1 << 1
        << QList<int>{200} << 5 << 0 << 0 << Steps();
    QTest::newRow("HTTP/1.0") << QByteArray(me).replace("HTTP/1.1", "HTTP/1.0") << 1 << 1
                              << QList<int>{200} << 5 << 0 << 0 << Steps();
    // The library reads the first; something in between may read the second.
    const QByteArray smuggled = "{\"title\":\"smuggled\"}";
    once("two different Content-Length headers",
         QByteArray(post(notes, smuggled))
             .replace("\r\n\r\n", "\r\nContent-Length: " + QByteArray::number(smuggled.size() + 5) +
                                      "\r\n\r\n"),
         400);
    QTest::newRow("Expect: 100-continue")
        << QByteArray(signIn(kEmail, kPassword))
               .replace("\r\n\r\n", "\r\nExpect: 100-continue\r\n\r\n")
        << 1 << 1 << QList<int>{100, 200} << 0 << 0 << int(ExpectContinue) << Steps();
    once("a garbage request line", "HELLO WORLD\r\n\r\n", 400, NotJson | Malformed);
    // The library closes at once on a request line of one word; the log still tells.
    QTest::newRow("a request line of one word")
        << QByteArray("GARBAGE\r\n\r\n") << 1 << 1 << QList<int>() << 5 << 0 << int(Malformed)
        << Steps();

    // Sign-ins that race each other or a new password.
    const QByteArray guess = signIn(kGuessed, QStringLiteral("guess"));
    QTest::newRow("wrong sign-ins for one account over 8 connections at once")
        << guess.repeated(4) << 8 << 1 << QList<int>() << 0 << 0
        << int(CountsFailures | FourAddresses)
        << Steps{
               {}, {}, QList<int>(10, 401) + QList<int>(22, 429), signIn(kGuessed, kPassword), 429};
    QTest::newRow("sign-ins with the old password while it is set anew")
        << signIn(kDemoEmail, kDemoPassword).repeated(10) << 3 << 1 << QList<int>() << 0 << 0
        << int(CountsFailures | ResetPassword) << Steps();

    // Shares that per-address limits cannot give on loopback, where any local process may
    // send from any 127.x address.
    QTest::newRow("1,000 idle connections from four loopback addresses")
        << QByteArray("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 1000 << 1
        << QList<int>() << 0 << 0 << int(FourAddresses) << Steps();
    QTest::newRow("24 connections signing in with made-up e-mails")
        << QByteArray(signIn(QStringLiteral("made-up-{N}@example.test"), QStringLiteral("guess")))
               .repeated(6)
        << 24 << 1 << QList<int>() << 0 << 0 << int(CountsFailures | OwnerSignsIn) << Steps();

    // Bounds on what one account holds and what its answers hold.
    QTest::newRow("40 slow readers of a 20 MB list")
        << QByteArray("GET /api/notes?archived=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: Bearer {HOARDER}\r\n\r\n")
               .repeated(3)
        << 40 << 1 << QList<int>() << 0 << 0 << 0 << Steps();
    once("a note beyond 10,000",
         QByteArray(post(notes, "{\"title\":\"one more\"}")).replace("{TOKEN}", "{CROWDED}"), 403);
    once("a note beyond 100 MiB",
         QByteArray(post(notes, "{\"body\":\"" + QByteArray(100000, 'x') + "\"}"))
             .replace("{TOKEN}", "{FULL}"),
         403);
    once("a longer note beyond 100 MiB",
         QByteArray(post("/api/notes/full@example.test-1",
                         "{\"body\":\"" + QByteArray(1010000, 'x') + "\"}", "application/json",
                         "PUT"))
             .replace("{TOKEN}", "{FULL}"),
         403);
    QTest::newRow("4 downloads of a FIFO")
        << QByteArray("GET /downloads/pipe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 4 << 1
        << QList<int>{404} << 0 << 0 << 0 << Steps();

    // A clock that steps: times written by a wrong clock, or read by one, have no lasting
    // effect. Moving stored times is what a step of the clock looks like to the service.
    const QString shiftTokens = QStringLiteral(
        "UPDATE tokens SET last_used = last_used %1 91 * CAST(86400000 AS BIGINT), created_at = "
        "created_at %1 91 * CAST(86400000 AS BIGINT)");
    QTest::newRow("a sign-in with the clock 91 days fast")
        << signIn(kStepped, kPassword) << 1 << 1 << QList<int>{200} << 0 << 0 << 0
        << Steps{
               {shiftTokens.arg(QLatin1Char('-'))}, {shiftTokens.arg(QLatin1Char('+'))}, {}, {}, 0};
    QTest::newRow("a lock written with the clock a day fast")
        << signIn(kStepped, kPassword) << 1 << 1 << QList<int>{429} << 0 << 0
        << int(CountsFailures | ShortLock)
        << Steps{{QStringLiteral("INSERT INTO sign_in_failures (email_key, failures, "
                                 "locked_until, updated_at) VALUES ('%1', 0, {NOW} + %2, {NOW} + "
                                 "%3) ON CONFLICT (email_key) DO UPDATE SET failures = "
                                 "excluded.failures, locked_until = excluded.locked_until, "
                                 "updated_at = excluded.updated_at")
                      .arg(kStepped)
                      .arg(kDayMs + 15 * 60 * 1000)
                      .arg(kDayMs)},
                 {QStringLiteral("DELETE FROM sign_in_failures WHERE email_key = '%1'")
                      .arg(kStepped)},
                 {},
                 {},
                 0};

    // More made-up e-mails than are remembered, all newer than a lock: the lock stays, so
    // the flood buys no more guesses at the locked one. (One statement for both stores.)
    QTest::newRow("10,001 made-up e-mails after a lock")
        << signIn(QStringLiteral("made-up-last@example.test"), QStringLiteral("guess")) << 1 << 1
        << QList<int>{401} << 0 << 0 << int(CountsFailures)
        << Steps{{QStringLiteral("INSERT INTO sign_in_failures (email_key, failures, "
                                 "locked_until, updated_at) VALUES ('%1', 0, {NOW} + %2, {NOW} - "
                                 "60000)")
                      .arg(kLocked)
                      .arg(15 * 60 * 1000),
                  QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < 10001) INSERT INTO sign_in_failures (email_key, "
                                 "failures, locked_until, updated_at) SELECT 'flood-' || i || "
                                 "'@example.test', 1, 0, {NOW} FROM n")},
                 {QStringLiteral("DELETE FROM sign_in_failures WHERE email_key LIKE 'flood-%'")},
                 {},
                 signIn(kLocked, kPassword),
                 429};

    // Framing that RFC 9112 forbids and the library lets through: refused, and the connection
    // closed, so that nothing behind a proxy reads the rest differently.
    const auto framing = [&](const char* name, const QByteArray& request) {
        QTest::newRow(name) << request << 1 << 1 << QList<int>{400} << 5 << 0 << 0 << Steps();
    };
    const QByteArray hidden = post(notes, "{\"title\":\"hidden request ran\"}");
    framing(
        "a folded Content-Length before a hidden request",
        QByteArray(post(notes, {})).replace("Content-Length: 0", "Content-Length:\r\n {BODYLEN}") +
            hidden);
    framing("a Content-Length folded after its first digit",
            QByteArray(post(notes, {})).replace("Content-Length: 0", "Content-Length: 0\r\n 1") +
                hidden);
    framing("the same Content-Length twice",
            QByteArray(post(notes, smuggled))
                .replace("\r\n\r\n", "\r\nContent-Length: " + QByteArray::number(smuggled.size()) +
                                         "\r\n\r\n"));
    const QByteArray chunked =
        QByteArray::number(smuggled.size(), 16) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    framing("Content-Length with Transfer-Encoding: chunked",
            QByteArray(post(notes, chunked))
                .replace("\r\n\r\n", "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (const char* coding : {"identity", "gzip, chunked"}) {
        framing(qPrintable(QStringLiteral("Transfer-Encoding: %1").arg(QLatin1String(coding))),
                QByteArray(post(notes, chunked))
                    .replace("Content-Length: " + QByteArray::number(chunked.size()),
                             "Transfer-Encoding: " + QByteArray(coding)));
    }
    framing("HTTP/1.1 without Host", QByteArray(me).replace("Host: 127.0.0.1\r\n", ""));
    framing("two Host headers", QByteArray(me).replace("Host: 127.0.0.1\r\n",
                                                       "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"));
    framing("a bare CR in a header value",
            QByteArray(me).replace("\r\n\r\n", "\r\nX-Note: a\rb\r\n\r\n"));

    // Changes against a revision the note no longer has, or that no client could have read,
    // change nothing; a list tag that is stale or another account's gets the whole list.
    const auto withHeader = [](QByteArray request, const QByteArray& header) {
        return request.replace("Host: 127.0.0.1\r\n", "Host: 127.0.0.1\r\n" + header + "\r\n");
    };
    const QByteArray overwrite =
        post(note, "{\"title\":\"overwritten\"}", "application/json", "PUT");
    const QByteArray remove = "DELETE " + note + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Authorization: Bearer {TOKEN}\r\n\r\n";
    once("an update against a stale revision", withHeader(overwrite, "If-Match: \"999\""), 412);
    once("a delete against a stale revision", withHeader(remove, "If-Match: \"999\""), 412);
    once("an update against a weak revision", withHeader(overwrite, "If-Match: W/\"1\""), 412);
    once("a delete against a revision list without it",
         withHeader(remove, "If-Match: \"0\", \"2\", \"-1\""), 412);
    once("an update with an unquoted revision", withHeader(overwrite, "If-Match: 1"), 400);
    once("an update with a control character in If-Match",
         withHeader(overwrite, "If-Match: \"1\x01\""), 400);
    once("a delete with a huge If-Match",
         withHeader(remove, "If-Match: \"" + QByteArray(6000, '9') + '"'), 412);
    const QByteArray list = "GET /api/notes?archived=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Bearer {TOKEN}\r\n\r\n";
    once("a list with a stale tag", withHeader(list, "If-None-Match: \"stale\""), 200, FullList);
    once("a list with another account's tag", withHeader(list, "If-None-Match: {OTHER_TAG}"), 200,
         FullList);
    once("a list with a malformed tag", withHeader(list, "If-None-Match: stale"), 200, FullList);

    // A database error while the token is looked up is no verdict on the token: the client is
    // told to come back, never to sign in again.
    QTest::newRow("a token looked up while its table cannot be read")
        << me << 1 << 1 << QList<int>{503} << 0 << 0 << 0
        << Steps{{QStringLiteral("ALTER TABLE tokens RENAME TO tokens_away")},
                 {QStringLiteral("ALTER TABLE tokens_away RENAME TO tokens")},
                 {},
                 {},
                 0};

    // Another process holds the database: a write is told to come back, reads go on.
    QTest::newRow("a write while another process writes")
        << post(notes, "{\"title\":\"waits\"}") << 1 << 1 << QList<int>{503} << 0 << 0
        << int(LockDatabase) << Steps();
}

void TestServiceAttacks::attacks()
{
    QFETCH(QByteArray, request);
    QFETCH(int, connections);
    QFETCH(int, times);
    QFETCH(QList<int>, statuses);
    QFETCH(int, closedWithinS);
    QFETCH(int, trickleMs);
    QFETCH(int, flags);
    QFETCH(Steps, steps);

    const QJsonArray notesBefore = m_http->allNotes(m_token);
    const int failuresBefore = rows(QStringLiteral("sign_in_failures"));
    const qsizetype malformedBefore = m_service->log().count(" - - 400 ");
    QSqlQuery writer(QSqlDatabase::database());
    if (flags & LockDatabase) {
        // Every write waits: SQLite's write lock; on PostgreSQL the notes locked against
        // writers (readers go on).
        if (testsRunOnPostgres()) {
            QVERIFY(writer.exec(QStringLiteral("BEGIN")));
            QVERIFY(writer.exec(QStringLiteral("LOCK TABLE notes IN EXCLUSIVE MODE")));
        } else {
            QVERIFY(writer.exec(QStringLiteral("BEGIN IMMEDIATE")));
        }
    }
    runSql(steps.before);

    for (int round = 0; round < times; ++round) {
        std::vector<std::unique_ptr<RawConnection>> attackers;
        for (int i = 0; i < connections; ++i) {
            const QString from = flags & FourAddresses ? QStringLiteral("127.0.0.%1").arg(2 + i % 4)
                                                       : QStringLiteral("127.0.0.1");
            attackers.push_back(std::make_unique<RawConnection>(m_service->port(), from));
            const QByteArray bytes = fill(request, i);
            const qsizetype split =
                flags & ExpectContinue ? bytes.indexOf("\r\n\r\n") + 4 : bytes.size();
            if (trickleMs == 0)
                attackers.back()->send(bytes.left(split));
            if (flags & ExpectContinue) {
                const Reply interim = attackers.back()->read(kAnsweredMs);
                QCOMPARE(interim.status, statuses.value(0));
                attackers.back()->send(bytes.mid(split));
            }
        }
        RawConnection& first = *attackers.front();
        for (int i = flags & ExpectContinue ? 1 : 0; i < statuses.size(); ++i) {
            const Reply reply = first.read(kAnsweredMs, i == 0 && (flags & HeadFirst));
            QCOMPARE(reply.status, statuses.at(i));
            QVERIFY2(!reply.head.contains("\r\n\r\n") && !reply.head.contains("\n\n"),
                     "a header holds a line break");
            if (!(flags & (NotJson | HeadFirst)) && reply.status >= 400)
                QVERIFY2(!QJsonDocument::fromJson(reply.body)
                              .object()
                              .value(QStringLiteral("detail"))
                              .toString()
                              .isEmpty(),
                         reply.body.left(200).constData());
            if (reply.status == 503)
                QVERIFY(reply.head.toLower().contains("\r\nretry-after: "));
            if (i == 0 && (flags & FullList))
                QCOMPARE(
                    QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("notes")),
                    QJsonValue(m_http->notes(m_token, false)));
            if (reply.status == 429 && (flags & ShortLock)) {
                const QByteArray head = reply.head.toLower();
                const qsizetype at = head.indexOf("\r\nretry-after: ");
                QVERIFY(at >= 0);
                const int seconds = head.mid(at + 15).split('\r').value(0).trimmed().toInt();
                QVERIFY2(seconds > 0 && seconds <= 15 * 60, head.mid(at + 2, 30).constData());
            }
        }
        if (flags & ResetPassword) {
            QTest::qWait(300);
            startPasswordReset();
        }
        if (flags & OwnerSignsIn) {
            QTest::qWait(1000);
            RawConnection owner(m_service->port(), QStringLiteral("127.0.0.2"));
            owner.send(signIn(kEmail, kPassword));
            QCOMPARE(owner.read(kAnsweredMs).status, 200);
        }
        // Every answer on every connection, and the tokens among them.
        QList<int> all;
        QStringList tokens;
        if (!steps.allStatuses.isEmpty() || (flags & (ResetPassword | OwnerSignsIn))) {
            const qsizetype each = request.count(" HTTP/1.1\r\n");
            for (const auto& attacker : attackers) {
                for (qsizetype i = 0; i < each; ++i) {
                    const Reply reply = attacker->read(30000);
                    all.append(reply.status);
                    const QString token = QJsonDocument::fromJson(reply.body)
                                              .object()
                                              .value(QStringLiteral("token"))
                                              .toString();
                    if (!token.isEmpty())
                        tokens.append(token);
                }
            }
        }
        if (!steps.allStatuses.isEmpty()) {
            std::sort(all.begin(), all.end());
            QCOMPARE(all, steps.allStatuses);
        }
        if (flags & ResetPassword) {
            QVERIFY(m_reset.state() == QProcess::NotRunning || m_reset.waitForFinished(30000));
            QCOMPARE(m_reset.exitCode(), 0);
            QVERIFY2(!tokens.isEmpty(), "no sign-in came before the new password");
            for (const QString& token : std::as_const(tokens))
                QVERIFY2(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status == 401,
                         "a token made with the old password outlived the new one");
        }
        // Others are answered while the attack goes on, once it has had time to take hold.
        if (statuses.isEmpty() && all.isEmpty())
            QTest::qWait(3000);
        runSql(steps.after);
        if (!steps.then.isEmpty()) {
            RawConnection then(m_service->port());
            then.send(fill(steps.then));
            QCOMPARE(then.read(kAnsweredMs).status, steps.thenStatus);
        }
        probe();
        if (closedWithinS > 0)
            QVERIFY2(first.closedWithin(closedWithinS * 1000,
                                        trickleMs ? fill(request) : QByteArray(), trickleMs),
                     "the service kept the connection open");
    }
    if (flags & LockDatabase)
        QVERIFY(writer.exec(QStringLiteral("ROLLBACK")));
    if (flags & Malformed)
        QTRY_VERIFY_WITH_TIMEOUT(m_service->log().count(" - - 400 ") > malformedBefore,
                                 kAnsweredMs);

    // Nothing stored, nothing counted against the owner, and the service still answers.
    probe();
    QCOMPARE(m_http->allNotes(m_token), notesBefore);
    if (!(flags & CountsFailures))
        QCOMPARE(rows(QStringLiteral("sign_in_failures")), failuresBefore);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, m_token).status, 200);
    // Told to come back (503) while sign-ins queued by an attack finish, never locked out.
    int status = 0;
    QElapsedTimer waited;
    waited.start();
    do {
        status = m_http
                     ->request("POST", QStringLiteral("/api/auth/native-login"),
                               jsonBody({{QStringLiteral("email"), kEmail},
                                         {QStringLiteral("password"), kPassword}}))
                     .status;
    } while (status == 503 && waited.elapsed() < 30000 && (QTest::qWait(200), true));
    QVERIFY2(status == 200, "the owner cannot sign in");
}

void TestServiceAttacks::racingChangesOneWins_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("updates") << QByteArray("PUT");
    QTest::newRow("deletes") << QByteArray("DELETE");
}

void TestServiceAttacks::racingChangesOneWins()
{
    QFETCH(QByteArray, method);

    // Twenty devices that all saw revision 1 change the note at once: one wins, every other
    // one is told the note changed, and none of them is lost silently.
    const HttpReply created =
        m_http->request("POST", QStringLiteral("/api/notes"),
                        jsonBody({{QStringLiteral("title"), QStringLiteral("raced")}}), m_token);
    QCOMPARE(created.status, 201);
    const QByteArray id = created.json.value(QStringLiteral("id")).toString().toLatin1();
    const int racers = 20;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < racers; ++i) {
        connections.push_back(std::make_unique<RawConnection>(m_service->port()));
        const QByteArray body = "{\"title\":\"device " + QByteArray::number(i) + "\"}";
        QByteArray request =
            method == "PUT"
                ? post("/api/notes/" + id, body, "application/json", "PUT")
                : "DELETE /api/notes/" + id +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n\r\n";
        connections.back()->send(
            fill(request.replace("Host: 127.0.0.1\r\n", "Host: 127.0.0.1\r\nIf-Match: \"1\"\r\n")));
    }
    QList<int> statuses;
    int winner = -1;
    for (int i = 0; i < racers; ++i) {
        const Reply reply = connections.at(i)->read(kAnsweredMs);
        statuses.append(reply.status);
        if (reply.status < 300)
            winner = i;
        else
            QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("detail")),
                     reply.status == 412
                         ? QJsonValue(QStringLiteral("This note was changed elsewhere."))
                         : QJsonValue(QStringLiteral("No such note.")));
    }
    QCOMPARE(statuses.count(method == "PUT" ? 200 : 204), 1);
    const QJsonObject note = m_http->findNote(m_token, QString::fromLatin1(id));
    if (method == "PUT") {
        // The losers all saw the winner's note.
        QCOMPARE(statuses.count(412), racers - 1);
        QCOMPARE(note.value(QStringLiteral("title")).toString(),
                 QStringLiteral("device %1").arg(winner));
        QCOMPARE(note.value(QStringLiteral("rev")), QJsonValue(2));
        QVERIFY(m_http
                    ->request("DELETE", QStringLiteral("/api/notes/") + QString::fromLatin1(id), {},
                              m_token)
                    .status == 204);
    } else {
        // A loser finds the note changed (412) or already gone (404), never deleted twice.
        QCOMPARE(statuses.count(412) + statuses.count(404), racers - 1);
        QVERIFY(note.isEmpty());
    }
}

void TestServiceAttacks::oneKeyChangeOnAnotherServiceKeepsTheRest()
{
    // Two services on one database. A device pins the note through one (no If-Match: a pin
    // changes one key only) while another saves its title through the other: neither change
    // is lost, and each answer tells the revision it made.
    ServiceProcess second(m_db);
    QVERIFY(second.start());
    for (int round = 0; round < 40; ++round) {
        const HttpReply created = m_http->request(
            "POST", QStringLiteral("/api/notes"),
            jsonBody({{QStringLiteral("title"), QStringLiteral("before")}}), m_token);
        QCOMPARE(created.status, 201);
        const QByteArray path =
            "/api/notes/" + created.json.value(QStringLiteral("id")).toString().toLatin1();
        RawConnection pin(m_service->port());
        RawConnection save(second.port());
        pin.send(fill(post(path, "{\"pinned\":true}", "application/json", "PUT")));
        save.send(
            fill(QByteArray(post(path, "{\"title\":\"after\"}", "application/json", "PUT"))
                     .replace("Host: 127.0.0.1\r\n", "Host: 127.0.0.1\r\nIf-Match: \"1\"\r\n")));
        const Reply pinned = pin.read(kAnsweredMs);
        const Reply saved = save.read(kAnsweredMs);
        QCOMPARE(pinned.status, 200);
        QVERIFY(saved.status == 200 || saved.status == 412);
        const QJsonObject note = m_http->findNote(m_token, QString::fromLatin1(path.mid(11)));
        QCOMPARE(note.value(QStringLiteral("pinned")), QJsonValue(true));
        if (saved.status == 200) {
            QCOMPARE(note.value(QStringLiteral("title")), QJsonValue(QStringLiteral("after")));
            QCOMPARE(note.value(QStringLiteral("rev")), QJsonValue(3));
            const auto revOf = [](const Reply& reply) {
                return QJsonDocument::fromJson(reply.body)
                    .object()
                    .value(QStringLiteral("rev"))
                    .toInt();
            };
            QCOMPARE(revOf(pinned) + revOf(saved), 5);
        }
        QCOMPARE(m_http->request("DELETE", QString::fromLatin1(path), {}, m_token).status, 204);
    }
}

void TestServiceAttacks::oneAccountLeavesRoomForOthers()
{
    // One account opens connection after connection with its valid token, each kept alive
    // after its answer, more than the service takes in all: it keeps its share of them, the
    // others are closed, and another user always gets in.
    const QByteArray token = m_http->signIn(kHoarder, kPassword).toLatin1();
    QVERIFY(!token.isEmpty());
    const QByteArray me = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n";
    const int perAccount = 64;
    std::vector<std::unique_ptr<RawConnection>> opened;
    for (int batch = 0; batch < 12; ++batch) {
        const std::size_t first = opened.size();
        for (int i = 0; i < 100; ++i) {
            opened.push_back(std::make_unique<RawConnection>(m_service->port()));
            opened.back()->send(me);
        }
        for (std::size_t i = first; i < opened.size(); ++i) {
            // A newcomer takes the place of the account's connection idle the longest (or
            // closes after its answer when none is idle); beyond the requests the account may
            // have under way it is turned away (503).
            const Reply reply = opened.at(i)->read(2000);
            QVERIFY2(reply.status == 200 || reply.status == 503,
                     qPrintable(QStringLiteral("connection %1 answered %2").arg(i).arg(reply.status)));
        }
    }
    QTest::qWait(500);
    const auto open = std::count_if(opened.begin(), opened.end(),
                                    [](const auto& connection) { return connection->isOpen(); });
    QVERIFY2(open <= perAccount, qPrintable(QStringLiteral("%1 are open").arg(open)));
    probe();
    // The account itself still gets answers.
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, QString::fromLatin1(token))
                 .status,
             200);
}

void TestServiceAttacks::endedTokenKeepsNoConnections_data()
{
    QTest::addColumn<bool>("signOut");
    QTest::newRow("signed out by its client") << true;
    QTest::newRow("revoked by the command") << false;
}

void TestServiceAttacks::endedTokenKeepsNoConnections()
{
    QFETCH(bool, signOut);

    // Accounts hold the connections they may, clients without a token all the others the
    // service takes; then one account's token ends: the connections still sending with it are
    // anyone's again, and no longer keep the owner out.
    const QByteArray token = m_http->signIn(kEnded, kPassword).toLatin1();
    QVERIFY(!token.isEmpty());
    const auto me = [](const QByteArray& bearer) {
        QByteArray request = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!bearer.isEmpty())
            request += "Authorization: Bearer " + bearer + "\r\n";
        return request + "\r\n";
    };
    QList<QByteArray> tokens;
    for (int i = 0; i < 3; ++i) {
        const QString email = QStringLiteral("holder-%1-%2@example.test").arg(signOut).arg(i);
        QVERIFY(addUser(m_db, email, kPassword));
        tokens.append(m_http->signIn(email, kPassword).toLatin1());
        QVERIFY(!tokens.last().isEmpty());
    }
    tokens.append(token); // last, so that its connections have waited least when it ends
    const int perAccount = 64;
    std::vector<std::unique_ptr<RawConnection>> ended;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const QByteArray& bearer : std::as_const(tokens)) {
        std::vector<std::unique_ptr<RawConnection>>& into = bearer == token ? ended : held;
        const std::size_t first = into.size();
        for (int i = 0; i < perAccount; ++i) {
            into.push_back(std::make_unique<RawConnection>(m_service->port()));
            into.back()->send(me(bearer));
        }
        for (std::size_t i = first; i < into.size(); ++i)
            QCOMPARE(into.at(i)->read(kAnsweredMs).status, 200);
    }
    // Every connection the service takes, found by the first that it closes unanswered; a
    // batch is fewer at once than the service lets wait without a token.
    const int batch = 100;
    bool full = false;
    QElapsedTimer filling;
    filling.start();
    while (!full && held.size() < 1200) {
        std::vector<std::unique_ptr<RawConnection>> tried;
        for (int i = 0; i < batch; ++i) {
            tried.push_back(std::make_unique<RawConnection>(m_service->port()));
            tried.back()->send(me({}));
        }
        for (auto& connection : tried) {
            // Refused ones are never answered: after the first, the others have waited too.
            const int status = connection->read(full ? 100 : 2000).status;
            QVERIFY(status == 401 || status == 0);
            full = full || status == 0;
            if (status == 401)
                held.push_back(std::move(connection));
        }
    }
    // Held connections idle for 10 s are closed, which makes room for more: on a machine too
    // slow to answer them all within that time (a sanitizer build), the service cannot be filled.
    if (!full && filling.elapsed() > 8000)
        QSKIP("the service answered too slowly to hold every connection at once");
    QVERIFY(full);
    // Still held, and used again just now, so that none of them is idle long enough to be
    // closed for that while the token ends.
    for (const auto& connection : ended)
        connection->send(me(token));
    for (const auto& connection : ended)
        QCOMPARE(connection->read(kAnsweredMs).status, 200);
    if (signOut) {
        ended.front()->send(QByteArray(post("/api/auth/logout", {}, {})).replace("{TOKEN}", token));
        QCOMPARE(ended.front()->read(kAnsweredMs).status, 204);
    } else {
        QCOMPARE(runServiceCommand({QStringLiteral("revoke"), QStringLiteral("--db"), m_db,
                                    QStringLiteral("--email"), kEnded})
                     .exitCode,
                 0);
    }
    for (const auto& connection : ended)
        connection->send(me(token));
    for (const auto& connection : ended)
        QCOMPARE(connection->read(kAnsweredMs).status, 401);
    probe();
}

void TestServiceAttacks::escapesThatAreNoLoneSurrogatesAreKept()
{
    // An escaped pair, an escaped backslash before "ud800", and a lone surrogate's text.
    const QByteArray body = "{\"title\":\"\\ud83d\\ude00 \\\\ud800 \\\\\\u0041\"}";
    const HttpReply created = m_http->raw(fill(post("/api/notes", body)));
    QCOMPARE(created.status, 201);
    const QString expected = QString::fromUtf8("\xF0\x9F\x98\x80 \\ud800 \\A");
    QCOMPARE(created.json.value(QStringLiteral("title")).toString(), expected);
    const QString id = created.json.value(QStringLiteral("id")).toString();
    QCOMPARE(m_http->findNote(m_token, id).value(QStringLiteral("title")).toString(), expected);
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, m_token).status,
             204);
}

void TestServiceAttacks::controlCharactersStayListable()
{
    // A control character takes six bytes in the list's JSON: an account filled with them is
    // stopped at 100 MiB of what its list sends, so that its list always fits the 160 MiB the
    // answers may hold, and the account can always load it.
    const QString email = QStringLiteral("controls@example.test");
    QVERIFY(addUser(m_db, email, kPassword));
    const QString token = m_http->signIn(email, kPassword);
    QVERIFY(!token.isEmpty());
    // Just under 1 MiB as a request, 174 kB once stored, just over 1 MiB in the list.
    const QByteArray body = "{\"body\":\"" + QByteArray("\\u0001").repeated(174000) + "\"}";
    QVERIFY(body.size() <= 1024 * 1024);
    int created = 0;
    int refused = 0;
    for (int i = 0; i < 170 && refused == 0; ++i) {
        const HttpReply reply = m_http->request("POST", QStringLiteral("/api/notes"), body, token);
        QVERIFY2(reply.status == 201 || reply.status == 403, reply.body.left(200).constData());
        created += reply.status == 201;
        refused += reply.status == 403;
    }
    QCOMPARE(refused, 1);
    QCOMPARE(created, int((100LL << 20) / (body.size() - 11 + 200)));
    const HttpReply list =
        m_http->request("GET", QStringLiteral("/api/notes?archived=false"), {}, token);
    QCOMPARE(list.status, 200);
    QVERIFY(list.body.size() <= (100LL << 20) + created + 16);
    QCOMPARE(list.json.value(QStringLiteral("notes")).toArray().size(), created);
    probe();
}

void TestServiceAttacks::databaseIsPrivate()
{
    if (testsRunOnPostgres())
        QSKIP("about the modes of SQLite's files: a PostgreSQL server keeps its own");
    // An earlier version left a database readable by everyone; the service tightens it.
    const QString db = m_dir.filePath(QStringLiteral("private.db"));
    QVERIFY(addUser(db, kEmail, kPassword));
    QVERIFY(
        QFile::setPermissions(db, QFile::permissions(db) | QFile::ReadOther | QFile::ReadGroup));
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    QVERIFY(!http.signIn(kEmail, kPassword).isEmpty());

    for (const QString& path : {m_db, db}) {
        const QStringList files =
            QDir(m_dir.path())
                .entryList({QFileInfo(path).fileName() + QLatin1Char('*')}, QDir::Files);
        QVERIFY(files.size() >= 2); // the database and its write-ahead log at least
        for (const QString& name : files) {
            const QFileDevice::Permissions mode = QFile::permissions(m_dir.filePath(name));
            QVERIFY2(!(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                               QFile::WriteOther)),
                     qPrintable(name));
        }
    }
}

void TestServiceAttacks::tokensExpireUnused()
{
    const QString token = m_http->signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
    const int tokens = rows(QStringLiteral("tokens"));

    // Every token unused for 91 days, as if the service had not run for that long.
    QSqlQuery q(QSqlDatabase::database());
    q.prepare(QStringLiteral("UPDATE tokens SET last_used = last_used - ?"));
    q.addBindValue(91LL * 24 * 60 * 60 * 1000);
    QVERIFY(q.exec());
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    // Removed, judged by its own last use; the others wait for theirs, so that one wrong
    // clock reading never sweeps every account's tokens.
    QVERIFY(tokens > 1);
    QCOMPARE(rows(QStringLiteral("tokens")), tokens - 1);
    m_token = m_http->signIn(kEmail, kPassword);
    QVERIFY(!m_token.isEmpty());
}

void TestServiceAttacks::databaseServerGoesAwayAndComesBack()
{
    if (!testsRunOnPostgres())
        QSKIP("about a database server: a SQLite file does not go away");
    // A server of its own, which this test stops and starts again under a running service.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cluster = dir.filePath(QStringLiteral("pg"));
    // Runs the script; what it printed, or nothing when it failed.
    const auto script = [&](const char* command, QByteArray* out = nullptr) {
        QProcess process;
        process.start(QStringLiteral("sh"),
                      {QStringLiteral(LARKPAD_PG_CLUSTER_SCRIPT), QLatin1String(command), cluster});
        const bool ok = process.waitForFinished(120000) && process.exitCode() == 0;
        if (!ok)
            qWarning("pg-cluster.sh %s: %s", command, process.readAllStandardError().constData());
        if (out)
            *out = process.readAllStandardOutput().trimmed();
        return ok;
    };
    QByteArray port;
    QVERIFY(script("start", &port));
    const auto cleanup = qScopeGuard([&] { script("stop"); });
    const QString db =
        QStringLiteral("postgresql://larkpad@127.0.0.1:%1/postgres").arg(QString::fromLatin1(port));
    QVERIFY(addUser(db, kEmail, kPassword));
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token = http.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const QByteArray note = jsonBody({{QStringLiteral("title"), QStringLiteral("kept")}});
    QCOMPARE(http.request("POST", QStringLiteral("/api/notes"), note, token).status, 201);

    // Away: every request is told to come back, none fails for good, the service stays.
    QVERIFY(script("halt"));
    for (int i = 0; i < 3; ++i) {
        for (const HttpReply& reply :
             {http.request("GET", QStringLiteral("/api/notes"), {}, token),
              http.request("POST", QStringLiteral("/api/notes"), note, token),
              http.request("POST", QStringLiteral("/api/auth/native-login"),
                           jsonBody({{QStringLiteral("email"), kEmail},
                                     {QStringLiteral("password"), kPassword}}))}) {
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.header("Retry-After"), QByteArray("1"));
        }
    }
    // Back on its port: served again, with what was stored before.
    QByteArray again;
    QVERIFY(script("start", &again));
    QCOMPARE(again, port);
    QTRY_COMPARE_WITH_TIMEOUT(http.request("GET", QStringLiteral("/api/notes"), {}, token).status,
                              200, 10000);
    // Each worker asks for its connection again in its own time: a write may still be told to
    // come back once, and then it has stored nothing.
    int status = 0;
    QElapsedTimer waited;
    waited.start();
    do {
        status = http.request("POST", QStringLiteral("/api/notes"), note, token).status;
    } while (status == 503 && waited.elapsed() < 10000 && (QTest::qWait(200), true));
    QCOMPARE(status, 201);
    // Another worker may still be asking for its connection: its list is told to come back
    // too, never answered short.
    HttpReply list;
    waited.restart();
    do {
        list = http.request("GET", QStringLiteral("/api/notes"), {}, token);
    } while (list.status == 503 && waited.elapsed() < 10000 && (QTest::qWait(200), true));
    QCOMPARE(list.status, 200);
    QCOMPARE(list.json.value(QStringLiteral("notes")).toArray().size(), 2);
}

QTEST_GUILESS_MAIN(TestServiceAttacks)
#include "tst_service_attacks.moc"
