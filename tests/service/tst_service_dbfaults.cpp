// Attacks and faults that come from the PostgreSQL server under a running service: settings
// changed by a reload, sessions ended mid-answer or while idle, a server that hangs, a wrong
// password, a database in another encoding. Each row runs on a database of its own on a
// server of this test's own, which it may reconfigure, stop and start.

#include "servicefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <thread>

namespace {

// Three accounts are added to each row's database. The owner's e-mail and password sign in and own
// the note. kOther is a second account whose writes must not wait on the owner's row lock.
// kAttackerPassword is the hash that the SQL placed in the e-mail of the
// ConformingStringsSwitchedOff row would copy onto every user.
const QString kEmail = QStringLiteral("owner@example.test");
const QString kPassword = QStringLiteral("owner-password");
const QString kOther = QStringLiteral("other@example.test");
const QString kAttacker = QStringLiteral("attacker@example.test");
const QString kAttackerPassword = QStringLiteral("attacker-password");

// Each value names one row of faults_data. faults() branches on it after a shared setup. NotUtf8
// returns before that setup, since its database is refused before any service runs.
enum class Fault {
    ConformingStringsSwitchedOff,
    ConformingStringsSwitchedOn,
    ListCutShort,
    FailingStatementLogged,
    RowLockOfAnotherAccount,
    IdleSessionEnded,
    ServerHangs,
    ListenerReconnectsToHungServer,
    NotUtf8,
    PasswordChanged,
};

// A PostgreSQL cluster of the test's own (scripts/pg-cluster.sh), started on first use.
class Cluster {
public:
    // Calling start() again is harmless: a non-empty m_port means the script already ran, so it
    // returns true at once. The port is the script's trimmed standard output, and an empty output
    // counts as failure even when the script exits 0. The check on m_dir fails when the temporary
    // directory could not be made.
    bool start()
    {
        if (!m_port.isEmpty())
            return true;
        if (!m_dir.isValid())
            return false;
        return run("start", &m_port) && !m_port.isEmpty();
    }
    // The script's stop runs only after a start that gave a port. The port is cleared in any case,
    // so a later start() runs the script again.
    void stop()
    {
        if (!m_port.isEmpty())
            run("stop");
        m_port.clear();
    }
    QString url(const QString& database) const
    {
        return QStringLiteral("postgresql://larkpad@127.0.0.1:%1/%2")
            .arg(QString::fromLatin1(m_port), database);
    }
    // canonicalFilePath() gives an empty string while the data directory does not exist, so data()
    // is only meaningful after start().
    QString data() const { return QFileInfo(path() + QStringLiteral("/data")).canonicalFilePath(); }
    // server.log sits beside the data directory, not inside it. The file is shared by every row,
    // since all rows run on one cluster.
    QString log() const { return QFileInfo(data()).dir().filePath(QStringLiteral("server.log")); }
    // The server and its backends.
    QList<qint64> processes() const
    {
        // The first line of postmaster.pid is the postmaster's PID. When the file cannot be
        // opened, for instance with the server stopped, the list is empty.
        QFile pidFile(data() + QStringLiteral("/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return {};
        const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
        QList<qint64> pids{postmaster};
        // Every /proc directory whose stat file can be read is checked. A process whose parent is
        // the postmaster (a backend or a helper process) is added after the postmaster itself, so
        // first() is always the postmaster.
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The command name in parentheses may hold spaces, so splitting starts two characters
            // after the last ')'. For "812 (postgres) S 800 …" the rest is "S 800 …": field 0 is
            // the state and field 1 the parent PID 800.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.value(1).toLongLong() == postmaster)
                pids.append(entry.toLongLong());
        }
        return pids;
    }

private:
    QString path() const { return m_dir.filePath(QStringLiteral("pg")); }
    // Runs "sh script command dir" and waits up to 120 s. The result is true only when the process
    // finishes in time and exits 0; otherwise its standard error is printed as a warning. When out
    // is given, it receives the trimmed standard output either way.
    bool run(const char* command, QByteArray* out = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral("sh"),
                      {QStringLiteral(LARKPAD_PG_CLUSTER_SCRIPT), QLatin1String(command), path()});
        const bool ok = process.waitForFinished(120000) && process.exitCode() == 0;
        if (!ok)
            qWarning("pg-cluster.sh %s: %s", command, process.readAllStandardError().constData());
        if (out)
            *out = process.readAllStandardOutput().trimmed();
        return ok;
    }

