// Load benchmark of larkpad-service: concurrent clients create, update and list notes on a
// fresh database, the same load on SQLite, on PostgreSQL with one service process and with two
// (the clients spread over both); prints each one's request rate and latency and checks that
// every acknowledged write is stored. Then two attacks on the SQLite service from the same
// machine: the latency of GET /api/me while 30 connections send wrong sign-ins, and its memory
// while 1,000 connections stay idle. First, 10,000 change feeds held on one process
// (benchheldfeeds.cpp).

#include "benchheldfeeds.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

// Drives larkpad-service processes from outside. startService launches `serve` and reads the port
// it chose from its output, addUsers creates the accounts through `add-user`, and runLoad signs
// each Client in, runs them all in one event loop, then compares what each client kept in its
// Expected map with what the service lists. Each Client has exactly one request in flight and
// sends the next from the previous reply's finished handler, so all clients advance together on a
// single thread. PostgresCluster owns the admin connection and every database it creates, drops
// them when it is destroyed, and can count server-side statements per request kind. main keeps the
// SQLite service alive after the loads for the idle-connection and SignInFlood measurements, and
// returns 0 only when every row is clean.
struct Expected {
    QString title;
    QString body;
    bool pinned = false;
    bool archived = false;
};

QByteArray jsonBody(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Builds a loopback URL from port and path. The Authorization header is added only for a non-empty
// token, so sign-ins go out without one. The JSON content type is set on every request, including
// GETs with no body.
QNetworkRequest makeRequest(quint16 port, const QString& path, const QString& token)
{
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(QString::number(port), path)));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    return request;
}

