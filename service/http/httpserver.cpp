// The HTTP server on libmicrohttpd: requests read whole, handlers run on their threads, and
// answers sent within the memory they may hold.
#include "http/httpserver.h"

#include "http/httpframing.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Keeps a log line on one line whatever a client sent.
QByteArray printable(const QByteArray& text)
{
    QByteArray out = text.left(300);
    for (char& c : out) {
        if (c < 0x21 || c > 0x7e)
            c = '?';
    }
    return out;
}

enum class Phase { Head, Body, Busy, Closing };

// One TCP connection, for the watchdog that ends slow heads and bodies.
struct Connection {
    int fd = -1;
    Phase phase = Phase::Head;
    qint64 sinceMs = 0;
    // Its last request carried a valid token.
    bool trusted = false;
    // What had gone in and out when the last request ended.
    quint64 receivedBytes = 0;
    quint64 sentBytes = 0;
};

bool tcpCounts(int fd, quint64* received, quint64* sent)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_sent) + sizeof(info.tcpi_bytes_sent))
        return false;
    *received = info.tcpi_bytes_received;
    *sent = info.tcpi_bytes_sent;
    return true;
}

// An answer's body handed to the library, which frees it once sent; its bytes stay counted
// against the answer budget until then.
struct HeldBody {
    QByteArray bytes;
    qint64 held = 0;
    MemoryBudget* budget = nullptr;

    static void free(void* cls)
    {
        auto* body = static_cast<HeldBody*>(cls);
        body->budget->give(body->held);
        delete body;
    }
};

// One request on a connection, from its request line to its answer.
struct Exchange {
    QByteArray uri;
    HttpRequest request;
    QElapsedTimer timer;
    bool started = false;
    bool dispatched = false;
    bool answered = false;
    std::optional<HttpResponse> refusal; // decided while the body was still arriving
    std::optional<HttpResponse> response;
    qint64 budgeted = 0;
};

} // namespace

struct HttpServer::Private {
    Limits limits;
    HeadCheck headCheck;
    Handler handler;
    MHD_Daemon* daemon = nullptr;

    std::atomic<qint64> bodyBytes{0};
    std::unique_ptr<MemoryBudget> answers;

    std::mutex mutex; // guards connections and stopping
    std::set<Connection*> connections;
    unsigned anonymous = 0; // connections whose last request carried no valid token
    std::condition_variable wake;
    bool stopping = false;
    std::thread watchdog;

    void release(Exchange* x)
    {
        bodyBytes -= x->budgeted;
        x->budgeted = 0;
    }

