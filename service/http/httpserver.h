#pragma once

// The notes service's HTTP/1.1 server on libmicrohttpd: requests and answers, the memory they
// may hold, and the limits and threads it serves them with.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct HttpRequest {
    QByteArray method; // as sent, e.g. "GET"
    QByteArray path;   // as sent, still percent-encoded
    QByteArray query;  // as sent, without the "?"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The client's address.
    QString peer;

    // The first header of that name, compared without case; empty when there is none.
    QByteArray header(const QByteArray& name) const;
    // How many headers have that name.
    int headerCount(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // A file to send instead of body: its open descriptor (the response closes it) and size.
    int fileDescriptor = -1;
    qint64 fileSize = 0;
    // Bytes of the server's answer budget already taken for this answer (HttpServer::answers).
    qint64 heldBytes = 0;
    // The request carried a valid token: its connection is kept when unknown ones crowd in.
    // Any other answer, a sign-out's too, gives that place up.
    bool fromAccount = false;

    void addHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
    }
};

// Memory shared by many holders, taken before it is used and given back after.
class MemoryBudget {
public:
    explicit MemoryBudget(qint64 limit) : m_limit(limit) {}
    // Takes bytes if they fit under the limit.
    bool take(qint64 bytes);
    // Takes bytes whether or not they fit: for answers too small to refuse.
    void force(qint64 bytes) { m_used += bytes; }
    void give(qint64 bytes) { m_used -= bytes; }
    qint64 used() const { return m_used; }

private:
    const qint64 m_limit;
    std::atomic<qint64> m_used{0};
};

// The HTTP/1.1 server of the notes service, on libmicrohttpd: framing, HEAD, 100-continue,
// keep-alive and header limits are the library's; connection limits, time-outs and the request
// body budget are set here. Requests are read on a few I/O threads and handed to the handler
// with their whole body; the connection waits, without holding its I/O thread, until the
// handler's answer comes back from whatever thread produced it.
class HttpServer {
public:
    struct Limits {
        unsigned connections = 1000;
        // 0 for none: on loopback any local process may send from any 127.x address.
        unsigned connectionsPerPeer = 250;
        // Connections whose last request carried no valid token, at most; beyond it the one idle
        // the longest is closed, so that clients with a token always find room.
        unsigned anonymousConnections = 750;
        unsigned ioThreads = 2;
        // A request's head must arrive within this time of the connection being ready for it
        // (a new connection, or the answer before it sent); an idle connection closes then too.
        int headSeconds = 10;
        // A request's body must arrive within this time of its head.
        int bodySeconds = 20;
        // Nothing moved on a connection, in either direction, for this long.
        unsigned inactivitySeconds = 10;
        qint64 maxBodyBytes = 1024 * 1024;
        // A body over the limit but under this is read and dropped before the answer.
        qint64 drainBytes = 16 * 1024 * 1024;
        // Request bodies held in memory at once, over every connection.
        qint64 bodyBudgetBytes = 64 * 1024 * 1024;
        // Answers held at once, over every connection, until their reader has taken them.
        qint64 answerBudgetBytes = 160 * 1024 * 1024;
        // Answers up to this size are always sent, counted but never refused.
        qint64 smallAnswerBytes = 64 * 1024;
    };

    using Done = std::function<void(HttpResponse)>;
    // On an I/O thread once a head has arrived: an answer refuses the request before its body
    // is read (a body over the limit is refused by the server itself).
    using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
    // On an I/O thread once the body has arrived; calls done exactly once, from any thread.
    using Handler = std::function<void(HttpRequest request, Done done)>;

    HttpServer(const Limits& limits, HeadCheck headCheck, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; returns the port, or 0 with a message in error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);
    // The memory that answers waiting for their readers hold; a handler that builds a large
    // answer takes its share first and hands it over in HttpResponse::heldBytes.
    MemoryBudget& answers();
    // Stops accepting; requests in the handler still get their answer until stop().
    void quiesce();
    void stop();

    // One line on standard error per request: never a header or a body.
    static void log(const QByteArray& method, const QByteArray& target, int status,
                    double elapsedMs);
    static HttpResponse jsonError(int status, const QString& detail);

    struct Private;

private:
    std::unique_ptr<Private> d;
};
