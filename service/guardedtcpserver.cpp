#include "guardedtcpserver.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// How long a refused client may go on sending before the connection is cut.
const int kDrainMs = 10000;

// The state of one connection, a child of its socket.
class ConnectionWatch : public QObject {
public:
    ConnectionWatch(QTcpSocket* socket, qint64 limit, GuardedTcpServer* server)
        : QObject(socket), m_socket(socket), m_limit(limit), m_server(server)
    {
        connect(socket, &QIODevice::readyRead, this, &ConnectionWatch::beforeServerRead);
        connect(socket, &QIODevice::bytesWritten, this, &ConnectionWatch::answered);
    }

    void watchAfterServerRead()
    {
        connect(m_socket, &QIODevice::readyRead, this, &ConnectionWatch::afterServerRead);
    }

private:
    void beforeServerRead()
    {
        if (m_refused) {
            m_socket->readAll();
            return;
        }
        // Whatever the server left unread last time is not new.
        const qint64 fresh = m_socket->bytesAvailable() - m_leftover;
        if (fresh <= 0)
            return;
        if (m_pending == 0)
            m_timer.start();
        m_pending += fresh;
        if (m_requestLine.isEmpty()) {
            const QByteArray head = m_socket->peek(512);
            const int end = head.indexOf("\r\n");
            if (end >= 0 || head.size() == 512)
                m_requestLine = head.left(end >= 0 ? end : head.size());
        }
        if (m_pending > m_limit)
            refuse();
    }

    void afterServerRead() { m_leftover = m_refused ? 0 : m_socket->bytesAvailable(); }

    // The server wrote its answer; what arrives next is a new request.
    void answered()
    {
        if (m_refused) {
            if (m_socket->bytesToWrite() == 0)
                finishAnswer();
            return;
        }
        m_pending = 0;
        m_requestLine.clear();
    }

    void refuse()
    {
        m_refused = true;
        // The HTTP server reads no more from this connection; what it holds is dropped.
        disconnect(m_socket, &QIODevice::readyRead, nullptr, nullptr);
        connect(m_socket, &QIODevice::readyRead, this, &ConnectionWatch::beforeServerRead);
        if (m_socket->isTransactionStarted())
            m_socket->commitTransaction();
        m_socket->readAll();

        const QByteArray body = "{\"detail\":\"The request body is larger than 1 MiB.\"}";
        m_socket->write("HTTP/1.1 413 Payload Too Large\r\n"
                        "Content-Type: application/json\r\n"
                        "Connection: close\r\n"
                        "Content-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
        emit m_server->refused(m_requestLine, m_timer.elapsed());
        QTimer::singleShot(kDrainMs, this, [this] { m_socket->abort(); });
    }

    // Ends the sending side only: a client still uploading reads the answer instead of a reset.
    void finishAnswer()
    {
        if (m_finished)
            return;
        m_finished = true;
#ifdef Q_OS_UNIX
        if (m_socket->socketDescriptor() != -1) {
            ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
            return;
        }
#endif
        m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket;
    qint64 m_limit;
    GuardedTcpServer* m_server;
    qint64 m_pending = 0;
    qint64 m_leftover = 0;
    QByteArray m_requestLine;
    QElapsedTimer m_timer;
    bool m_refused = false;
    bool m_finished = false;
};

} // namespace

GuardedTcpServer::GuardedTcpServer(qint64 limit, QObject* parent)
    : QTcpServer(parent), m_limit(limit)
{}

void GuardedTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    // The HTTP server writes head and body separately; without this the body of every
    // keep-alive answer waits for a delayed acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Connected before the HTTP server connects its own reader, so it runs first.
    auto* watch = new ConnectionWatch(socket, m_limit, this);
    addPendingConnection(socket);
    if (hasPendingConnections())
        m_unwatched.append(watch);
    else
        watch->watchAfterServerRead(); // the HTTP server took it at once
}

void GuardedTcpServer::watchAfterHttpServer()
{
    // Connected after the HTTP server's own handler of this signal, which connects its reader.
    connect(this, &QTcpServer::newConnection, this, [this] {
        for (const QPointer<QObject>& watch : std::as_const(m_unwatched)) {
            if (watch)
                static_cast<ConnectionWatch*>(watch.data())->watchAfterServerRead();
        }
        m_unwatched.clear();
    });
}