// One request, waited for; for setting up and checking, outside the measured part.
QJsonObject blockingRequest(QNetworkAccessManager* nam, quint16 port, const QByteArray& method,
                            const QString& path, const QByteArray& body, const QString& token,
                            int* status)
{
    // Runs a nested event loop until this one reply finishes, so other pending replies, sockets
    // and timers keep being served meanwhile. The status is 0 when no HTTP answer came, and a body
    // that is not a JSON object yields an empty object.
    QNetworkReply* reply = nam->sendCustomRequest(makeRequest(port, path, token), method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    // Deleting at once is possible here because finished has already been delivered and the loop
    // has returned.
    delete reply;
    return object;
}

// One simulated user of the client: one request in flight at a time, on its own connection.
class Client : public QObject {
public:
    // Seeding with index + 1 gives each client its own random sequence, and the same one on every
    // run.
    Client(int index, quint16 port, const QString& token, int requests, QObject* parent)
        : QObject(parent), m_index(index), m_port(port), m_token(token), m_remaining(requests),
          m_nam(new QNetworkAccessManager(this)), m_random(quint32(index + 1))
    {}

    // done runs when the last of this client's requests has been answered; with zero requests it
    // runs at once, inside start.
    void start(std::function<void()> done)
    {
        m_done = std::move(done);
        next();
    }

    // These are read by runLoad after the loop. expected maps each note id to the state this
    // client last had acknowledged. latenciesMs gets one entry per answered request, failed ones
    // included.
    QHash<QString, Expected> expected;
    QList<double> latenciesMs;
    int failures = 0;
    int creates = 0, updates = 0, lists = 0;

private:
    // Each call either sends exactly one request or finishes, and it is reached again only from
    // that request's finished handler. The step counter cycles through create, text update, flag
    // update and list: with 5 requests a client sends create, update text, update flag, list,
    // create. While no create has succeeded, m_ids is empty and every step creates, since an
    // update needs an existing id.
    void next()
    {
        if (m_remaining == 0) {
            m_done();
            return;
        }
        --m_remaining;
        const int step = m_step++ % 4;
        if (m_ids.isEmpty() || step == 0)
            create();
        else if (step == 3)
            list();
        else
            update(step == 2);
    }

    // The title numbers notes by how many ids this client already holds, so a failed create reuses
    // the number. The expected state is recorded only after a 2xx answer, under the id the service
    // returned.
    void create()
    {
        ++creates;
        Expected e;
        e.title = QStringLiteral("client %1 note %2").arg(m_index).arg(m_ids.size());
        e.body = QStringLiteral("first text");
        send("POST", QStringLiteral("/api/notes"),
             jsonBody({{QStringLiteral("title"), e.title}, {QStringLiteral("body"), e.body}}),
             [this, e](const QJsonObject& reply) {
                 const QString id = reply.value(QStringLiteral("id")).toString();
                 m_ids.append(id);
                 expected.insert(id, e);
             });
    }

    // Changes the text, or a flag alone as the pin button does.
    void update(bool flag)
    {
        ++updates;
        // Picks one of this client's own notes uniformly. m_ids is non-empty here because next()
        // calls update only after a create succeeded.
        const QString id = m_ids.at(int(m_random.bounded(quint32(m_ids.size()))));
        // Works on a copy, so the remembered state changes only when the PUT is acknowledged; a
        // failed update leaves expected as it was.
        Expected e = expected.value(id);
        QJsonObject change;
        if (flag) {
            // One flag update in four toggles archived and the other three toggle pinned; only
            // that one field is sent.
            if (m_random.bounded(4u) == 0) {
                e.archived = !e.archived;
                change.insert(QStringLiteral("archived"), e.archived);
            } else {
                e.pinned = !e.pinned;
                change.insert(QStringLiteral("pinned"), e.pinned);
            }
        } else {
            e.body = QStringLiteral("text %1 of client %2").arg(m_step).arg(m_index);
            change.insert(QStringLiteral("body"), e.body);
        }
        send("PUT", QStringLiteral("/api/notes/") + id, jsonBody(change),
             [this, id, e](const QJsonObject&) { expected.insert(id, e); });
    }

    // Only non-archived notes are listed; the reply is read but not checked.
    void list()
    {
        ++lists;
        send("GET", QStringLiteral("/api/notes?archived=false"), {}, nullptr);
    }

    // The timer is captured by value when the request is sent, so the latency covers waiting on
    // the client's connection as well as the server's answer. Any status outside 200–299,
    // including 0 for a connection error, counts as a failure and still advances the client, so a
    // failing service cannot stall the run.
    void send(const QByteArray& method, const QString& path, const QByteArray& body,
              std::function<void(const QJsonObject&)> onSuccess)
    {
        QElapsedTimer timer;
        timer.start();
        QNetworkReply* reply =
            m_nam->sendCustomRequest(makeRequest(m_port, path, m_token), method, body);
        connect(reply, &QNetworkReply::finished, this, [this, reply, timer, onSuccess] {
            latenciesMs.append(double(timer.nsecsElapsed()) / 1e6);
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 200 && status < 300) {
                if (onSuccess) // a list is only read, not parsed
                    onSuccess(QJsonDocument::fromJson(reply->readAll()).object());
                else
                    reply->readAll();
            } else {
                ++failures;
                std::fprintf(stderr, "client %d: %s %s answered %d\n", m_index,
                             reply->operation() == QNetworkAccessManager::GetOperation ? "GET"
                                                                                       : "write",
                             qPrintable(reply->url().path()), status);
            }
            // deleteLater rather than delete, because the reply is the sender of the signal being
            // handled; next() may send the following request before it goes.
            reply->deleteLater();
            next();
        });
    }

    int m_index;
    quint16 m_port;
    QString m_token;
    // Requests still to send; next() counts it down to zero.
    int m_remaining;
    // Requests sent so far. It gives the position in the four-step cycle and appears in the text
    // of body updates.
    int m_step = 0;
    QNetworkAccessManager* m_nam;
    QRandomGenerator m_random;
    // Ids of the notes this client created successfully, in order of their acknowledgement.
    QStringList m_ids;
    std::function<void()> m_done;
};

// A connection that sends wrong sign-ins with made-up e-mails, one after the other.
class SignInFlood : public QObject {
public:
    // Speaks HTTP/1.1 on a raw socket, so sign-ins follow one another on one connection. The first
    // goes out when the connection is made, and each later one when the previous answer has fully
    // arrived.
    SignInFlood(int index, quint16 port, QObject* parent) : QObject(parent), m_index(index)
    {
        connect(&m_socket, &QTcpSocket::connected, this, &SignInFlood::next);
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
            m_buffer += m_socket.readAll();
            // An answer counts only once its header block and the number of body bytes named in
            // Content-Length are buffered. With the blank line at index 100 and Content-Length 30,
            // it waits for 134 bytes, then removes them and keeps any bytes of the next answer.
            // Without a Content-Length header, the body is taken as empty.
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Static, so the pattern is compiled once and shared by all floods.
            static const QRegularExpression kLength(QStringLiteral("content-length:\\s*(\\d+)"),
                                                    QRegularExpression::CaseInsensitiveOption);
            const qsizetype length =
                kLength.match(QString::fromLatin1(m_buffer.left(end))).captured(1).toLongLong();
            if (m_buffer.size() < end + 4 + length)
                return;
            m_buffer.remove(0, end + 4 + length);
            ++answered;
            next();
        });
        // A refused or closed connection comes back.
        connect(&m_socket, &QTcpSocket::disconnected, this, [this, port] {
            // The flag is cleared in the destructor, so a disconnect during teardown schedules no
            // reconnect.
            if (m_running)
                QTimer::singleShot(50, this, [this, port] { start(port); });
        });
        start(port);
    }
    ~SignInFlood() override { m_running = false; }

    int answered = 0;

