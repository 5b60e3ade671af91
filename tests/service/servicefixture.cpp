/*
 * Helpers that let tests drive the service binary and talk to it over HTTP on the loopback
 * interface. runServiceCommand and addUser run one-off commands that read from stdin.
 * ServiceProcess starts the serving mode on a port the OS picks and learns that port from the
 * service's stdout, so start() must succeed before port() means anything. HttpClient sends
 * blocking requests through QNetworkAccessManager, or raw bytes over a socket, and PendingRequest
 * writes a request head now and reads the reply later. The database helpers return either a SQLite
 * file path or a URL for a new PostgreSQL database, chosen by environment variables.
 */
#include "servicefixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

// Generous bounds that only stop a hung test; nothing here measures speed.
const int kStartMs = 30000;
// Upper bound on a single command or request; the same value serves as the HTTP transfer time-out.
const int kRequestMs = 60000;

// A body that is not a JSON object, including an empty body, gives an empty object.
QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

// Returns a default CommandResult when the binary cannot start or runs past kRequestMs; a crash is
// reported as exit code -1.
CommandResult runServiceCommand(const QStringList& args, const QByteArray& input)
{
    QProcess process;
    process.start(QStringLiteral(LARKPAD_SERVICE_BIN), args);
    CommandResult result;
    if (!process.waitForStarted(kStartMs))
        return result;
    // Closing the write channel after the input gives the command end-of-file, so a command
    // reading stdin does not block.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(kRequestMs)) {
        // The process is killed and then reaped before returning, so no half-finished command
        // outlives the call.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool addUser(const QString& db, const QString& email, const QString& password,
             const QStringList& extraArgs)
{
    // The name is the part of the email before '@', so "x@y" gives "x"; extraArgs go after the
    // fixed arguments, and the password is sent on stdin followed by a newline.
    const CommandResult r =
        runServiceCommand(QStringList{QStringLiteral("add-user"), QStringLiteral("--db"), db,
                                      QStringLiteral("--email"), email, QStringLiteral("--name"),
                                      email.section(QLatin1Char('@'), 0, 0)} +
                              extraArgs,
                          password.toUtf8() + '\n');
    if (r.exitCode != 0)
        qWarning("add-user %s failed: %s", qPrintable(email), r.err.constData());
    return r.exitCode == 0;
}

ServiceProcess::ServiceProcess(const QString& db, const QStringList& extraArgs)
    : m_db(db), m_extraArgs(extraArgs)
{}

ServiceProcess::~ServiceProcess()
{
    // A service still running when this object is destroyed is terminated, and killed if it will
    // not exit.
    stop();
}

