#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

// What a larkpad-service command printed and how it ended.
struct CommandResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the larkpad-service executable with args, feeding input on its standard input.
CommandResult runServiceCommand(const QStringList& args, const QByteArray& input = {});

// Adds an account through the add-user command; returns false and logs why on failure.
bool addUser(const QString& db, const QString& email, const QString& password,
             const QStringList& extraArgs = {});

// `larkpad-service serve` on one database, listening on a free loopback port.
class ServiceProcess {
public:
    ServiceProcess(const QString& db, const QStringList& extraArgs = {});
    ~ServiceProcess();

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it and waits for the port it prints; false (with the reason logged) on failure.
    bool start();
    // Ends it with SIGTERM, or SIGKILL when abruptly is set.
    void stop(bool abruptly = false);

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    // Everything it wrote on standard error, over every start.
    QByteArray log();

private:
    QString m_db;
    QStringList m_extraArgs;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_log;
};

struct HttpReply {
    int status = 0; // 0 when no HTTP reply arrived
    QByteArray body;
    QJsonObject json; // the body's top-level object, if it has one
    QList<QPair<QByteArray, QByteArray>> headers;

    QString detail() const { return json.value(QStringLiteral("detail")).toString(); }
    QByteArray header(const QByteArray& name) const;
};

// A blocking HTTP client for one service; connections are kept alive between requests.
class HttpClient {
public:
    explicit HttpClient(quint16 port) : m_port(port) {}

    // method to path (with its query) on the service; a non-empty body goes as JSON.
    HttpReply request(const QByteArray& method, const QString& path, const QByteArray& body = {},
                      const QString& token = {});
    // With extra request headers, such as If-Match.
    HttpReply request(const QByteArray& method, const QString& path, const QByteArray& body,
                      const QString& token, const QList<QPair<QByteArray, QByteArray>>& headers);
    // Sends a custom Authorization header value instead of a bearer token.
    HttpReply requestWithAuthorization(const QByteArray& method, const QString& path,
                                       const QByteArray& body, const QByteArray& authorization);
    // Sends requestText as it is over a fresh connection, for requests a client library would
    // rewrite.
    HttpReply raw(const QByteArray& requestText);

    // Signs in and returns the token, or an empty string.
    QString signIn(const QString& email, const QString& password);
    // Both lists of the user's notes, archived ones last.
    QJsonArray allNotes(const QString& token);
    QJsonArray notes(const QString& token, bool archived);
    // The user's note with that id from either list, or an empty object.
    QJsonObject findNote(const QString& token, const QString& id);

private:
    HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body,
                   const QByteArray& authorization,
                   const QList<QPair<QByteArray, QByteArray>>& headers = {});

    quint16 m_port;
    QNetworkAccessManager m_manager;
};

// One request sent over a connection of its own, its answer read later: for requests the
// service holds open.
class PendingRequest {
public:
    PendingRequest(quint16 port, const QByteArray& method, const QString& path,
                   const QString& token);
    // Waits up to timeoutMs for the whole answer; status 0 when none came (the connection
    // stays open, and a later call may still read it).
    HttpReply wait(int timeoutMs);
    // Whether the service closed the connection (after an answer or without one).
    bool closed();
    void abort() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_data;
};

// An empty database with a unique name on the PostgreSQL cluster of ctest's "postgres" fixture
// (LARKPAD_TEST_PG_DIR), as the postgresql:// URL that --db takes. Empty when there is no such
// cluster, with the reason (for QSKIP) in *skipReason, or when the database cannot be made
// (logged).
QString freshPostgresDatabase(QString* skipReason = nullptr);

// The store the service tests run against: ctest runs each of them once per store, PostgreSQL
// when LARKPAD_TEST_STORE is "postgres", else SQLite.
bool testsRunOnPostgres();
// A new, empty database of the store under test: fileName in dir for SQLite, a fresh
// PostgreSQL database otherwise. Empty when it cannot be made; *skipReason then says why when
// the tests run without their PostgreSQL server.
QString newDatabase(const QString& dir, const QString& fileName, QString* skipReason = nullptr);
// Opens a connection of the test's own (as another process would) to db, a SQLite file or a
// postgresql:// URL, under connectionName (Qt's default connection when empty).
bool openSqlConnection(const QString& db, const QString& connectionName = {});

// A JSON object as request body text.
QByteArray jsonBody(const QJsonObject& object);