    static Connection* connectionOf(MHD_Connection* c)
    {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    void trust(MHD_Connection* c)
    {
        Connection* connection = connectionOf(c);
        std::lock_guard<std::mutex> lock(mutex);
        if (connection && !connection->trusted) {
            connection->trusted = true;
            --anonymous;
        }
    }

    // A request without a valid token (one signed out or revoked meanwhile, or none) takes the
    // connection's place back: it counts as anyone's again until a token is shown anew.
    void distrust(MHD_Connection* c)
    {
        Connection* connection = connectionOf(c);
        std::lock_guard<std::mutex> lock(mutex);
        if (connection && connection->trusted) {
            connection->trusted = false;
            ++anonymous;
            evictAnonymous(connection);
        }
    }

    // With too many connections whose last request showed no token, the one of them that has waited
    // longest for its next request is closed (or, if none waits, the slowest body), so that
    // a flood of them cannot take the room of clients that hold a token. Called with the
    // mutex held.
    void evictAnonymous(const Connection* newcomer)
    {
        if (anonymous <= limits.anonymousConnections)
            return;
        Connection* oldest = nullptr;
        for (Connection* connection : connections) {
            if (connection == newcomer || connection->trusted ||
                (connection->phase != Phase::Head && connection->phase != Phase::Body))
                continue;
            const bool idle = connection->phase == Phase::Head;
            const bool oldestIdle = oldest && oldest->phase == Phase::Head;
            if (!oldest || (idle && !oldestIdle) ||
                (idle == oldestIdle && connection->sinceMs < oldest->sinceMs))
                oldest = connection;
        }
        if (oldest) {
            oldest->phase = Phase::Closing;
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
    }

    void setPhase(MHD_Connection* c, Phase phase)
    {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* connection = info ? static_cast<Connection*>(info->socket_context) : nullptr;
        if (!connection)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (connection->phase != Phase::Closing) {
            connection->phase = phase;
            connection->sinceMs = nowMs();
        }
        if (phase == Phase::Head)
            tcpCounts(connection->fd, &connection->receivedBytes, &connection->sentBytes);
    }

    // Bytes that arrived since the last request and never became one: the library closes on a
    // request line it cannot read, sometimes without an answer, and never shows it to the
    // service. It is logged here, and answered if the library sent nothing.
    void closing(Connection* connection)
    {
        quint64 received = 0, sent = 0;
        // The client's FIN counts as one byte received.
        if (connection->phase != Phase::Head || !tcpCounts(connection->fd, &received, &sent) ||
            received <= connection->receivedBytes + 1)
            return;
        if (sent == connection->sentBytes) {
            const HttpResponse r = jsonError(400, QStringLiteral("The request is malformed."));
            const QByteArray bytes = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                                     "Content-Type: application/json\r\nContent-Length: " +
                                     QByteArray::number(r.body.size()) + "\r\n\r\n" + r.body;
            ::send(connection->fd, bytes.constData(), size_t(bytes.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        log("-", "-", 400, 0);
    }

    // Ends connections whose head or body is too slow in coming. Shutting the socket down
    // makes the library see the end of the stream and close it in its own time.
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            const qint64 now = nowMs();
            for (Connection* connection : connections) {
                const qint64 age = now - connection->sinceMs;
                if ((connection->phase == Phase::Head && age > limits.headSeconds * 1000) ||
                    (connection->phase == Phase::Body && age > limits.bodySeconds * 1000)) {
                    connection->phase = Phase::Closing;
                    ::shutdown(connection->fd, SHUT_RDWR);
                }
            }
        }
    }

    // The body goes to the library as it is, not copied, and counts against the answer budget
    // until the library has sent it; an answer that does not fit is replaced by a 503.
    MHD_Response* makeResponse(HttpResponse& r)
    {
        if (r.fileDescriptor >= 0) {
            answers->give(r.heldBytes);
            r.heldBytes = 0;
            return MHD_create_response_from_fd64(uint64_t(r.fileSize), r.fileDescriptor);
        }
        const qint64 size = r.body.size();
        if (size > r.heldBytes) {
            const qint64 more = size - r.heldBytes;
            if (size <= limits.smallAnswerBytes) {
                answers->force(more);
            } else if (!answers->take(more)) {
                answers->give(r.heldBytes);
                const HttpResponse busy = busyAnswer();
                r = busy;
                answers->force(r.body.size());
            }
        } else {
            answers->give(r.heldBytes - size);
        }
        auto* body = new HeldBody{std::move(r.body), 0, answers.get()};
        body->held = body->bytes.size();
        r.body = QByteArray();
        r.heldBytes = 0;
        MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
            size_t(body->bytes.size()), body->bytes.data(), &HeldBody::free, body);
        if (!response)
            HeldBody::free(body);
        return response;
    }

    static HttpResponse busyAnswer()
    {
        HttpResponse r = jsonError(503, QStringLiteral("The service is busy; try again shortly."));
        r.addHeader("Retry-After", "1");
        return r;
    }

    MHD_Result queue(MHD_Connection* c, Exchange* x, HttpResponse r)
    {
        if (r.fromAccount)
            trust(c);
        else
            distrust(c);
        MHD_Response* response = makeResponse(r);
        if (!response)
            return MHD_NO;
        if (!r.contentType.isEmpty())
            MHD_add_response_header(response, "Content-Type", r.contentType.constData());
        for (const auto& [name, value] : r.headers)
            MHD_add_response_header(response, name.constData(), value.constData());
        const MHD_Result queued = MHD_queue_response(c, unsigned(r.status), response);
        MHD_destroy_response(response);
        QByteArray target = x->request.path;
        if (!x->request.query.isNull())
            target += '?' + x->request.query;
        log(x->request.method, target, r.status, double(x->timer.nsecsElapsed()) / 1e6);
        setPhase(c, Phase::Busy);
        return queued;
    }

    MHD_Result onRequest(MHD_Connection* c, const char* method, const char* version,
                         const char* upload, size_t* uploadSize, void** requestContext)
    {
        auto* x = static_cast<Exchange*>(*requestContext);
        if (!x) // the URI callback always runs first; this only guards against surprises
            *requestContext = x = new Exchange;
        if (!x->started)
            return begin(c, x, method, version);
        if (*uploadSize > 0) {
            receive(x, upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (x->response) {
            HttpResponse response = std::move(*x->response);
            x->response.reset();
            x->answered = true;
            return queue(c, x, std::move(response));
        }
        if (x->answered)
            return MHD_YES;
        if (x->refusal)
            return queue(c, x, *x->refusal);
        if (x->dispatched)
            return MHD_YES;
        x->dispatched = true;
        release(x); // the body now belongs to the handler
        setPhase(c, Phase::Busy);
        MHD_suspend_connection(c);
        const HttpRequest request = x->request;
        x->request.body = QByteArray();
        handler(request, [c, x](HttpResponse response) {
            x->response = std::move(response);
            MHD_resume_connection(c);
        });
        return MHD_YES;
    }

    MHD_Result begin(MHD_Connection* c, Exchange* x, const char* method, const char* version)
    {
        x->started = true;
        x->timer.start();
        setPhase(c, Phase::Body);
        HttpRequest& r = x->request;
        r.method = QByteArray(method);
        const qsizetype mark = x->uri.indexOf('?');
        r.path = mark < 0 ? x->uri : x->uri.left(mark);
        if (mark >= 0)
            r.query = x->uri.mid(mark + 1);
        MHD_get_connection_values_n(
            c, MHD_HEADER_KIND,
            [](void* list, MHD_ValueKind, const char* key, size_t keySize, const char* value,
               size_t valueSize) {
                static_cast<QList<QPair<QByteArray, QByteArray>>*>(list)->append(
                    {QByteArray(key, qsizetype(keySize)), QByteArray(value, qsizetype(valueSize))});
                return MHD_YES;
            },
            &r.headers);
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r.peer = QHostAddress(info->client_addr).toString();

        // Answered at once, and the connection closed after the answer: what follows the head
        // cannot be told apart from a request of its own.
        const QString fault = framingFault(r, QByteArray(version));
        if (!fault.isEmpty()) {
            HttpResponse refusal = jsonError(400, fault);
            refusal.addHeader("Connection", "close");
            return queue(c, x, refusal);
        }
        const qint64 declared = r.header("Content-Length").trimmed().toLongLong();
        if (declared > limits.maxBodyBytes)
            return refuse(c, x, tooLarge(), declared);
        if (std::optional<HttpResponse> refusal = headCheck(r))
            return refuse(c, x, *refusal, declared);
        return MHD_YES; // the library sends 100 Continue if the client waits for it
    }

    // A client that waits for 100 Continue, sends no body or announces far too much is answered
    // at once. Others are already sending: their body is read and dropped and answered at its
    // end, since closing on a client that is still sending resets the connection, and the
    // reset loses the answer.
    MHD_Result refuse(MHD_Connection* c, Exchange* x, const HttpResponse& refusal, qint64 declared)
    {
        const HttpRequest& r = x->request;
        const bool body = declared > 0 || !r.header("Transfer-Encoding").isEmpty();
        if (!body || declared > limits.drainBytes ||
            r.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0)
            return queue(c, x, refusal);
        x->refusal = refusal;
        return MHD_YES;
    }

    void receive(Exchange* x, const char* data, size_t size)
    {
        if (x->refusal)
            return; // read and dropped until the end of the body
        const qint64 n = qint64(size);
        if (x->request.body.size() + n > limits.maxBodyBytes) {
            x->refusal = tooLarge();
        } else if ((bodyBytes += n) > limits.bodyBudgetBytes) {
            bodyBytes -= n;
            x->refusal = jsonError(503, QStringLiteral("The service is busy; try again shortly."));
            x->refusal->addHeader("Retry-After", "1");
        } else {
            x->budgeted += n;
            x->request.body.append(data, qsizetype(size));
            return;
        }
        release(x);
        x->request.body = QByteArray();
    }

    HttpResponse tooLarge() const
    {
        return jsonError(413, QStringLiteral("The request body is larger than 1 MiB."));
    }
};

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

int HttpRequest::headerCount(const QByteArray& name) const
{
    int count = 0;
    for (const auto& [key, value] : headers)
        count += key.compare(name, Qt::CaseInsensitive) == 0;
    return count;
}

HttpServer::HttpServer(const Limits& limits, HeadCheck headCheck, Handler handler) : d(new Private)
{
    d->limits = limits;
    d->answers = std::make_unique<MemoryBudget>(limits.answerBudgetBytes);
    d->headCheck = std::move(headCheck);
    d->handler = std::move(handler);
}

HttpServer::~HttpServer()
{
    stop();
}

quint16 HttpServer::listen(const QHostAddress& address, quint16 port, QString* error)
{
    sockaddr_storage storage{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
        flags |= MHD_USE_IPv6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
    }

    const auto onRequest = [](void* cls, MHD_Connection* c, const char*, const char* method,
                              const char* version, const char* upload, size_t* uploadSize,
                              void** requestContext) {
        return static_cast<Private*>(cls)->onRequest(c, method, version, upload, uploadSize,
                                                     requestContext);
    };
    using UriCallback = void* (*)(void*, const char*, MHD_Connection*);
    const UriCallback onUri = [](void*, const char* uri, MHD_Connection*) -> void* {
        auto* x = new Exchange;
        x->uri = QByteArray(uri);
        return x;
    };
    const MHD_RequestCompletedCallback onCompleted =
        [](void* cls, MHD_Connection* c, void** requestContext, MHD_RequestTerminationCode) {
            auto* d = static_cast<Private*>(cls);
            if (auto* x = static_cast<Exchange*>(*requestContext)) {
                d->release(x);
                if (x->response) // never handed to the library
                    d->answers->give(x->response->heldBytes);
                delete x;
                *requestContext = nullptr;
            }
            d->setPhase(c, Phase::Head);
        };
    const MHD_NotifyConnectionCallback onConnection = [](void* cls, MHD_Connection* c,
                                                         void** socketContext,
                                                         MHD_ConnectionNotificationCode code) {
        auto* d = static_cast<Private*>(cls);
        std::lock_guard<std::mutex> lock(d->mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* connection = new Connection;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            connection->fd = info ? info->connect_fd : -1;
            connection->sinceMs = nowMs();
            d->connections.insert(connection);
            ++d->anonymous;
            d->evictAnonymous(connection);
            *socketContext = connection;
        } else if (auto* connection = static_cast<Connection*>(*socketContext)) {
            d->closing(connection);
            if (!connection->trusted)
                --d->anonymous;
            // Before the library closes the descriptor, so the watchdog never touches a reused one.
            d->connections.erase(connection);
            delete connection;
            *socketContext = nullptr;
        }
    };

    d->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, onRequest, d.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_THREAD_POOL_SIZE, d->limits.ioThreads,
        MHD_OPTION_CONNECTION_LIMIT, d->limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        d->limits.connectionsPerPeer, MHD_OPTION_CONNECTION_TIMEOUT, d->limits.inactivitySeconds,
        MHD_OPTION_URI_LOG_CALLBACK, onUri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, onCompleted,
        d.get(), MHD_OPTION_NOTIFY_CONNECTION, onConnection, d.get(), MHD_OPTION_END);
    if (!d->daemon) {
        *error = QStringLiteral("the address is taken or cannot be used");
        return 0;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_BIND_PORT);
    d->watchdog = std::thread([this] { d->watch(); });
    return info ? info->port : port;
}

MemoryBudget& HttpServer::answers()
{
    return *d->answers;
}

bool MemoryBudget::take(qint64 bytes)
{
    qint64 used = m_used.load();
    do {
        if (used + bytes > m_limit)
            return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

void HttpServer::quiesce()
{
    if (d->daemon)
        MHD_quiesce_daemon(d->daemon);
}

void HttpServer::stop()
{
    if (!d->daemon)
        return;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->watchdog.join();
    MHD_stop_daemon(d->daemon);
    d->daemon = nullptr;
}

void HttpServer::log(const QByteArray& method, const QByteArray& target, int status,
                     double elapsedMs)
{
    const QByteArray when = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
    std::fprintf(stderr, "%s %s %s %d %.1fms\n", when.constData(), printable(method).constData(),
                 printable(target).constData(), status, elapsedMs);
    std::fflush(stderr);
}

HttpResponse HttpServer::jsonError(int status, const QString& detail)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = QJsonDocument(QJsonObject{{QStringLiteral("detail"), detail}})
                 .toJson(QJsonDocument::Compact);
    return r;
}
