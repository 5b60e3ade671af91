#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>

// The listening socket of the HTTP server. The HTTP server keeps a whole request in memory
// before a handler sees it, so this one watches every connection and refuses a request as soon
// as more than `limit` bytes of it have arrived: it answers 413 itself and drops the rest.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit GuardedTcpServer(qint64 limit, QObject* parent = nullptr);

    // Call right after binding the HTTP server, so that each connection is also seen after the
    // HTTP server has read from it.
    void watchAfterHttpServer();

signals:
    // A request was refused; requestLine is its first line as received (may be cut short).
    void refused(const QByteArray& requestLine, qint64 elapsedMs);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    qint64 m_limit;
    // Connections the HTTP server has not taken yet.
    QList<QPointer<QObject>> m_unwatched;
};
