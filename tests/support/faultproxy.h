#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A TCP proxy on 127.0.0.1 in front of a real service, reading HTTP/1.1 requests and answers
// on each connection, that breaks chosen requests the ways a network does. Every request not
// named by a fault passes as it came. Lives on the test's thread: the client's local event
// loops run it.
class FaultProxy : public QObject {
    Q_OBJECT

public:
    enum class Fault {
        Pass,
        // The request is forwarded and answered there; the client's connection is then closed
        // without the answer (the service did the work, the client never hears of it).
        DropAfterForward,
        // The answer is held stallMs before it goes on (past the client's time-out, if set).
        Stall,
        // The client's connection is reset (RST) as the request arrives; nothing is forwarded.
        Reset,
        // The proxy answers 503 itself; nothing is forwarded.
        Answer503,
        // The request is forwarded; only the answer's head and half its body come back, then
        // the connection closes.
        Truncate,
    };

    // Applies fault to the occurrence-th request (from 1, counted over every connection) whose
    // method is method and whose target starts with pathPrefix; an empty method or prefix
    // matches any. occurrence 0 applies it to every such request.
    struct Rule {
        Fault fault = Fault::Pass;
        QByteArray method;
        QString pathPrefix;
        int occurrence = 1;
        int stallMs = 0;
    };

    // What the proxy saw: one line per request, and the fault it met.
    struct Seen {
        QByteArray method;
        QByteArray target;
        Fault fault = Fault::Pass;
    };

    explicit FaultProxy(quint16 servicePort, QObject* parent = nullptr);
    ~FaultProxy() override;

    bool listen();
    quint16 port() const;
    QString origin() const;

    void addRule(const Rule& rule);
    // Every request passes from now on; connections open stay open.
    void heal();
    // How many requests met a fault other than Pass.
    int faultsApplied() const;
    const QList<Seen>& seen() const { return log; }

    static const char* faultName(Fault fault);

private:
    struct Link;
    void onConnection();
    void onClientData(Link* link);
    void onUpstreamData(Link* link);
    void startRequest(Link* link);
    void finishAnswer(Link* link, const QByteArray& answer);
    void closeLink(Link* link);
    Fault faultFor(const QByteArray& method, const QByteArray& target);

    quint16 servicePort;
    QTcpServer server;
    QList<Rule> rules;
    QList<int> matches; // per rule, the requests it matched so far
    QList<Seen> log;
    QList<Link*> links;
};