private:
    // Drops the half-read bytes of the previous connection and aborts it, so after a reconnect the
    // answers are parsed from a clean start.
    void start(quint16 port)
    {
        m_buffer.clear();
        m_socket.abort();
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    // Every sign-in uses a new address built from the flood's index and a running count. For
    // example, flood 3's third sign-in uses made-up-3-2. The password is always the same wrong
    // one.
    void next()
    {
        const QByteArray body = "{\"email\":\"made-up-" + QByteArray::number(m_index) + "-" +
                                QByteArray::number(m_sent++) +
                                "@bench.test\",\"password\":\"wrong password\"}";
        m_socket.write("POST /api/auth/native-login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    int m_index;
    int m_sent = 0;
    bool m_running = true;
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// Reads VmRSS from the Linux proc status file, which gives it in kB, and divides by 1024: 51200 kB
// gives 50 MB. Returns -1 when the file cannot be opened or has no such line, as on other systems
// or after the process has ended.
qint64 residentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}

// Waits ms milliseconds while still running the event loop, so the sockets, replies and timers of
// the floods and idle connections keep being served.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// values is taken by copy, so sorting leaves the caller's list unchanged. The index is p times the
// count, capped at the last: for 20 values, p = 0.5 picks index 10, p = 0.95 picks index 19, and p
// = 1.0 is capped at 19, the maximum. An empty list gives 0.
double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, int(p * values.size())));
}

// Exit code 2 marks a run that could not be set up, as against 1 for a run that finished with lost
// writes, failures or missing rows.
int fail(const char* message)
{
    std::fprintf(stderr, "service bench: %s\n", message);
    return 2;
}

// Every account gets this one password, and runLoad signs in with it.
const QString kPassword = QStringLiteral("bench-password");

QString userEmail(int u)
{
    return QStringLiteral("user%1@bench.test").arg(u);
}

// Runs add-user once per account. The password goes on standard input, which is then closed so the
// command sees its end. The first failure, or a run over 60 s, stops the loop and prints its error
// output. Accounts are numbered from 0, in step with userEmail in runLoad.
bool addUsers(const QString& service, const QString& db, int count)
{
    for (int u = 0; u < count; ++u) {
        QProcess add;
        add.start(service, {QStringLiteral("add-user"), QStringLiteral("--db"), db,
                            QStringLiteral("--email"), userEmail(u), QStringLiteral("--name"),
                            QStringLiteral("User %1").arg(u)});
        add.write(kPassword.toUtf8());
        add.closeWriteChannel();
        if (!add.waitForFinished(60000) || add.exitCode() != 0) {
            std::fprintf(stderr, "add-user: %s\n", add.readAllStandardError().constData());
            return false;
        }
    }
    return true;
}

