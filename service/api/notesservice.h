#pragma once

#include "store/databaseaddress.h"
#include "http/httpserver.h"
#include "http/requestshares.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QThreadStorage>

#include <atomic>
#include <memory>
#include <optional>

class ChangeFeed;
class ChangeWatch;
class Store;
struct IfMatch;
struct Note;

struct ServiceSettings {
    // The newest client version, answered by the update endpoint.
    QString latestVersion = QStringLiteral("0.1.0");
    // Where the newest client is downloaded: "/downloads/" and one file name. Empty means the
    // default for latestVersion.
    QString downloadPath;
    // The directory whose files GET "/downloads/NAME" serves; empty serves none.
    QString downloadsDir;
    // Connections at once, held feeds among them.
    unsigned maxConnections = 1000;
    // What one database statement may take, the wait for a server that hangs included.
    int statementTimeoutMs = 5000;
};

// The HTTP side of the notes service: routes, authorization, validation and the request log.
// Requests run on a pool of worker threads, sign-ins (which hash a password for ~160 ms) on a
// smaller pool of their own, so that neither waits for the other; each thread has its own
// connection to the database.
class NotesService {
public:
    static constexpr qint64 kMaxBodyBytes = 1024 * 1024;
    static constexpr int kMaxFailedSignIns = 10;
    static constexpr int kMaxEmailLength = 254;
    static constexpr qint64 kLockoutMs = 15 * 60 * 1000;
    static constexpr int kRequestThreads = 4;
    // Requests without a token known to be valid, and those beyond a token's share, run on
    // threads of their own, so that a flood of them never takes the threads of clients that
    // hold a token.
    static constexpr int kAnonymousThreads = 2;
    static constexpr int kSignInThreads = 2;
    // How long a write waits for another writer before it is answered 503.
    static constexpr int kBusyTimeoutMs = 1000;
    // Times a change without If-Match is read again when another process changed the note
    // between its read and its write.
    static constexpr int kStopWaitMs = 2000;
    // An Idempotency-Key of a create: printable ASCII, at most this long.
    static constexpr int kMaxIdempotencyKeyLength = 255;

    NotesService(const DatabaseAddress& database, const ServiceSettings& settings);
    ~NotesService();
    NotesService(const NotesService&) = delete;
    NotesService& operator=(const NotesService&) = delete;

    // Starts listening; returns the port, or 0 with a message in error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);
    // Lets the requests in progress finish, then stops; a database server that hangs holds
    // it at most kStopWaitMs.
    void stop();

    static QString defaultDownloadPath(const QString& version);
    // A file name that GET "/downloads/NAME" may serve: no separators, no leading dot.
    static bool isServableName(const QString& name);

private:
    std::optional<HttpResponse> checkHead(HttpRequest& request);
    void dispatch(const HttpRequest& request, HttpServer::Done done);
    // Answers through done, now or (a held feed) later.
    void respond(const HttpRequest& request, const HttpServer::Done& done);
    HttpResponse handle(const HttpRequest& request);
    template <typename Handler>
    HttpResponse authorized(const HttpRequest& request, Handler&& handler);
    // The account of the request's token when the token is known to be valid, else 0.
    qint64 knownAccount(const HttpRequest& request);
    void runReserved(qint64 account, std::function<void()> answer);

    HttpResponse signIn(const HttpRequest& request);
    // Revokes the bearer token of the request, and no other.
    HttpResponse signOut(const HttpRequest& request);
    HttpResponse me(qint64 userId);
    HttpResponse listNotes(const HttpRequest& request, qint64 userId);
    HttpResponse listAnswer(qint64 userId, bool archived);
    HttpResponse createNote(const HttpRequest& request, qint64 userId);
    // The request's one Idempotency-Key, when it is well formed.
    static bool readIdempotencyKey(const HttpRequest& request, QString* key);
    HttpResponse updateNote(const HttpRequest& request, qint64 userId, const QString& id);
    HttpResponse deleteNote(const HttpRequest& request, qint64 userId, const QString& id);
    HttpResponse latestVersion(const HttpRequest& request);
    HttpResponse downloadLink(const QString& client, const QString& app);
    HttpResponse downloadFile(const QString& name);

    // Revisions and list tags: a change only to the note the client saw, a reload for free
    // when nothing changed.
    bool listTag(qint64 userId, bool archived, QByteArray* tag);
    static HttpResponse notModified(const QByteArray& tag);
    static HttpResponse badIfMatch();
    static HttpResponse changedElsewhere(const Note& current);
    HttpResponse changedElsewhere(qint64 userId, const QString& id);
    std::optional<HttpResponse> readForChange(qint64 userId, const QString& id,
                                              const IfMatch& condition, Note* note);

    // This thread's connection to the database; when it cannot be opened, every statement
    // fails and the answer says so.
    Store* store();
    HttpResponse storeError();
    // 503 with Retry-After: the database cannot answer now.
    HttpResponse storeUnavailable(Store* s);
    void logDatabaseError(const QString& text);
    void clearDatabaseError();
    // The lock writers of this process take one after the other; none on PostgreSQL.
    QMutex* writeLock();

    DatabaseAddress m_database;
    ServiceSettings m_settings;
    bool m_loopbackOnly = true;
    QThreadStorage<Store*> m_stores;
    // One writer at a time among the service's own threads: SQLite would make the others
    // sleep in its busy handler, which backs off in steps of milliseconds.
    QMutex m_writeLock;
    QMutex m_logLock;
    QString m_lastLoggedError;
    std::atomic<bool> m_errorLogged{false};
    QThreadPool m_requests;
    QThreadPool m_anonymous;
    QThreadPool m_signIns;
    RequestShares m_shares;
    std::unique_ptr<HttpServer> m_http;
    std::unique_ptr<ChangeFeed> m_feed;
    std::unique_ptr<ChangeWatch> m_watch;
};
