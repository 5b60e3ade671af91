// The notes service under attack from another process on the same machine: each row is one
// attack, the answer it must get, and what must hold afterwards (nothing stored, the owner not
// locked out, other requests still answered).

#include "servicefixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kEmail = QStringLiteral("owner@example.test");
const QString kPassword = QStringLiteral("owner-password-9");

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

} // namespace

class TestServiceAttacks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void attacks_data();
    void attacks();
    void databaseIsPrivate();
    void tokensExpireUnused();

private:
    int rows(const QString& table);
    QByteArray fill(QByteArray request) const;

    QTemporaryDir m_dir;
    QString m_db;
    QString m_downloads;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<HttpClient> m_http;
    QString m_token;
    QString m_note;
};

void TestServiceAttacks::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_db = m_dir.filePath(QStringLiteral("notes.db"));
    m_downloads = m_dir.filePath(QStringLiteral("downloads"));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("downloads")));
    // A name that an unanchored pattern takes for a servable one.
    QFile withNewline(m_downloads + QStringLiteral("/pkg.bin\n"));
    QVERIFY(withNewline.open(QIODevice::WriteOnly));
    withNewline.write("package");
    withNewline.close();

    QVERIFY(addUser(m_db, kEmail, kPassword));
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

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(m_db);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    QVERIFY(db.open());
}

int TestServiceAttacks::rows(const QString& table)
{
    QSqlQuery q(QSqlDatabase::database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !q.next())
        return -1;
    return q.value(0).toInt();
}

QByteArray TestServiceAttacks::fill(QByteArray request) const
{
    return request.replace("{TOKEN}", m_token.toLatin1()).replace("{NOTE}", m_note.toLatin1());
}

void TestServiceAttacks::attacks_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("status");

    const QByteArray notes = "/api/notes";
    const QByteArray note = "/api/notes/{NOTE}";

    // Failed sign-ins are stored for the lockout: only e-mails that can exist reach the disk.
    QTest::newRow("sign-in with a 255-character e-mail")
        << signIn(QString(243, QLatin1Char('a')) + QStringLiteral("@example.com"), kPassword) << 3
        << 400;
    QTest::newRow("sign-in with a 1 MB e-mail")
        << signIn(QString(1000000, QLatin1Char('a')), QStringLiteral("x")) << 3 << 400;

    // A small body must not become a large note.
    QTest::newRow("1,001 empty checklist items") << post(notes, noteWith(1001, 0)) << 1 << 400;
    QTest::newRow("1 MiB of empty checklist items") << post(notes, noteWith(349000, 0)) << 1 << 400;
    QTest::newRow("101 labels") << post(notes, noteWith(0, 101)) << 1 << 400;
    QTest::newRow("101 labels in an update")
        << post(note, noteWith(0, 101), "application/json", "PUT") << 1 << 400;
    QTest::newRow("over 1 MiB once the checklist is spelt out")
        << post(notes, noteWith(1000, 100, QByteArray(1024 * 1024 - 4000, 'x'))) << 1 << 413;

    // "$" also matches before a final line feed.
    QTest::newRow("colour with a final line feed")
        << post(notes, "{\"title\":\"t\",\"color\":\"#abcdef\\n\"}") << 1 << 400;
    QTest::newRow("download name with a final line feed")
        << QByteArray("GET /downloads/pkg.bin%0A HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 1 << 404;

    // The JSON parser turns an unpaired surrogate into another character.
    QTest::newRow("high surrogate and a letter")
        << post(notes, "{\"title\":\"\\ud800z\"}") << 1 << 400;
    QTest::newRow("high surrogate at the end")
        << post(notes, "{\"title\":\"a\\uD800\"}") << 1 << 400;
    QTest::newRow("two high surrogates")
        << post(notes, "{\"title\":\"\\ud800\\ud800\\udc00\"}") << 1 << 400;
    QTest::newRow("low surrogate alone") << post(notes, "{\"body\":\"\\udc00\"}") << 1 << 400;
    QTest::newRow("unpaired surrogate in an update")
        << post(note, "{\"labels\":[\"\\udfff\"]}", "application/json", "PUT") << 1 << 400;
    QTest::newRow("unpaired surrogate in a sign-in")
        << post("/api/auth/native-login",
                "{\"email\":\"owner@example.test\",\"password\":\"\\ud800x\"}")
        << 1 << 400;

    // What a web page can send across origins without asking first.
    QTest::newRow("text/plain sign-ins")
        << signIn(kEmail, QStringLiteral("guess"), "text/plain") << 12 << 415;
    QTest::newRow("form sign-in") << signIn(kEmail, QStringLiteral("guess"),
                                            "application/x-www-form-urlencoded")
                                  << 1 << 415;
    QTest::newRow("sign-in without a Content-Type")
        << signIn(kEmail, QStringLiteral("guess"), QByteArray()) << 1 << 415;
    QTest::newRow("text/plain note")
        << post(notes, "{\"title\":\"from a web page\"}", "text/plain") << 1 << 415;
    QTest::newRow("text/plain update")
        << post(note, "{\"title\":\"from a web page\"}", "text/plain;charset=utf-8", "PUT") << 1
        << 415;
}

void TestServiceAttacks::attacks()
{
    QFETCH(QByteArray, request);
    QFETCH(int, times);
    QFETCH(int, status);

    const QJsonArray notesBefore = m_http->allNotes(m_token);
    const int failuresBefore = rows(QStringLiteral("sign_in_failures"));
    for (int i = 0; i < times; ++i) {
        const HttpReply r = m_http->raw(fill(request));
        QCOMPARE(r.status, status);
        QVERIFY2(!r.detail().isEmpty(), r.body.left(200).constData());
        for (const auto& header : r.headers)
            QVERIFY(!header.second.contains('\n') && !header.second.contains('\r'));
    }

    // Nothing stored, nothing counted against the owner, and the service still answers.
    QCOMPARE(m_http->allNotes(m_token), notesBefore);
    QCOMPARE(rows(QStringLiteral("sign_in_failures")), failuresBefore);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, m_token).status, 200);
    const QString again = m_http->signIn(kEmail, kPassword);
    QVERIFY2(!again.isEmpty(), "the owner is locked out");
}

void TestServiceAttacks::databaseIsPrivate()
{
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
    // The next sign-in clears them out.
    m_token = m_http->signIn(kEmail, kPassword);
    QVERIFY(!m_token.isEmpty());
    QVERIFY(tokens > 1);
    QCOMPARE(rows(QStringLiteral("tokens")), 1);
}

QTEST_GUILESS_MAIN(TestServiceAttacks)
#include "tst_service_attacks.moc"
