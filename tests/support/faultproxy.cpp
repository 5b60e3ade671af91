/*
 * Sits between a client and a service on loopback, splits each connection's bytes into whole
 * HTTP/1.1 messages, and applies a fault chosen by rules to each request. onConnection makes a
 * Link per client socket, and onClientData buffers bytes for it. startRequest takes one complete
 * request, picks and logs its fault, then either acts alone (reset, 503) or forwards over an
 * upstream socket opened once per link. Answers come back through onUpstreamData, or through the
 * upstream's close, into finishAnswer, which drops, truncates, holds or passes them and then
 * starts the next buffered request. busy keeps one request per link at the service, so answers
 * pair with requests in order.
 */
#include "support/faultproxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>

namespace {

// Where the head of a message ends, or -1 while it has not all arrived.
qsizetype headEnd(const QByteArray& buffer)
{
    // For "GET / HTTP/1.1\r\n\r\n" the blank line starts at 14, so this returns 18: the head
    // includes its final CRLF pair.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    return end < 0 ? -1 : end + 4;
}

QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    // Splitting on '\n' leaves each line's '\r', which trimmed() removes; index 0 is the request
    // or status line and is skipped.
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line with no colon, or one that starts with a colon, is ignored; the first matching
        // header wins and an absent one gives an empty array.
        if (colon > 0 && lines[i].left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return lines[i].mid(colon + 1).trimmed();
    }
    return {};
}

// The length of a chunked body at from in buffer, or -1 while it has not all arrived.
qsizetype chunkedLength(const QByteArray& buffer, qsizetype from)
{
    // Each chunk is a hex size line (extensions after ';' dropped), CRLF, data, CRLF. For
    // "5\r\nhello\r\n0\r\n\r\n" from 0: size 5 moves at to 3, needs 10 bytes, then at is 10; the
    // size-0 line moves at to 13, the next CRLF is at 13, so the result is 15.
    qsizetype at = from;
    for (;;) {
        const qsizetype lineEnd = buffer.indexOf("\r\n", at);
        if (lineEnd < 0)
            return -1;
        bool ok = false;
        const qsizetype size =
            buffer.mid(at, lineEnd - at).split(';').first().trimmed().toLongLong(&ok, 16);
        // A size line that does not parse as hex counts as not yet arrived, so that request is
        // never taken.
        if (!ok)
            return -1;
        at = lineEnd + 2;
        if (size == 0) {
            // Trailers, if any, end with an empty line.
            const qsizetype end = buffer.indexOf("\r\n", at);
            if (end < 0)
                return -1;
            // An empty line straight after the last chunk means there are no trailers.
            if (end == at)
                return end + 2 - from;
            const qsizetype trailersEnd = buffer.indexOf("\r\n\r\n", at);
            return trailersEnd < 0 ? -1 : trailersEnd + 4 - from;
        }
        // The chunk's data and its closing CRLF must both be buffered before moving on.
        if (buffer.size() < at + size + 2)
            return -1;
        at += size + 2;
    }
}

// The length of the first whole message in buffer, or -1 while it has not all arrived; an
// answer without a length and not chunked runs until the connection closes.
qsizetype messageLength(const QByteArray& buffer, bool answer, qsizetype* bodyStart)
{
    const qsizetype head = headEnd(buffer);
    if (head < 0)
        return -1;
    *bodyStart = head;
    const QByteArray headText = buffer.left(head);
    if (answer) {
        // The status code is bytes 9–11 of a status line such as "HTTP/1.1 200 OK"; 1xx, 204 and
        // 304 answers end at the head whatever their headers say.
        const int status = headText.mid(9, 3).toInt();
        if ((status >= 100 && status < 200) || status == 204 || status == 304)
            return head;
    }
    // Chunked encoding is checked before Content-Length, so it wins when both are sent.
    if (headerValue(headText, "Transfer-Encoding").toLower().contains("chunked")) {
        const qsizetype body = chunkedLength(buffer, head);
        return body < 0 ? -1 : head + body;
    }
    const QByteArray length = headerValue(headText, "Content-Length");
    // Without Content-Length a request has no body, while an answer is left open until the service
    // closes, which the upstream's disconnected handler turns into the end of the answer.
    if (length.isEmpty())
        return answer ? -1 : head;
    const qsizetype total = head + length.toLongLong();
    return buffer.size() >= total ? total : -1;
}

} // namespace