// `larkpad-service serve` on db at a free loopback port; 0 when it did not start.
quint16 startService(QProcess* server, const QString& service, const QString& db,
                     const QString& log)
{
    // Written straight to a file, so that reading it takes nothing from the clients.
    server->setStandardErrorFile(log.isEmpty() ? QProcess::nullDevice() : log, QIODevice::Append);
#ifdef Q_OS_LINUX
    // Ending the benchmark early ends its services too.
    server->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    // Port 0 lets the system choose a free port; the output is then searched for the one it chose.
    server->start(service, {QStringLiteral("serve"), QStringLiteral("--db"), db,
                            QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    static const QRegularExpression kListening(
        QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    // Each wait allows 30 s for more output and lines before the listening line are skipped. The
    // loop ends with 0 when the process exits or stays silent that long.
    while (server->waitForReadyRead(30000)) {
        const QRegularExpressionMatch m = kListening.match(QString::fromUtf8(server->readLine()));
        if (m.hasMatch())
            return quint16(m.captured(1).toUInt());
    }
    return 0;
}

// ran stays false when a sign-in failed, and printRow and main's exit check treat that row as not
// run. lost counts every mismatch found by the read-back: a wrong or missing note, a listing not
// answered with 200, and an account whose note count differs.
struct LoadResult {
    bool ran = false;
    int requests = 0, creates = 0, updates = 0, lists = 0, failures = 0;
    double seconds = 0;
    QList<double> latencies;
    int checked = 0;
    int lost = 0;
    QStringList userTokens; // one per account, signed in through the first service
};

// clientCount clients on userCount accounts, spread over the services at ports, send requests
// in all; then every acknowledged write is read back through the first service.
LoadResult runLoad(const QList<quint16>& ports, int clientCount, int userCount, int requests)
{
    LoadResult result;
    // owner is the parent of every Client, so all of them are deleted when runLoad returns, early
    // or not.
    QObject owner;
    QNetworkAccessManager setup;
    QList<Client*> clients;
    for (int c = 0; c < clientCount; ++c) {
        // Client c uses service c mod the number of ports and account c mod userCount. With 8
        // clients, 4 accounts and 2 ports, client 5 signs into account 1 on the second service.
        const quint16 port = ports.at(c % ports.size());
        int status = 0;
        const QJsonObject reply =
            blockingRequest(&setup, port, "POST", QStringLiteral("/api/auth/native-login"),
                            jsonBody({{QStringLiteral("email"), userEmail(c % userCount)},
                                      {QStringLiteral("password"), kPassword}}),
                            {}, &status);
        const QString token = reply.value(QStringLiteral("token")).toString();
        if (token.isEmpty()) {
            std::fprintf(stderr, "service bench: sign-in failed (%d)\n", status);
            return result;
        }
        // The first userCount clients sign into accounts 0 to userCount-1 in turn, so
        // userTokens[u] is a token for account u. main bounds userCount by clientCount, so every
        // account gets one.
        if (c < userCount)
            result.userTokens.append(token);
        // 2000 requests over 8 clients gives 250 each; 10 over 4 gives 3, 3, 2, 2. The shares
        // always add up to requests.
        const int share = requests / clientCount + (c < requests % clientCount ? 1 : 0);
        clients.append(new Client(c, port, token, share, &owner));
    }

    QElapsedTimer wall;
    wall.start();
    // Each client's done callback lowers running, and the last one ends the loop. Every client
    // sends its first request before the loop runs.
    int running = clientCount;
    QEventLoop loop;
    for (Client* client : std::as_const(clients))
        client->start([&] {
            if (--running == 0)
                loop.quit();
        });
    loop.exec();
    // Wall time runs from before the first request to the last answer, across all clients at once.
    result.seconds = double(wall.nsecsElapsed()) / 1e9;
    for (const Client* client : std::as_const(clients)) {
        result.latencies += client->latenciesMs;
        result.failures += client->failures;
        result.creates += client->creates;
        result.updates += client->updates;
        result.lists += client->lists;
    }
    // Every answered request added one latency, failed ones too, so this is the count of answered
    // requests.
    result.requests = int(result.latencies.size());

    // Every acknowledged write must be what the service now holds, nothing more or less.
    for (int u = 0; u < userCount; ++u) {
        // The non-archived and archived listings are merged by id, so a note is found whichever
        // flag it ended with. A listing that fails counts as lost and does not stop the check.
        QHash<QString, QJsonObject> stored;
        for (const char* archived : {"false", "true"}) {
            int status = 0;
            const QJsonObject reply = blockingRequest(
                &setup, ports.first(), "GET",
                QStringLiteral("/api/notes?archived=%1").arg(QLatin1String(archived)), {},
                result.userTokens.at(u), &status);
            if (status != 200)
                ++result.lost;
            for (const QJsonValue& v : reply.value(QStringLiteral("notes")).toArray())
                stored.insert(v.toObject().value(QStringLiteral("id")).toString(), v.toObject());
        }
        int expectedCount = 0;
        // Clients u, u + userCount, and so on are the ones that shared account u, so together
        // their expected notes must match what the account lists.
        for (int c = u; c < clientCount; c += userCount) {
            const Client* client = clients.at(c);
            expectedCount += int(client->expected.size());
            for (auto it = client->expected.cbegin(); it != client->expected.cend(); ++it) {
                ++result.checked;
                // A note missing from the listings comes back as an empty object. Its empty title
                // differs from the non-empty expected one, so it counts as lost.
                const QJsonObject note = stored.value(it.key());
                const Expected& e = it.value();
                if (note.value(QStringLiteral("title")).toString() != e.title ||
                    note.value(QStringLiteral("body")).toString() != e.body ||
                    note.value(QStringLiteral("pinned")).toBool() != e.pinned ||
                    note.value(QStringLiteral("archived")).toBool() != e.archived) {
                    ++result.lost;
                    std::fprintf(stderr, "lost or wrong: note %s of client %d\n",
                                 qPrintable(it.key()), c);
                }
            }
        }
        // Catches notes the account holds beyond the acknowledged ones, which the per-note check
        // above cannot see.
        if (stored.size() != expectedCount) {
            ++result.lost;
            std::fprintf(stderr, "account %d holds %d notes, %d expected\n", u, int(stored.size()),
                         expectedCount);
        }
    }
    result.ran = true;
    return result;
}

// A PostgreSQL cluster to make the benchmark's databases on: the one given, or a throwaway
// one started with scripts/pg-cluster.sh and stopped at the end.
class PostgresCluster {
public:
    // Drops each database createDatabase made, through the admin connection, before closing that
    // connection. A cluster started here (m_dir set) is then stopped, while one given with
    // --postgres is left running.
    ~PostgresCluster()
    {
        for (const QString& name : std::as_const(m_databases))
            exec(QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(name));
        if (QSqlDatabase::contains(kConnection)) {
            QSqlDatabase::database(kConnection, false).close();
            QSqlDatabase::removeDatabase(kConnection);
        }
        if (!m_dir.isEmpty())
            QProcess::execute(QStringLiteral(LARKPAD_PG_CLUSTER), {QStringLiteral("stop"), m_dir});
    }

    // Starts a throwaway cluster; false (with the reason printed) when it does not start.
    bool start()
    {
        // Right under the temporary folder: the server runs as another user, who must reach it.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/larkpad-bench-pg-XXXXXX"));
        if (!dir.isValid())
            return false;
        // The folder must outlive this QTemporaryDir, because the cluster runs in it until the
        // destructor stops it.
        dir.setAutoRemove(false);
        m_dir = dir.path();
        QProcess script;
        script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        script.start(QStringLiteral(LARKPAD_PG_CLUSTER), {QStringLiteral("start"), m_dir});
        if (!script.waitForFinished(120000) || script.exitCode() != 0)
            return false;
        // The script prints the cluster's port on standard output; anything but a positive number
        // counts as not started.
        const int port = script.readAllStandardOutput().trimmed().toInt();
        return port > 0 &&
               use(QUrl(QStringLiteral("postgresql://larkpad@127.0.0.1:%1/postgres").arg(port)));
    }

    // Uses a running cluster, as a role that may create databases.
    bool use(const QUrl& admin)
    {
        // The database comes from the URL path without its slash and defaults to postgres; the
        // port defaults to 5432. No password is taken from the URL.
        m_admin = admin;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), kConnection);
        db.setHostName(admin.host());
        db.setPort(admin.port(5432));
        db.setUserName(admin.userName());
        db.setDatabaseName(admin.path().mid(1).isEmpty() ? QStringLiteral("postgres")
                                                         : admin.path().mid(1));
        if (!db.open()) {
            std::fprintf(stderr, "service bench: PostgreSQL: %s\n",
                         qPrintable(db.lastError().text()));
            return false;
        }
        return true;
    }

    // Counts the statements every session runs (pg_stat_statements), which takes a restart of
    // a cluster started here; false when it cannot.
    bool countStatements()
    {
        // Only a cluster started here can be restarted, so with --postgres statements are never
        // counted. The library is loaded only at server start, hence the halt and start below.
        if (m_dir.isEmpty())
            return false;
        if (!exec(QStringLiteral("ALTER SYSTEM SET shared_preload_libraries = "
                                 "'pg_stat_statements'")))
            return false;
        // The admin connection is closed before the halt and reopened after the start under the
        // same name, because the restart ends its session.
        QSqlDatabase::database(kConnection, false).close();
        QProcess::execute(QStringLiteral(LARKPAD_PG_CLUSTER), {QStringLiteral("halt"), m_dir});
        QProcess script;
        script.start(QStringLiteral(LARKPAD_PG_CLUSTER), {QStringLiteral("start"), m_dir});
        if (!script.waitForFinished(120000) || script.exitCode() != 0 ||
            !QSqlDatabase::database(kConnection, false).open())
            return false;
        return exec(QStringLiteral("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    }

    // Forgets the statements counted so far.
    bool resetStatements() { return exec(QStringLiteral("SELECT pg_stat_statements_reset()")); }

    // Statements run on the database url names since the last reset, or -1.
    qint64 statementsOn(const QString& url)
    {
        // Sums the calls of all statements recorded for the database named by the URL path without
        // its slash. Gives 0 when none ran, and -1 when the query fails, as it does without the
        // extension.
        QSqlQuery q(QSqlDatabase::database(kConnection, false));
        if (!q.exec(QStringLiteral("SELECT COALESCE(SUM(s.calls), 0) FROM pg_stat_statements s "
                                   "JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = '%1'")
                        .arg(QUrl(url).path().mid(1))) ||
            !q.next())
            return -1;
        return q.value(0).toLongLong();
    }

    // A new empty database; its URL for --db, or an empty string.
    QString createDatabase()
    {
        // The name combines this process's id with a running count, so the two loads of one run,
        // and runs side by side, get distinct databases. Each name is kept for the destructor to
        // drop.
        const QString name = QStringLiteral("larkpad_bench_%1_%2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(m_databases.size() + 1);
        if (!exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(name)))
            return {};
        m_databases.append(name);
        // The admin URL with only its path replaced, so role, host and port carry over.
        QUrl url = m_admin;
        url.setPath(QLatin1Char('/') + name);
        return url.toString();
    }

private:
    bool exec(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(kConnection, false));
        if (q.exec(statement))
            return true;
        std::fprintf(stderr, "service bench: PostgreSQL: %s\n", qPrintable(q.lastError().text()));
        return false;
    }

    // One named connection shared by all the methods; database(kConnection, false) fetches it
    // without opening it again.
    static inline const QString kConnection = QStringLiteral("bench-admin");
    QString m_dir;
    QUrl m_admin;
    QStringList m_databases;
};

// The rate is requests over wall seconds. The columns are the median, p95, p99 and the maximum,
// which percentile gives for p = 1.0.
void printRow(const char* name, const LoadResult& r)
{
    if (!r.ran) {
        std::printf("%-26s did not run\n", name);
        return;
    }
    std::printf("%-26s %7.0f %9.2f %7.2f %7.2f %7.2f %6d %6d\n", name,
                double(r.requests) / r.seconds, percentile(r.latencies, 0.5),
                percentile(r.latencies, 0.95), percentile(r.latencies, 0.99),
                percentile(r.latencies, 1.0), r.lost, r.failures);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Load benchmark of larkpad-service: the same load on SQLite, on PostgreSQL with one "
        "service process, and with two."));
    parser.addHelpOption();
    const QCommandLineOption clientsOption(QStringLiteral("clients"),
                                           QStringLiteral("Concurrent clients (8)."),
                                           QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption usersOption(QStringLiteral("users"),
                                         QStringLiteral("Accounts the clients share (4)."),
                                         QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption requestsOption(QStringLiteral("requests"),
                                            QStringLiteral("Requests in all, per load (2000)."),
                                            QStringLiteral("N"), QStringLiteral("2000"));
    const QCommandLineOption serviceOption(
        QStringLiteral("service"), QStringLiteral("The larkpad-service executable."),
        QStringLiteral("PATH"), QStringLiteral(LARKPAD_SERVICE_BIN));
    const QCommandLineOption logOption(QStringLiteral("service-log"),
                                       QStringLiteral("Keep the services' request logs in FILE."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption postgresOption(
        QStringLiteral("postgres"),
        QStringLiteral("A running PostgreSQL cluster, as postgresql://ROLE@HOST:PORT with a role "
                       "that may create databases (password from PGPASSFILE or ~/.pgpass); "
                       "without it a throwaway cluster is started."),
        QStringLiteral("URL"));
    const QCommandLineOption sqliteOnlyOption(QStringLiteral("sqlite-only"),
                                              QStringLiteral("Leave PostgreSQL out."));
    const QCommandLineOption feedsOption(QStringLiteral("held-feeds"),
                                         QStringLiteral("Change feeds held at once (10000)."),
                                         QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption feedsOnlyOption(QStringLiteral("held-feeds-only"),
                                             QStringLiteral("Only the held feeds."));
    parser.addOptions({clientsOption, usersOption, requestsOption, serviceOption, logOption,
                       postgresOption, sqliteOnlyOption, feedsOption, feedsOnlyOption});
    parser.process(app);
    // The held-feeds bench runs first, with at least 10 feeds. A failure there is reported and
    // only changes the exit code, unless it is the only thing asked for.
    const bool feedsHeld = runHeldFeedsBench(parser.value(serviceOption),
                                             qMax(10, parser.value(feedsOption).toInt()));
    if (!feedsHeld)
        std::fprintf(stderr, "service bench: the held feeds did not run cleanly\n");
    if (parser.isSet(feedsOnlyOption))
        return feedsHeld ? 0 : 1;
    // At least 1 client, between 1 and clientCount accounts, and at least one request per client:
    // --clients 8 --requests 5 runs 8 requests.
    const int clientCount = qMax(1, parser.value(clientsOption).toInt());
    const int userCount = qBound(1, parser.value(usersOption).toInt(), clientCount);
    const int requests = qMax(clientCount, parser.value(requestsOption).toInt());
    const QString service = parser.value(serviceOption);
    const QString log = parser.value(logOption);

    QTemporaryDir dir;
    if (!dir.isValid())
        return fail("no temporary directory");
    // The accounts are added to the database file before the service opens it.
    const QString db = dir.filePath(QStringLiteral("bench.db"));
    if (!addUsers(service, db, userCount))
        return fail("add-user failed");
    QProcess server;
    const quint16 port = startService(&server, service, db, log);
    if (port == 0)
        return fail("the service did not start");
    // A failed SQLite load ends the run, since the attacks later reuse its service and its first
    // token.
    const LoadResult sqlite = runLoad({port}, clientCount, userCount, requests);
    if (!sqlite.ran)
        return fail("the load did not run");

    // The same load on PostgreSQL, served by one process and then by two (a fresh database
    // each, so both start from the same state).
    LoadResult onePg, twoPg;
    QStringList roundTrips;
    {
        // Scoped, so the cluster's destructor drops the databases and stops a throwaway cluster
        // before the report is printed.
        PostgresCluster cluster;
        const bool clusterUp =
            parser.isSet(sqliteOnlyOption)
                ? false
                : (parser.isSet(postgresOption) ? cluster.use(QUrl(parser.value(postgresOption)))
                                                : cluster.start());
        if (!parser.isSet(sqliteOnlyOption) && !clusterUp)
            std::fprintf(stderr, "service bench: no PostgreSQL cluster, its rows are left out\n");
        // Counting needs a cluster started here; otherwise the round trips are reported as not
        // counted.
        const bool countingStatements = clusterUp && cluster.countStatements();
        for (int processes = 1; clusterUp && processes <= 2; ++processes) {
            // A fresh database for each process count, filled with the same accounts, so the
            // two-process load does not start on the first load's notes.
            const QString url = cluster.createDatabase();
            if (url.isEmpty() || !addUsers(service, url, userCount))
                break;
            std::vector<std::unique_ptr<QProcess>> servers;
            QList<quint16> ports;
            for (int i = 0; i < processes; ++i) {
                servers.push_back(std::make_unique<QProcess>());
                ports.append(startService(servers.back().get(), service, url, log));
            }
            // A process that reported no port leaves a 0 in ports. The loop stops and that row
            // stays not run, which makes the exit code 1.
            if (ports.contains(0)) {
                std::fprintf(stderr, "service bench: a service on PostgreSQL did not start\n");
                break;
            }
            (processes == 1 ? onePg : twoPg) = runLoad(ports, clientCount, userCount, requests);
            // Counting runs after the one-process load, on its database and with its first
            // account's token, and before its service is stopped.
            if (processes == 1 && countingStatements) {
                // One kind of request at a time, each counted at the server: round trips.
                QNetworkAccessManager nam;
                const QString token = onePg.userTokens.value(0);
                struct Kind {
                    const char* name;
                    QByteArray method;
                    QString path;
                    QByteArray body;
                };
                const Kind kinds[] = {
                    {"list", "GET", QStringLiteral("/api/notes"), {}},
                    {"create", "POST", QStringLiteral("/api/notes"),
                     jsonBody({{QStringLiteral("title"), QStringLiteral("counted")}})},
                    {"/api/me", "GET", QStringLiteral("/api/me"), {}},
                };
                // Each kind is sent 50 times after a reset, and the statement count is divided by
                // 50: 100 statements give 2.00 per request.
                const int each = 50;
                for (const Kind& kind : kinds) {
                    cluster.resetStatements();
                    int status = 0;
                    for (int i = 0; i < each; ++i)
                        blockingRequest(&nam, ports.at(0), kind.method, kind.path, kind.body,
                                        token, &status);
                    const qint64 statements = cluster.statementsOn(url);
                    roundTrips += QStringLiteral("%1 %2").arg(QLatin1String(kind.name)).arg(
                        double(statements) / each, 0, 'f', 2);
                }
            }
            // Both services are stopped before the next process count, so they add no load to it.
            for (auto& s : servers) {
                s->terminate();
                s->waitForFinished(10000);
            }
        }
    }

    std::printf("service bench: %d clients on %d accounts, %d requests per load (%d create, %d "
                "update, %d list)\n",
                clientCount, userCount, sqlite.requests, sqlite.creates, sqlite.updates,
                sqlite.lists);
    std::printf("%-26s %7s %9s %7s %7s %7s %6s %6s\n", "", "req/s", "median ms", "p95 ms", "p99 ms",
                "max ms", "lost", "failed");
    printRow("SQLite, 1 process", sqlite);
    printRow("PostgreSQL, 1 process", onePg);
    printRow("PostgreSQL, 2 processes", twoPg);
    // A row that did not run gives a rate of 0, and the ratios below are printed only when both of
    // their rows ran.
    const auto rate = [](const LoadResult& r) { return r.ran ? double(r.requests) / r.seconds : 0; };
    if (onePg.ran && sqlite.ran)
        std::printf("PostgreSQL 1 process / SQLite: requests/s %.2f (goal at least 0.9), p99 "
                    "%.2f (goal at most 1.5)\n",
                    rate(onePg) / rate(sqlite),
                    percentile(onePg.latencies, 0.99) / percentile(sqlite.latencies, 0.99));
    if (twoPg.ran && onePg.ran)
        std::printf("PostgreSQL 2 processes / 1 process: requests/s %.2f (goal at least 1)\n",
                    rate(twoPg) / rate(onePg));
    std::printf("PostgreSQL round trips per request, counted by the server: %s\n",
                roundTrips.isEmpty() ? "not counted (needs a cluster started here)"
                                     : qPrintable(roundTrips.join(QStringLiteral(", "))));
    double load[3] = {0, 0, 0};
    // getloadavg returns how many of the 1, 5 and 15 minute averages it filled; the line is
    // printed only when all three were.
    if (::getloadavg(load, 3) == 3)
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("limits: lost writes 0 and failed requests 0 in every row (every acknowledged "
                "write read back); p99 under 100 ms (goal). Two processes share the same cores "
                "here, so expect about the rate of one, not twice it.\n");

    // Resident memory while 1,000 connections stay open without sending anything.
    {
        // Only the SQLite service is measured here, since the PostgreSQL ones have already been
        // stopped.
        wait(500);
        const qint64 before = residentMb(server.processId());
        QList<QTcpSocket*> idle;
        for (int i = 0; i < 1000; ++i) {
            // The sockets are parented to app and only connect; none of them sends a byte.
            auto* socket = new QTcpSocket(&app);
            socket->connectToHost(QStringLiteral("127.0.0.1"), port);
            idle.append(socket);
        }
        wait(2000);
        // held counts the sockets still connected after 2 s.
        int held = 0;
        for (QTcpSocket* socket : std::as_const(idle))
            held += socket->state() == QAbstractSocket::ConnectedState;
        const qint64 during = residentMb(server.processId());
        // Deleting the sockets closes them, and the reading 1 s later shows what memory the
        // service keeps afterwards.
        qDeleteAll(idle);
        wait(1000);
        const qint64 after = residentMb(server.processId());
        std::printf("resident memory with 1,000 idle connections: %lld MB before, %lld MB with "
                    "%d of them held open after 2 s (limits: 1,000 connections, 750 of them "
                    "without a token), %lld MB once they closed\n",
                    before, during, held, after);
    }

    // GET /api/me, one at a time, while 30 connections send wrong sign-ins (each hashes).
    {
        QNetworkAccessManager nam;
        QElapsedTimer flooding;
        flooding.start();
        QList<SignInFlood*> flood;
        // Thirty floods connect at once, and the 1 s wait lets their sign-ins get going before
        // /api/me is timed.
        for (int i = 0; i < 30; ++i)
            flood.append(new SignInFlood(i, port, &app));
        wait(1000);
        QList<double> meMs;
        QElapsedTimer span;
        span.start();
        // At most 20 timed requests, fewer if 30 s pass first. The floods keep sending meanwhile,
        // because blockingRequest's loop serves their sockets too.
        while (meMs.size() < 20 && span.elapsed() < 30000) {
            QElapsedTimer timer;
            timer.start();
            int status = 0;
            blockingRequest(&nam, port, "GET", QStringLiteral("/api/me"), {},
                            sqlite.userTokens.at(0), &status);
            meMs.append(double(timer.nsecsElapsed()) / 1e6);
            if (status != 200)
                std::fprintf(stderr, "GET /api/me answered %d during the sign-in flood\n", status);
        }
        int answered = 0;
        // Each flood's answered count is read before the flood is deleted, which also ends its
        // socket.
        for (SignInFlood* f : std::as_const(flood)) {
            answered += f->answered;
            delete f;
        }
        std::printf("GET /api/me while 30 connections send wrong sign-ins: %d requests, median "
                    "%.1f ms, p95 %.1f ms, max %.1f ms (goal: well under 1 s); %d sign-ins "
                    "answered in %.1f s\n",
                    int(meMs.size()), percentile(meMs, 0.5), percentile(meMs, 0.95),
                    percentile(meMs, 1.0), answered, double(flooding.elapsed()) / 1000);
    }

    // The SQLite service is stopped only here, after the two attacks that needed it.
    server.terminate();
    server.waitForFinished(10000);
    bool clean = true;
    // A row that did not run has zero lost and zero failed, so this loop alone would pass it; the
    // line below catches that case.
    const LoadResult* rows[] = {&sqlite, &onePg, &twoPg};
    for (const LoadResult* r : rows)
        clean = clean && r->lost == 0 && r->failures == 0;
    // A PostgreSQL row that was asked for and did not run is a failure too.
    clean = clean && (parser.isSet(sqliteOnlyOption) || (onePg.ran && twoPg.ran)) && feedsHeld;
    return clean ? 0 : 1;
}