bool ServiceProcess::start()
{
    // Clearing the port first means a failed start leaves port 0, never the port of an earlier
    // run.
    m_port = 0;
#ifdef Q_OS_LINUX
    // A test that dies (a crash, a ctest time-out) takes its service along.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    // Listening on port 0 lets the OS pick a free port, and the service then reports it on stdout.
    m_process.start(QStringLiteral(LARKPAD_SERVICE_BIN),
                    QStringList{QStringLiteral("serve"), QStringLiteral("--db"), m_db,
                                QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                        m_extraArgs);
    static const QRegularExpression kListening(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    // waitForReadyRead fails on a time-out or when the process exits, but canReadLine keeps the
    // loop going while whole lines are still buffered. Lines other than the listening one are read
    // and dropped.
    while (m_process.waitForReadyRead(kStartMs) || m_process.canReadLine()) {
        // Only part of a line has arrived so far, so the loop waits for more.
        if (!m_process.canReadLine())
            continue;
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        const QRegularExpressionMatch match = kListening.match(line);
        if (match.hasMatch()) {
            m_port = quint16(match.captured(1).toUInt());
            return m_port != 0;
        }
    }
    qWarning("the service did not start: %s", m_process.readAllStandardError().constData());
    return false;
}

void ServiceProcess::stop(bool abruptly)
{
    // Stopping twice, or stopping a service that never started, does nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (abruptly)
        m_process.kill();
    else
        m_process.terminate();
    // A service that ignores terminate() for kStartMs is killed instead, so stop() always returns
    // with the process gone.
    if (!m_process.waitForFinished(kStartMs)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Stderr is kept in m_log, so log() still returns it after the process has ended.
    m_log += m_process.readAllStandardError();
}

QByteArray ServiceProcess::log()
{
    // Each call adds the stderr that has arrived since the last read, so the log grows and nothing
    // is returned twice.
    m_log += m_process.readAllStandardError();
    return m_log;
}

// Header names are compared without regard to case, and the first match wins; the result is empty
// when the header is absent.
QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpReply HttpClient::request(const QByteArray& method, const QString& path, const QByteArray& body,
                              const QString& token)
{
    // An empty token sends no Authorization header at all, because send() skips an empty value.
    return send(method, path, body, token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8());
}

HttpReply HttpClient::request(const QByteArray& method, const QString& path, const QByteArray& body,
                              const QString& token,
                              const QList<QPair<QByteArray, QByteArray>>& headers)
{
    return send(method, path, body, token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8(),
                headers);
}

HttpReply HttpClient::requestWithAuthorization(const QByteArray& method, const QString& path,
                                               const QByteArray& body,
                                               const QByteArray& authorization)
{
    // The Authorization value is sent as given, with no scheme added in front.
    return send(method, path, body, authorization);
}

HttpReply HttpClient::send(const QByteArray& method, const QString& path, const QByteArray& body,
                           const QByteArray& authorization,
                           const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // The path is appended to the URL as it is, so it may carry a query such as "?archived=true".
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(QString::number(m_port), path)));
    request.setTransferTimeout(kRequestMs);
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    // A Content-Type of JSON is set only when there is a body.
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // The extra headers are applied last, so a header with the same name as one set above replaces
    // it.
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // sendCustomRequest accepts any verb, so PUT and DELETE go out the same way as GET and POST.
    QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A local event loop blocks here until the reply finishes; other queued events, such as the
    // proxy's, still run in the meantime.
    loop.exec();
    HttpReply result;
    // The status is 0 when no HTTP answer came back, for example after a refused connection or a
    // time-out; that case is logged below.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.json = objectOf(result.body);
    result.headers = reply->rawHeaderPairs();
    if (result.status == 0)
        qWarning("%s %s: %s", method.constData(), qPrintable(path),
                 qPrintable(reply->errorString()));
    // The caller owns the reply, so it is freed here once its data has been copied out.
    delete reply;
    return result;
}

// The given bytes are written to the socket unchanged, which allows requests QNetworkAccessManager
// would not produce; the answer is parsed by hand.
HttpReply HttpClient::raw(const QByteArray& requestText)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
    HttpReply result;
    if (!socket.waitForConnected(kStartMs))
        return result;
    socket.write(requestText);
    // Read the head, then as much body as Content-Length announces.
    QByteArray data;
    int headerEnd = -1;
    qint64 length = -1;
    // The loop reads until the head is complete and the body has the announced length. For
    // example, a head ending at offset 100 with Content-Length 20 needs 124 bytes. A time-out or a
    // closed socket ends it early.
    while (length < 0 || data.size() < headerEnd + 4 + length) {
        if (!socket.waitForReadyRead(kRequestMs))
            break;
        data += socket.readAll();
        // The head is searched for only until it has been found; headerEnd is assigned inside the
        // condition.
        if (headerEnd < 0 && (headerEnd = int(data.indexOf("\r\n\r\n"))) >= 0) {
            static const QRegularExpression kLength(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                                                    QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch m =
                kLength.match(QString::fromLatin1(data.left(headerEnd + 2)));
            // Without Content-Length the body is taken as empty, and reading stops as soon as the
            // head is in.
            length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
        }
    }
    // If no complete head ever arrived, the result is empty with status 0.
    if (headerEnd < 0)
        return result;
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    // In a status line such as "HTTP/1.1 200 OK\r", the second space-separated field gives 200.
    result.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            result.headers.append(
                {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    // Everything after the head is taken as the body, including any bytes beyond Content-Length.
    result.body = data.mid(headerEnd + 4);
    result.json = objectOf(result.body);
    return result;
}

// Only the request head is sent, with no body. If the connection fails nothing is written, and
// wait() then returns an empty reply.
PendingRequest::PendingRequest(quint16 port, const QByteArray& method, const QString& path,
                               const QString& token)
{
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!m_socket.waitForConnected(kStartMs))
        return;
    QByteArray text = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        text += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    m_socket.write(text + "\r\n");
    m_socket.flush();
}

// The socket is polled in slices of at most 100 ms until one whole reply is buffered. That reply
// is then removed from the buffer, so a second call can read a reply that followed it on the same
// connection.
HttpReply PendingRequest::wait(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        m_data += m_socket.readAll();
        const qsizetype headEnd = m_data.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            static const QRegularExpression kLength(
                QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch m =
                kLength.match(QString::fromLatin1(m_data.left(headEnd + 2)));
            const qint64 length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
            if (m_data.size() >= headEnd + 4 + length) {
                HttpReply reply;
                const QList<QByteArray> lines = m_data.left(headEnd).split('\n');
                reply.status = lines.value(0).split(' ').value(1).toInt();
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        reply.headers.append(
                            {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
                }
                reply.body = m_data.mid(headEnd + 4, length);
                reply.json = objectOf(reply.body);
                m_data.remove(0, headEnd + 4 + length);
                return reply;
            }
        }
        const qint64 left = timeoutMs - timer.elapsed();
        // A reply still incomplete when the time runs out or the connection drops gives an empty
        // HttpReply with status 0.
        if (left <= 0 || m_socket.state() != QAbstractSocket::ConnectedState)
            return {};
        m_socket.waitForReadyRead(int(qMin<qint64>(left, 100)));
    }
}

// This waits at most 50 ms for the peer to close the connection, and buffers any data so that a
// later wait() can still parse it.
bool PendingRequest::closed()
{
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.waitForReadyRead(50);
    m_data += m_socket.readAll();
    return m_socket.state() != QAbstractSocket::ConnectedState;
}

QString HttpClient::signIn(const QString& email, const QString& password)
{
    const HttpReply r = request(
        "POST", QStringLiteral("/api/auth/native-login"),
        jsonBody({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    // Any status other than 200 gives an empty token, and callers check for that.
    return r.status == 200 ? r.json.value(QStringLiteral("token")).toString() : QString();
}

QJsonArray HttpClient::notes(const QString& token, bool archived)
{
    const HttpReply r =
        request("GET",
                QStringLiteral("/api/notes?archived=%1")
                    .arg(archived ? QStringLiteral("true") : QStringLiteral("false")),
                {}, token);
    // The notes are read from the "notes" array of the answer; a failed request gives an empty
    // array.
    return r.json.value(QStringLiteral("notes")).toArray();
}

QJsonArray HttpClient::allNotes(const QString& token)
{
    // Unarchived notes come first and archived ones after, in two separate requests.
    QJsonArray all = notes(token, false);
    for (const QJsonValue& v : notes(token, true))
        all.append(v);
    return all;
}

// The first note with this id in either list is returned, or an empty object when no note has it.
QJsonObject HttpClient::findNote(const QString& token, const QString& id)
{
    for (const QJsonValue& v : allNotes(token)) {
        if (v.toObject().value(QStringLiteral("id")).toString() == id)
            return v.toObject();
    }
    return {};
}

QString freshPostgresDatabase(QString* skipReason)
{
    // The server's port is read from a file named "port" in the directory this variable names.
    const QString dir = qEnvironmentVariable("LARKPAD_TEST_PG_DIR");
    QFile portFile(dir + QStringLiteral("/port"));
    if (dir.isEmpty() || !portFile.open(QIODevice::ReadOnly)) {
        // skipReason is set only when the server cannot be found; a failed connection or CREATE
        // DATABASE is only logged.
        if (skipReason)
            *skipReason = dir.isEmpty() ? QStringLiteral("no PostgreSQL server: run the test "
                                                         "through ctest (fixture \"postgres\")")
                                        : QStringLiteral("no PostgreSQL server runs in ") + dir;
        return {};
    }
    const int port = QString::fromLatin1(portFile.readAll()).trimmed().toInt();
    static int counter = 0;
    // The pid, a call counter and the time make the name unique across calls and processes, for
    // example larkpad_test_4242_1_12345678.
    const QString name = QStringLiteral("larkpad_test_%1_%2_%3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(++counter)
                             .arg(QDateTime::currentMSecsSinceEpoch() % 100000000);
    const QString connection = QStringLiteral("fresh-postgres-database");
    bool made = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port);
        db.setUserName(QStringLiteral("larkpad"));
        // The new database cannot exist before it is created, so the connection is made to the
        // maintenance database "postgres" instead.
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open()) {
            qWarning("cannot reach the test PostgreSQL server: %s",
                     qPrintable(db.lastError().text()));
        } else {
            QSqlQuery q(db);
            made = q.exec(QStringLiteral("CREATE DATABASE %1").arg(name));
            if (!made)
                qWarning("cannot create a test database: %s", qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    if (!made)
        return {};
    // The URL has the form that openSqlConnection's pattern expects.
    return QStringLiteral("postgresql://larkpad@127.0.0.1:%1/%2").arg(port).arg(name);
}

bool testsRunOnPostgres()
{
    return qEnvironmentVariable("LARKPAD_TEST_STORE") == QLatin1String("postgres");
}

QString newDatabase(const QString& dir, const QString& fileName, QString* skipReason)
{
    // With PostgreSQL selected, both the directory and the file name are ignored.
    if (testsRunOnPostgres())
        return freshPostgresDatabase(skipReason);
    return QDir(dir).filePath(fileName);
}

bool openSqlConnection(const QString& db, const QString& connectionName)
{
    const QString connection =
        connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName;
    // Only a URL of the form user@host:port/name selects PostgreSQL; any other string is opened as
    // a SQLite file path.
    static const QRegularExpression kUrl(
        QStringLiteral("^postgresql://([^@]+)@([^:/]+):(\\d+)/([^/]+)$"));
    const QRegularExpressionMatch url = kUrl.match(db);
    QSqlDatabase sql = QSqlDatabase::addDatabase(
        url.hasMatch() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), connection);
    if (url.hasMatch()) {
        sql.setUserName(url.captured(1));
        sql.setHostName(url.captured(2));
        sql.setPort(url.captured(3).toInt());
        sql.setDatabaseName(url.captured(4));
    } else {
        sql.setDatabaseName(db);
        // Waiting up to 5000 ms on a locked SQLite file lets the test and the service share one
        // file without failing at once.
        sql.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!sql.open()) {
        qWarning("cannot open %s: %s", qPrintable(db), qPrintable(sql.lastError().text()));
        return false;
    }
    // Raising the notice level to warning keeps PostgreSQL's notices out of the test output; the
    // result of this statement is not checked.
    if (url.hasMatch())
        QSqlQuery(sql).exec(QStringLiteral("SET client_min_messages = warning"));
    return true;
}

QByteArray jsonBody(const QJsonObject& object)
{
    // The object is serialised as indented JSON and used as a request body.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