// One client connection and the upstream opened for it, each with its bytes not yet taken as whole
// messages; fault and stallMs belong to the request in flight.
struct FaultProxy::Link {
    int id = 0;
    QTcpSocket* client = nullptr;
    QTcpSocket* upstream = nullptr;
    QByteArray fromClient;
    QByteArray fromUpstream;
    bool busy = false; // a request is at the service
    Fault fault = Fault::Pass;
    int stallMs = 0;
};

FaultProxy::FaultProxy(quint16 servicePort, QObject* parent)
    : QObject(parent), servicePort(servicePort)
{
    connect(&server, &QTcpServer::newConnection, this, &FaultProxy::onConnection);
}

FaultProxy::~FaultProxy()
{
    // closeLink removes the link from links, so this loop drains the list.
    while (!links.isEmpty())
        closeLink(links.first());
}

bool FaultProxy::listen()
{
    // Port 0 lets the system pick a free port; port() and origin() report it once this succeeds.
    return server.listen(QHostAddress::LocalHost, 0);
}

quint16 FaultProxy::port() const
{
    return server.serverPort();
}

QString FaultProxy::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FaultProxy::addRule(const Rule& rule)
{
    rules.append(rule);
    // matches stays parallel to rules: one counter per rule, starting at 0.
    matches.append(0);
}

void FaultProxy::heal()
{
    // Clearing matches too makes rules added afterwards count occurrences from zero again.
    rules.clear();
    matches.clear();
}

int FaultProxy::faultsApplied() const
{
    // Counted over the log, so requests faulted before heal() still count.
    return int(std::count_if(log.cbegin(), log.cend(),
                             [](const Seen& s) { return s.fault != Fault::Pass; }));
}

const char* FaultProxy::faultName(Fault fault)
{
    switch (fault) {
    case Fault::Pass:
        return "pass";
    case Fault::DropAfterForward:
        return "drop after forward";
    case Fault::Stall:
        return "stall";
    case Fault::Reset:
        return "reset";
    case Fault::Answer503:
        return "503";
    case Fault::Truncate:
        return "truncate";
    }
    return "?";
}

// Rules are tried in the order added. Every rule whose method and prefix match counts the request,
// even when its occurrence is not reached, and the first rule whose occurrence fits decides. A
// rule with occurrence 2 passes the first matching request, faults the second, and passes later
// ones.
FaultProxy::Fault FaultProxy::faultFor(const QByteArray& method, const QByteArray& target)
{
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!rule.method.isEmpty() && rule.method != method)
            continue;
        // The prefix is compared with the raw target as sent, query included.
        if (!rule.pathPrefix.isEmpty() && !QString::fromLatin1(target).startsWith(rule.pathPrefix))
            continue;
        const int seen = ++matches[i];
        if (rule.occurrence == 0 || rule.occurrence == seen)
            return rule.fault;
    }
    return Fault::Pass;
}

void FaultProxy::onConnection()
{
    // nextId is shared by every proxy in the process, so each link's id is unique; a held answer
    // finds its link again by that id.
    static int nextId = 0;
    while (QTcpSocket* client = server.nextPendingConnection()) {
        auto* link = new Link;
        link->id = ++nextId;
        link->client = client;
        links.append(link);
        connect(client, &QTcpSocket::readyRead, this, [this, link] { onClientData(link); });
        // The client going away tears down both sides of the link.
        connect(client, &QTcpSocket::disconnected, this, [this, link] { closeLink(link); });
    }
}

void FaultProxy::onClientData(Link* link)
{
    link->fromClient += link->client->readAll();
    // While a request is at the service, later bytes only queue; finishAnswer resumes parsing.
    if (!link->busy)
        startRequest(link);
}