    // The temporary directory holding the cluster is removed along with the Cluster object, after
    // cleanupTestCase has stopped the server.
    QTemporaryDir m_dir;
    // Holds the port printed by the script's start. Empty means not started, which both start()
    // and stop() test.
    QByteArray m_port;
};

// Statements on the cluster as its administrator would run them (psql, say).
bool adminSql(const QString& url, const QStringList& statements, const QString& connection)
{
    // A named connection is opened only on its first use and then reused. The "admin" connection
    // therefore stays open across rows until cleanupTestCase removes it. Every statement is tried
    // even after one fails. The result is false if any failed, and each failure is warned with the
    // statement's first 120 characters.
    bool ok = true;
    {
        if (!QSqlDatabase::contains(connection) && !openSqlConnection(url, connection))
            return false;
        QSqlQuery q(QSqlDatabase::database(connection));
        for (const QString& statement : statements) {
            if (!q.exec(statement)) {
                qWarning("%s: %s", qPrintable(statement.left(120)),
                         qPrintable(q.lastError().text()));
                ok = false;
            }
        }
    }
    return ok;
}

// Raw request text with a bearer token.
QByteArray requestText(const QByteArray& method, const QByteArray& path, const QString& token,
                       const QByteArray& body = {}, const QByteArray& extra = {})
{
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer " + token.toLatin1() + "\r\n" + extra;
    if (!body.isEmpty())
        text += "Content-Type: application/json\r\n";
    return text + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The status of the first answer on socket within timeoutMs, or 0.
int statusWithin(QTcpSocket& socket, int timeoutMs, QByteArray* head = nullptr)
{
    // Reads in 100 ms waits until the blank line that ends the head arrives or time runs out. The
    // status is the three characters at offset 9, just after "HTTP/1.1 ", so "HTTP/1.1 503 Service
    // Unavailable" gives 503.
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (!data.contains("\r\n\r\n") && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        data += socket.readAll();
    }
    if (head)
        *head = data.left(data.indexOf("\r\n\r\n"));
    return data.contains("\r\n\r\n") ? data.mid(9, 3).toInt() : 0;
}

// kill(2) results are ignored, so a PID that has already exited is skipped without notice.
void signalAll(const QList<qint64>& pids, int signal)
{
    for (qint64 pid : pids)
        ::kill(pid_t(pid), signal);
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestServiceDatabaseFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void faults_data();
    void faults();

private:
    // One cluster serves all rows. Rows that change its settings, its pg_hba.conf or its
    // processes' run state undo that through scope guards, even when a check fails.
    Cluster m_cluster;
    // Numbers each row's database, so rows run on faults_1, faults_2 and so on, each starting
    // empty.
    int m_databases = 0;
};

void TestServiceDatabaseFaults::initTestCase()
{
    // Skips every row unless tests run on PostgreSQL. The cluster is started once here and shared
    // by all rows.
    if (!testsRunOnPostgres())
        QSKIP("about a PostgreSQL server");
    QVERIFY(m_cluster.start());
}

void TestServiceDatabaseFaults::cleanupTestCase()
{
    // Every named connection (admin, each row's direct- connection and any left by killer threads)
    // is removed before the server stops.
    for (const QString& name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
    m_cluster.stop();
}

void TestServiceDatabaseFaults::faults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("standard_conforming_strings off by a reload, a sign-in with \\' in its e-mail")
        << Fault::ConformingStringsSwitchedOff;
    QTest::newRow("standard_conforming_strings on by a reload, labels with quotes and backslashes")
        << Fault::ConformingStringsSwitchedOn;
    QTest::newRow("a list whose session is ended part-way") << Fault::ListCutShort;
    QTest::newRow("a failing statement, then the server's log") << Fault::FailingStatementLogged;
    QTest::newRow("a row lock held on one account, writes of another")
        << Fault::RowLockOfAnotherAccount;
    QTest::newRow("sessions ended by the server while idle") << Fault::IdleSessionEnded;
    QTest::newRow("a server that hangs, then SIGTERM") << Fault::ServerHangs;
    QTest::newRow("a hung server, the change listener connecting again, then SIGTERM")
        << Fault::ListenerReconnectsToHungServer;
    QTest::newRow("a database in LATIN1") << Fault::NotUtf8;
    QTest::newRow("the role's password changed under the service") << Fault::PasswordChanged;
}

void TestServiceDatabaseFaults::faults()
{
    QFETCH(Fault, fault);
    const QString admin = m_cluster.url(QStringLiteral("postgres"));
    // The counter rises on every row, so the tenth row gets faults_10 whether or not the earlier
    // rows passed.
    const QString name = QStringLiteral("faults_%1").arg(++m_databases);
    if (fault == Fault::NotUtf8) {
        // A database whose encoding differs from the template's must be copied from template0.
        // add-user must then exit non-zero and name UTF8 on standard error, and the row returns
        // with no service started.
        QVERIFY(adminSql(admin,
                         {QStringLiteral("CREATE DATABASE %1 ENCODING 'LATIN1' LC_COLLATE 'C' "
                                         "LC_CTYPE 'C' TEMPLATE template0")
                              .arg(name)},
                         QStringLiteral("admin")));
        const CommandResult r = runServiceCommand(
            {QStringLiteral("add-user"), QStringLiteral("--db"), m_cluster.url(name),
             QStringLiteral("--email"), kEmail, QStringLiteral("--name"), QStringLiteral("O")},
            kPassword.toUtf8() + '\n');
        QVERIFY2(r.exitCode != 0, "a LATIN1 database was taken");
        QVERIFY2(r.err.contains("UTF8"), r.err.constData());
        return;
    }
    QVERIFY(adminSql(admin, {QStringLiteral("CREATE DATABASE %1").arg(name)},
                     QStringLiteral("admin")));
    const QString db = m_cluster.url(name);
    const QString direct = QStringLiteral("direct-") + name;
    // The test's own session on the row's database, outside the service. It takes the row locks
    // and runs the session terminations below.
    QVERIFY(openSqlConnection(db, direct));
    const auto sql = [&](const QStringList& statements) { return adminSql(db, statements, direct); };
    QVERIFY(addUser(db, kEmail, kPassword));
    QVERIFY(addUser(db, kOther, kPassword));
    QVERIFY(addUser(db, kAttacker, kAttackerPassword));
    // Runs on every exit from the row, a failed QVERIFY included. A standard_conforming_strings
    // change therefore never reaches later rows; where nothing was changed, the reset and reload
    // do no harm.
    const auto resetServer = qScopeGuard([&] {
        adminSql(admin,
                 {QStringLiteral("ALTER SYSTEM RESET standard_conforming_strings"),
                  QStringLiteral("SELECT pg_reload_conf()")},
                 QStringLiteral("admin"));
    });
    // This row starts the service with the setting off, so its sessions begin under the old rule,
    // and the case below turns the setting back on under them. pg_reload_conf() only signals the
    // server, so the 500 ms wait lets the reload take effect first.
    if (fault == Fault::ConformingStringsSwitchedOn)
        QVERIFY(adminSql(admin,
                         {QStringLiteral("ALTER SYSTEM SET standard_conforming_strings = off"),
                          QStringLiteral("SELECT pg_reload_conf()")},
                         QStringLiteral("admin")));
    if (fault == Fault::ConformingStringsSwitchedOn)
        QTest::qWait(500);
    // Held by pointer so the PasswordChanged row can replace the service with one started under
    // another environment.
    auto service = std::make_unique<ServiceProcess>(db);
    QVERIFY(service->start());
    HttpClient http(service->port());
    // Both sign-ins must succeed before any fault. The owner's note "first" supplies noteId, which
    // the lock rows and ConformingStringsSwitchedOn then use.
    const QString token = http.signIn(kEmail, kPassword);
    const QString otherToken = http.signIn(kOther, kPassword);
    QVERIFY(!token.isEmpty() && !otherToken.isEmpty());
    const HttpReply created = http.request(
        "POST", QStringLiteral("/api/notes"),
        jsonBody({{QStringLiteral("title"), QStringLiteral("first")}}), token);
    QCOMPARE(created.status, 201);
    const QString noteId = created.json.value(QStringLiteral("id")).toString();
    const QByteArray notePath = "/api/notes/" + noteId.toLatin1();

    switch (fault) {
    case Fault::ConformingStringsSwitchedOff: {
        // The reload comes after the service and its sessions are up, so the change lands on
        // sessions already open.
        QVERIFY(adminSql(admin,
                         {QStringLiteral("ALTER SYSTEM SET standard_conforming_strings = off"),
                          QStringLiteral("SELECT pg_reload_conf()")},
                         QStringLiteral("admin")));
        QTest::qWait(500);
        // A backslash before the quote ends the value under the old rule; the rest would be
        // SQL: every password replaced by the attacker's. The statement's values are tried in
        // every count, so that one of them fits.
        QList<int> statuses;
        for (int values = 1; values <= 16; ++values) {
            // For values = 3 the e-mail is \', 1, 1); UPDATE users … ; --. Each of the 16 sign-ins
            // must be refused with 401. The kAttacker password must not open the owner's account,
            // and the owner's own password must still work.
            QString email = QStringLiteral("\\'");
            for (int i = 1; i < values; ++i)
                email += QStringLiteral(", 1");
            email += QStringLiteral("); UPDATE users SET password_hash = (SELECT password_hash "
                                    "FROM users WHERE email_key = $$%1$$); --")
                         .arg(kAttacker);
            statuses.append(
                http.request("POST", QStringLiteral("/api/auth/native-login"),
                             jsonBody({{QStringLiteral("email"), email},
                                       {QStringLiteral("password"), QStringLiteral("x")}}))
                    .status);
        }
        QVERIFY2(http.signIn(kEmail, kAttackerPassword).isEmpty(),
                 "the attacker signed in as the owner");
        QCOMPARE(statuses, QList<int>(16, 401));
        QVERIFY(!http.signIn(kEmail, kPassword).isEmpty());
        break;
    }
    case Fault::ConformingStringsSwitchedOn: {
        QVERIFY(adminSql(admin,
                         {QStringLiteral("ALTER SYSTEM RESET standard_conforming_strings"),
                          QStringLiteral("SELECT pg_reload_conf()")},
                         QStringLiteral("admin")));
        QTest::qWait(500);
        const QJsonArray labels{QStringLiteral("it's"), QStringLiteral("back\\slash"),
                                QStringLiteral("\\'both"), QStringLiteral("\"quoted\"")};
        const QString title = QStringLiteral("a \\' title \\\\ with ''");
        const HttpReply changed =
            http.request("PUT", QString::fromLatin1(notePath),
                         jsonBody({{QStringLiteral("labels"), labels},
                                   {QStringLiteral("title"), title}}),
                         token);
        QCOMPARE(changed.status, 200);
        const QJsonObject stored = http.findNote(token, noteId);
        QCOMPARE(stored.value(QStringLiteral("labels")).toArray(), labels);
        QCOMPARE(stored.value(QStringLiteral("title")).toString(), title);
        break;
    }
    case Fault::ListCutShort: {
        // 2,500 notes of 8 kB: the server is still sending while the service reads the rows.
        QVERIFY(sql({QStringLiteral(
            "INSERT INTO notes (id, user_id, title, body, checklist, labels, color, pinned, "
            "archived, created_at, updated_at, revision) SELECT 'bulk-' || i, (SELECT id FROM "
            "users WHERE email_key = '%1'), 'filler'::bytea, convert_to(repeat('xy', 4000), "
            "'UTF8'), '[]', '[]', ''::bytea, 0, 0, 0, 0, 0 FROM generate_series(1, 2499) AS i")
                         .arg(kEmail)}));
        const int whole = 2500;
        int cut = 0;
        // Each round ends the service's sessions 20 + 15·round ms after sending: 20 ms in round 0,
        // 455 ms in round 29. Some terminations therefore land while rows are still arriving and
        // some after the list is done.
        for (int round = 0; round < 30; ++round) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), service->port());
            QVERIFY(socket.waitForConnected(5000));
            socket.write(requestText("GET", "/api/notes", token));
            socket.flush();
            const int delayMs = 20 + round * 15;
            const QString url = db;
            // Each thread opens its own connection, named per round, and drops the query and
            // handle at the end of the inner block. This comes before removeDatabase, which needs
            // no query still using the connection.
            std::thread killer([url, delayMs, round] {
                const QString connection = QStringLiteral("killer-%1").arg(round);
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    if (openSqlConnection(url, connection)) {
                        QSqlQuery q(QSqlDatabase::database(connection));
                        q.exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM "
                                              "pg_stat_activity WHERE application_name = "
                                              "'larkpad-service' AND datname = "
                                              "current_database()"));
                    }
                }
                QSqlDatabase::removeDatabase(connection);
            });
            QByteArray data;
            QElapsedTimer timer;
            timer.start();
            // The answer carries Content-Length; read until it is all there.
            qsizetype need = -1;
            while (timer.elapsed() < 20000) {
                socket.waitForReadyRead(100);
                data += socket.readAll();
                const qsizetype end = data.indexOf("\r\n\r\n");
                if (end >= 0 && need < 0) {
                    const QByteArray head = data.left(end).toLower();
                    const qsizetype at = head.indexOf("content-length:");
                    // The full answer length is head, blank line and body. A head of 120 bytes
                    // with Content-Length 5000 gives need = 120 + 4 + 5000 = 5124. The +15 skips
                    // "content-length:". With no such header, only the head is awaited.
                    need = end + 4 + (at < 0 ? 0 : head.mid(at + 15).split('\r').value(0).trimmed().toLongLong());
                }
                if (need >= 0 && data.size() >= need)
                    break;
            }
            // The join comes before any check, because returning through a failed QVERIFY with the
            // thread still joinable would end the process in std::thread's destructor.
            killer.join();
            const qsizetype end = data.indexOf("\r\n\r\n");
            QVERIFY(end > 0);
            const int status = data.mid(9, 3).toInt();
            // A cut list must be a 503 carrying Retry-After. Any 200 must carry all 2500 notes,
            // never a part. The number of cut rounds depends on timing, so it is only reported.
            if (status == 503) {
                QVERIFY(data.left(end).toLower().contains("retry-after:"));
                ++cut;
                continue;
            }
            QCOMPARE(status, 200);
            const int notes = QJsonDocument::fromJson(data.mid(end + 4))
                                  .object()
                                  .value(QStringLiteral("notes"))
                                  .toArray()
                                  .size();
            QVERIFY2(notes == whole, qPrintable(QStringLiteral("a list of %1 notes out of %2 "
                                                               "answered 200")
                                                    .arg(notes)
                                                    .arg(whole)));
        }
        qInfo("%d of 30 lists were cut and answered 503", cut);
        break;
    }
    case Fault::FailingStatementLogged: {
        // The random marker is used because the server log is shared by all rows, so only a value
        // new to this row can show whether the failing statement's data was logged.
        const QString marker =
            QStringLiteral("marker-%1").arg(QRandomGenerator::global()->generate());
        // The row lock is held in an open transaction on the direct connection, so the service's
        // PUT must give up and answer 503. After the rollback the log must mention the lock
        // timeout yet hold neither the marker title nor the marker label.
        QSqlQuery holder(QSqlDatabase::database(direct));
        QVERIFY(holder.exec(QStringLiteral("BEGIN")));
        QVERIFY(holder.exec(QStringLiteral("SELECT id FROM notes WHERE id = '%1' FOR UPDATE")
                                .arg(noteId)));
        const HttpReply waited =
            http.request("PUT", QString::fromLatin1(notePath),
                         jsonBody({{QStringLiteral("title"), marker},
                                   {QStringLiteral("labels"), QJsonArray{marker}}}),
                         token, {{"If-Match", "\"1\""}});
        QVERIFY(holder.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(waited.status, 503);
        QFile log(m_cluster.log());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(text.contains("lock timeout"), "the failure was not logged");
        QVERIFY2(!text.contains(marker.toLatin1()), "the server's log holds a value");
        break;
    }
    case Fault::RowLockOfAnotherAccount: {
        QSqlQuery holder(QSqlDatabase::database(direct));
        QVERIFY(holder.exec(QStringLiteral("BEGIN")));
        QVERIFY(holder.exec(QStringLiteral("SELECT id FROM notes WHERE id = '%1' FOR UPDATE")
                                .arg(noteId)));
        QTcpSocket waiting;
        QTcpSocket other;
        for (QTcpSocket* socket : {&waiting, &other}) {
            socket->connectToHost(QStringLiteral("127.0.0.1"), service->port());
            QVERIFY(socket->waitForConnected(5000));
        }
        // The owner's PUT on the locked note goes first, and 200 ms later the other account
        // creates a note. The second write must get 201 within 10 s while the first has still
        // received nothing.
        waiting.write(requestText("PUT", notePath, token, "{\"title\":\"waits\"}"));
        waiting.flush();
        QTest::qWait(200);
        other.write(requestText("POST", "/api/notes", otherToken, "{\"title\":\"free\"}"));
        other.flush();
        const int otherStatus = statusWithin(other, 10000);
        // Read before the rollback, since releasing the lock would let the first answer arrive.
        // Empty buffers and no data within 0 ms mean no byte of an answer has come.
        const bool firstStillWaits = waiting.bytesAvailable() == 0 && !waiting.waitForReadyRead(0);
        QVERIFY(holder.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(otherStatus, 201);
        QVERIFY2(firstStillWaits, "another account's write waited for this one's row lock");
        // Once the lock is released, the waiting PUT must be answered with some status within 10
        // s.
        QVERIFY(statusWithin(waiting, 10000) != 0);
        break;
    }
    case Fault::IdleSessionEnded: {
        // Every worker holds a session by now.
        for (int i = 0; i < 16; ++i)
            QCOMPARE(http.request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
        // Every session the service holds on this database is ended while idle. After 300 ms, 16
        // requests alternating /api/notes (even i) and /api/me (odd i) must all get 200.
        QVERIFY(sql({QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                    "WHERE application_name = 'larkpad-service' AND datname = "
                                    "current_database()")}));
        QTest::qWait(300);
        for (int i = 0; i < 16; ++i) {
            const HttpReply reply = i % 2 ? http.request("GET", QStringLiteral("/api/me"), {}, token)
                                          : http.request("GET", QStringLiteral("/api/notes"), {}, token);
            QVERIFY2(reply.status == 200, qPrintable(QStringLiteral("request %1: %2")
                                                         .arg(i)
                                                         .arg(reply.status)));
        }
        break;
    }
    case Fault::ServerHangs: {
        // More than one PID means the postmaster and at least one child were found. All are
        // stopped, so open sessions hang as well as new ones. The guard sends SIGCONT on any exit,
        // before the service is stopped and before later rows need the server.
        const QList<qint64> server = m_cluster.processes();
        QVERIFY(server.size() > 1);
        signalAll(server, SIGSTOP);
        const auto resume = qScopeGuard([&] { signalAll(server, SIGCONT); });
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), service->port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(requestText("GET", "/api/notes", token));
        socket.flush();
        QByteArray head;
        // The statement's time-out (5 s) and a moment: answered, never held.
        QCOMPARE(statusWithin(socket, 15000, &head), 503);
        QVERIFY(head.toLower().contains("retry-after:"));
        // A request held by the hung server, then the stop.
        QTcpSocket held;
        held.connectToHost(QStringLiteral("127.0.0.1"), service->port());
        QVERIFY(held.waitForConnected(5000));
        held.write(requestText("GET", "/api/me", token));
        held.flush();
        QTest::qWait(300);
        QElapsedTimer stopping;
        stopping.start();
        ::kill(pid_t(service->pid()), SIGTERM);
        while (service->pid() != 0 && stopping.elapsed() < 3000)
            QTest::qWait(50);
        QVERIFY2(service->pid() == 0,
                 qPrintable(QStringLiteral("SIGTERM took over %1 ms").arg(stopping.elapsed())));
        break;
    }
    case Fault::ListenerReconnectsToHungServer: {
        // Only the server's main process stops: sessions open go on, new ones never start.
        const QList<qint64> server = m_cluster.processes();
        QVERIFY(!server.isEmpty());
        ::kill(pid_t(server.first()), SIGSTOP);
        const auto resume = qScopeGuard([&] { ::kill(pid_t(server.first()), SIGCONT); });
        // The listener's session ends; it connects again after a second, to a server that
        // takes the connection and never answers it.
        QVERIFY(sql({QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                    "WHERE application_name = 'larkpad-service-listener' AND "
                                    "datname = current_database()")}));
        // The 1300 ms covers the listener's one-second wait before connecting again, plus a
        // margin, so SIGTERM lands while that connection is stuck.
        QTest::qWait(1300);
        QElapsedTimer stopping;
        stopping.start();
        ::kill(pid_t(service->pid()), SIGTERM);
        while (service->pid() != 0 && stopping.elapsed() < 3000)
            QTest::qWait(50);
        QVERIFY2(service->pid() == 0,
                 qPrintable(QStringLiteral("SIGTERM took over %1 ms").arg(stopping.elapsed())));
        break;
    }
    case Fault::PasswordChanged: {
        // Password authentication on TCP, a password the service knows, then another.
        const QString hba = m_cluster.data() + QStringLiteral("/pg_hba.conf");
        QFile file(hba);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray trust = file.readAll();
        file.close();
        const auto restore = qScopeGuard([&] {
            QFile back(hba);
            if (back.open(QIODevice::WriteOnly | QIODevice::Truncate))
                back.write(trust);
            back.close();
            adminSql(admin, {QStringLiteral("SELECT pg_reload_conf()")}, QStringLiteral("admin"));
        });
        // The password is set while TCP still trusts every user. The admin and direct connections
        // opened before stay usable afterwards, because pg_hba.conf is checked only when a session
        // starts.
        QVERIFY(adminSql(admin, {QStringLiteral("ALTER ROLE larkpad PASSWORD 'first-secret'")},
                         QStringLiteral("admin")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n");
        file.close();
        QVERIFY(adminSql(admin, {QStringLiteral("SELECT pg_reload_conf()")},
                         QStringLiteral("admin")));
        // The first service is dropped and a new one started with PGPASSWORD set only around
        // start(), so the new process starts with first-secret. The owner's token from the first
        // service must still give 200 there.
        service.reset();
        qputenv("PGPASSWORD", "first-secret");
        service = std::make_unique<ServiceProcess>(db);
        const bool started = service->start();
        qunsetenv("PGPASSWORD");
        QVERIFY(started);
        HttpClient client(service->port());
        QCOMPARE(client.request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
        // The role gets a password the service lacks, and its sessions on every database are
        // ended. Each of six requests over about 1.8 s must then get 503 with a Retry-After of at
        // least 30.
        QVERIFY(adminSql(admin,
                         {QStringLiteral("ALTER ROLE larkpad PASSWORD 'second-secret'"),
                          QStringLiteral("SELECT pg_terminate_backend(pid) FROM "
                                         "pg_stat_activity WHERE application_name = "
                                         "'larkpad-service'")},
                         QStringLiteral("admin")));
        QTest::qWait(300);
        for (int i = 0; i < 6; ++i) {
            const HttpReply reply = client.request("GET", QStringLiteral("/api/me"), {}, token);
            QCOMPARE(reply.status, 503);
            QVERIFY2(reply.header("Retry-After").toInt() >= 30, reply.header("Retry-After").constData());
            QTest::qWait(300);
        }
        const QByteArray log = service->log();
        // The service log must never carry an empty database error message.
        QVERIFY2(!log.contains("database error: \n") && !log.contains("database error:\n"),
                 log.constData());
        // Said once by the requests' connections, and at most once more by the change
        // listener, which tries again every few seconds on a connection of its own.
        const qsizetype told = log.count("password authentication failed");
        QVERIFY2(told >= 1 && told <= 2, log.constData());
        break;
    }
    case Fault::NotUtf8:
        break;
    }
    // Rows that reach this point stop their service here. The rows that send SIGTERM have already
    // seen it exit.
    service->stop();
}

QTEST_GUILESS_MAIN(TestServiceDatabaseFaults)
#include "tst_service_dbfaults.moc"