void FaultProxy::startRequest(Link* link)
{
    qsizetype bodyStart = 0;
    // Only the first complete request is taken; bytes past it stay buffered for the next call.
    const qsizetype length = messageLength(link->fromClient, false, &bodyStart);
    if (length < 0)
        return;
    const QByteArray request = link->fromClient.left(length);
    link->fromClient.remove(0, length);
    // "POST /api/notes HTTP/1.1" splits into words; method and target are the first two, empty
    // when missing.
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QByteArray method = words.value(0);
    const QByteArray target = words.value(1);
    link->fault = faultFor(method, target);
    log.append({method, target, link->fault});
    // stallMs comes from the last rule carrying the chosen fault, which need not be the rule that
    // matched.
    for (const Rule& rule : std::as_const(rules))
        if (rule.fault == link->fault)
            link->stallMs = rule.stallMs;

    switch (link->fault) {
    case Fault::Reset: {
        // No lingering: close() then sends RST instead of FIN.
        const linger abortive{1, 0};
        ::setsockopt(int(link->client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                     sizeof abortive);
        // closeLink sees fault Reset and aborts the socket, so the linger setting turns the close
        // into an RST.
        closeLink(link);
        return;
    }
    case Fault::Answer503: {
        const QByteArray body = "{\"detail\":\"The service is unavailable.\"}";
        link->client->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Nothing went to the service and busy stays false, so the next queued request is parsed
        // at once.
        startRequest(link);
        return;
    }
    default:
        break;
    }
    link->busy = true;
    if (!link->upstream) {
        // The upstream is created on the first forwarded request and reused by later ones, giving
        // the service one connection per client connection.
        link->upstream = new QTcpSocket(this);
        connect(link->upstream, &QTcpSocket::readyRead, this,
                [this, link] { onUpstreamData(link); });
        connect(link->upstream, &QTcpSocket::disconnected, this, [this, link] {
            // The service closed: an answer running until the close ends here.
            if (link->busy && !link->fromUpstream.isEmpty()) {
                const QByteArray answer = link->fromUpstream;
                link->fromUpstream.clear();
                finishAnswer(link, answer);
            } else if (link->busy) {
                closeLink(link);
            } else {
                // The service closed an idle connection; the next forwarded request opens a new
                // one.
                link->upstream->deleteLater();
                link->upstream = nullptr;
            }
        });
        link->upstream->connectToHost(QHostAddress::LocalHost, servicePort);
    }
    // QTcpSocket buffers the write until the connection is made.
    link->upstream->write(request);
}

void FaultProxy::onUpstreamData(Link* link)
{
    link->fromUpstream += link->upstream->readAll();
    qsizetype bodyStart = 0;
    const qsizetype length = messageLength(link->fromUpstream, true, &bodyStart);
    // Answer bytes that arrive while no request is in flight stay buffered.
    if (length < 0 || !link->busy)
        return;
    const QByteArray answer = link->fromUpstream.left(length);
    link->fromUpstream.remove(0, length);
    finishAnswer(link, answer);
}

void FaultProxy::finishAnswer(Link* link, const QByteArray& answer)
{
    switch (link->fault) {
    case Fault::DropAfterForward:
        closeLink(link);
        return;
    case Fault::Truncate: {
        const qsizetype head = headEnd(answer);
        // Sends the head plus half the body, rounded down: a 200-byte head with a 101-byte body
        // sends 250 bytes; flush pushes them out before the graceful close.
        link->client->write(answer.left(head + (answer.size() - head) / 2));
        link->client->flush();
        closeLink(link);
        return;
    }
    case Fault::Stall: {
        const int id = link->id;
        // The link stays busy while held, so later requests queue behind it. The timer is tied to
        // the client socket, and the id lookup skips a link closed during the wait.
        QTimer::singleShot(link->stallMs, link->client, [this, id, answer] {
            const auto found = std::find_if(links.cbegin(), links.cend(),
                                            [id](const Link* l) { return l->id == id; });
            if (found == links.cend())
                return;
            Link* held = *found;
            held->client->write(answer);
            held->busy = false;
            startRequest(held);
        });
        return;
    }
    default:
        link->client->write(answer);
        link->busy = false;
        startRequest(link);
        return;
    }
}

void FaultProxy::closeLink(Link* link)
{
    // A link already closed is ignored, so both sockets' handlers and the destructor can call
    // this.
    if (!links.removeOne(link))
        return;
    for (QTcpSocket* socket : {link->client, link->upstream}) {
        if (!socket)
            continue;
        // Dropping this proxy's connections first keeps the sockets' disconnected handlers from
        // running during the close.
        socket->disconnect(this);
        // What was written goes out before the close (a truncated answer's part).
        if (socket->state() == QAbstractSocket::ConnectedState && link->fault != Fault::Reset)
            socket->disconnectFromHost();
        else
            socket->abort();
        socket->deleteLater();
    }
    delete link;
}
