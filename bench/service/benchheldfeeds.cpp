/*
 * Measures how a notes service behaves while many long-polling change feeds are held open at once.
 * It seeds accounts and session tokens directly into a SQLite database, starts the service on a
 * loopback port and opens the requested number of feeds over raw sockets. It then measures
 * resident memory, how quickly a note write wakes the feeds of its account, and the latency of
 * unrelated requests before and during the hold. Last, it floods one account with held-feed
 * requests to see how many the service keeps. Every socket goes through a Connection, whose buffer
 * gathers bytes until takeAnswer can cut out one whole HTTP reply.
 */
#include "benchheldfeeds.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// With two feeds per session, each account carries ten feeds, and the account count is derived
// from that product.
const int kSessionsPerAccount = 5;
const int kFeedsPerSession = 2; // the most a session may hold
const QString kPassword = QStringLiteral("bench-password");

// One connection spoken to in plain HTTP/1.1, kept alive.
struct Connection {
    // -1 means no socket; every caller closes it by hand, since nothing closes it on destruction.
    int fd = -1;
    // Bytes received but not yet consumed as a complete answer; leftovers stay for the next
    // takeAnswer.
    QByteArray buffer;
    qint64 answeredNs = 0;
};

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails after the socket was created, the descriptor is closed so no file is
    // leaked.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small request at once, rather than holding it back to merge with
    // later bytes, which would inflate latencies.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Builds a complete HTTP/1.1 request text; an empty token sends no Authorization header, as for
// sign-in.
QByteArray request(const QByteArray& method, const QByteArray& target, const QString& token,
                   const QByteArray& body = {})
{
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        text += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    if (!body.isEmpty())
        text += "Content-Type: application/json\r\n";
    // A POST always declares its length, as 0 for an empty body, so the service does not wait for
    // a body that never comes.
    if (!body.isEmpty() || method == "POST")
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Succeeds only when a single send accepts every byte; MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE.
bool sendAll(const Connection& c, const QByteArray& bytes)
{
    return ::send(c.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
           ssize_t(bytes.size());
}

// Takes one whole answer out of the buffer, if it holds one.
bool takeAnswer(Connection& c, int* status, QByteArray* body)
{
    // Without the blank line that ends the headers, no answer can be taken yet.
    const qsizetype end = c.buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // Searched only within the headers (up to end + 2 keeps the last header's line ending), and
    // the leading \r\n prevents matching inside another header's value.
    static const QRegularExpression kLength(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = kLength.match(QString::fromLatin1(c.buffer.left(end + 2)));
    // An answer without Content-Length is taken as having an empty body.
    const qsizetype length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
    // Waits until the whole body has arrived. The status is the three digits after "HTTP/1.1 ", at
    // offsets 9 to 11.
    if (c.buffer.size() < end + 4 + length)
        return false;
    *status = c.buffer.mid(9, 3).toInt();
    *body = c.buffer.mid(end + 4, length);
    // Only this answer's bytes are removed, so a following pipelined answer stays buffered.
    c.buffer.remove(0, end + 4 + length);
    return true;
}

// Reads what has arrived without waiting; false when the connection ended.
bool drain(Connection& c)
{
    // Reads in 8 KB chunks until the socket would block.
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            c.buffer.append(chunk, n);
            continue;
        }
        // recv returning 0 means the peer closed; that, or any error other than would-block,
        // reports the connection as ended.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool readAnswer(Connection& c, int timeoutMs, int* status, QByteArray* body)
{
    QElapsedTimer timer;
    timer.start();
    // Tries the buffer first, so an answer that already arrived is returned without polling.
    while (!takeAnswer(c, status, body)) {
        pollfd p{c.fd, POLLIN, 0};
        const qint64 left = timeoutMs - timer.elapsed();
        // Fails when the time left runs out, when poll times out or errors, or when the peer
        // closed before a full answer arrived.
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0 || !drain(c))
            return false;
    }
    return true;
}

// One request on a kept-alive connection, with its time in milliseconds.
bool exchange(Connection& c, const QByteArray& text, int* status, QByteArray* body, double* ms)
{
    QElapsedTimer timer;
    timer.start();
    // Ten seconds for the reply; the time is written to *ms even when the exchange fails.
    const bool ok = sendAll(c, text) && readAnswer(c, 10000, status, body);
    *ms = double(timer.nsecsElapsed()) / 1e6;
    return ok;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Takes index floor(p·n), capped at n-1. With 40 values, p = 0.95 gives index 38 and p = 1.0
    // gives 39, the maximum. Sorting a copy leaves the caller's samples untouched.
    return values.at(std::min(values.size() - 1, size_t(p * double(values.size()))));
}

// Reads VmRSS, which is given in kB, and divides by 1024 for MB; returns -1 when the file or the
// line is missing.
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

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages; "?" when they
    // cannot be read.
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').mid(0, 3).join(' ') : "?";
}

QByteArray feedTarget(const QByteArray& cursor, int wait)
{
    // The cursor is percent-encoded for the query string; wait is the seconds the service may hold
    // the request.
    return "/api/notes/changes?since=" + QUrl::toPercentEncoding(QString::fromLatin1(cursor)) +
           "&wait=" + QByteArray::number(wait);
}

// Accounts and sessions written straight into the database, as add-user and sign-ins would:
// hashing a thousand passwords would take minutes.
bool addAccounts(const QString& db, int accounts, QList<QStringList>* sessions,
                 const QString& prefix = QStringLiteral("feed"),
                 int sessionsEach = kSessionsPerAccount)
{
    {
        // Uses a named connection inside its own scope, so every handle is gone before
        // removeDatabase is called below.
        QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        sql.setDatabaseName(db);
        if (!sql.open())
            return false;
        QSqlQuery q(sql);
        sql.transaction();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int a = 0; a < accounts; ++a) {
            const QString email = QStringLiteral("%1%2@bench.test").arg(prefix).arg(a);
            // Each new user copies password_hash from user id 1, the account created by add-user,
            // so every account shares kPassword. The email also fills email_key.
            q.prepare(QStringLiteral("INSERT INTO users (email, email_key, name, plan_label, "
                                     "tesselo, password_hash, created_at) SELECT ?, ?, 'Feed', "
                                     "'Free', 0, password_hash, ? FROM users WHERE id = 1"));
            q.addBindValue(email);
            q.addBindValue(email);
            q.addBindValue(now);
            if (!q.exec()) {
                std::fprintf(stderr, "held feeds: %s\n", qPrintable(q.lastError().text()));
                return false;
            }
            // The row id of the user just inserted becomes the owner of its tokens.
            const qint64 id = q.lastInsertId().toLongLong();
            QStringList tokens;
            for (int s = 0; s < sessionsEach; ++s) {
                // Tokens look like prefix-account-session-random, e.g. feed3-4-… for account 3,
                // session 4; the random part keeps them unique.
                const QString token = QStringLiteral("%1-%2-%3-%4")
                                          .arg(prefix)
                                          .arg(a)
                                          .arg(s)
                                          .arg(QRandomGenerator::global()->generate64());
                q.prepare(QStringLiteral("INSERT INTO tokens (digest, user_id, created_at, "
                                         "last_used) VALUES (?, ?, ?, ?)"));
                // Only the SHA-256 digest of the token is stored, while the plain token is kept
                // for Authorization headers.
                q.addBindValue(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256));
                q.addBindValue(id);
                q.addBindValue(now);
                q.addBindValue(now);
                if (!q.exec())
                    return false;
                tokens.append(token);
            }
            sessions->append(tokens);
        }
        // Everything is committed in one transaction, which keeps a thousand accounts' inserts
        // fast.
        sql.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    return true;
}

// Latencies of GET /api/me and of a note created by an account that holds no feed.
void otherRequests(quint16 port, const QString& token, int count, std::vector<double>* me,
                   std::vector<double>* create)
{
    // A single kept-alive connection carries all of these requests, so they measure request
    // handling and not connection setup.
    Connection c{connectTo(port), {}, 0};
    int status = 0;
    QByteArray body;
    double ms = 0;
    for (int i = 0; i < count; ++i) {
        if (exchange(c, request("GET", "/api/me", token), &status, &body, &ms) && status == 200)
            me->push_back(ms);
        // Every fifth iteration also creates a note; with count 300 that gives 300 /api/me samples
        // and 60 create samples. Only 200 and 201 answers are recorded.
        if (i % 5 == 0 &&
            exchange(c, request("POST", "/api/notes", token, "{\"title\":\"beside\"}"), &status,
                     &body, &ms) &&
            status == 201)
            create->push_back(ms);
    }
    ::close(c.fd);
}

// What one account's flood of held-feed requests got, and how requests beside it answered.
struct Flood {
    int held = 0;
    int refused429 = 0;
    int refused503 = 0;
    int closed = 0;
    int other = 0;
};

// attempts requests for held feeds from the sessions of one account, 500 connections at a
// time: each is answered at once (refused), closed, or held; those held stay open.
Flood floodFeeds(quint16 port, const QStringList& sessions, const QByteArray& cursor,
                 int attempts, std::vector<Connection>* held)
{
    Flood flood;
    // 10,000 attempts therefore go out as 20 batches. Held connections from earlier batches stay
    // open while later ones arrive.
    const int batchSize = 500;
    for (int sent = 0; sent < attempts; sent += batchSize) {
        std::vector<Connection> batch;
        for (int k = 0; k < batchSize && sent + k < attempts; ++k) {
            Connection c{connectTo(port), {}, 0};
            // Sessions are used in rotation; with 50 sessions and 10,000 attempts, each session
            // asks 200 times.
            const QString& token = sessions.at((sent + k) % sessions.size());
            // A connection that cannot be opened or sent on counts as closed.
            if (c.fd < 0 || !sendAll(c, request("GET", feedTarget(cursor, 60), token))) {
                if (c.fd >= 0)
                    ::close(c.fd);
                ++flood.closed;
                continue;
            }
            batch.push_back(c);
        }
        // A refusal comes at once; what has no answer after a second is held.
        std::vector<bool> settled(batch.size(), false);
        QElapsedTimer timer;
        timer.start();
        // For one second, unsettled sockets are polled in 100 ms steps; a socket with a full
        // answer or a closed peer is settled and closed.
        while (timer.elapsed() < 1000) {
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            for (size_t i = 0; i < batch.size(); ++i) {
                if (!settled[i]) {
                    fds.push_back({batch[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            }
            // When nothing is readable, the loop just tries again until the second is over.
            if (fds.empty() || ::poll(fds.data(), nfds_t(fds.size()), 100) <= 0)
                continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                if (!fds[k].revents)
                    continue;
                Connection& c = batch[which[k]];
                // Drain before takeAnswer, so an answer that came just before the peer closed is
                // still counted as an answer, not as closed.
                const bool open = drain(c);
                int status = 0;
                QByteArray body;
                if (takeAnswer(c, &status, &body)) {
                    flood.refused429 += status == 429;
                    flood.refused503 += status == 503;
                    flood.other += status != 429 && status != 503;
                } else if (!open) {
                    ++flood.closed;
                } else {
                    // Readable but with only part of an answer, the connection stays unsettled; if
                    // the second ends like this, it counts as held.
                    continue;
                }
                settled[which[k]] = true;
                ::close(c.fd);
            }
        }
        // Whatever is still unsettled after the second is handed to the caller and left open.
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!settled[i])
                held->push_back(batch[i]);
        }
    }
    // This counts the whole vector, so the caller must pass it empty for the count to be this
    // flood's alone.
    flood.held = int(held->size());
    return flood;
}

} // namespace

bool runHeldFeedsBench(const QString& service, int feeds)
{
    // Raises the soft open-file limit to the hard limit. The check needs room for the feeds plus
    // 1600 more descriptors, covering a 500-socket flood batch and other connections.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && rlim_t(feeds) + 1600 > files.rlim_max) {
        std::fprintf(stderr, "held feeds: this machine allows %llu open files, too few\n",
                     static_cast<unsigned long long>(files.rlim_max));
        return false;
    }
    // Rounds up to whole accounts of ten feeds: 10,000 feeds need 1,000 accounts and 10,005 would
    // need 1,001.
    const int accounts = (feeds + kSessionsPerAccount * kFeedsPerSession - 1) /
                         (kSessionsPerAccount * kFeedsPerSession);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("feeds.db"));
    QProcess add;
    // add-user creates the first user, whose password hash addAccounts copies; the password is
    // given on standard input.
    add.start(service, {QStringLiteral("add-user"), QStringLiteral("--db"), db,
                        QStringLiteral("--email"), QStringLiteral("beside@bench.test"),
                        QStringLiteral("--name"), QStringLiteral("Beside")});
    add.write(kPassword.toUtf8());
    add.closeWriteChannel();
    QList<QStringList> sessions;
    QList<QStringList> greedy;
    // The greedy account's 50 sessions spread its flood over many tokens, so no single token's
    // share decides the result.
    const int greedySessions = 50;
    if (!add.waitForFinished(60000) || add.exitCode() != 0 ||
        !addAccounts(db, accounts, &sessions) ||
        !addAccounts(db, 1, &greedy, QStringLiteral("greedy"), greedySessions))
        return false;

    QProcess server;
    server.setStandardErrorFile(QProcess::nullDevice());
    // Port 0 lets the system choose a free port. max-connections leaves 1000 above the feeds for
    // the other requests and the flood.
    server.start(service, {QStringLiteral("serve"), QStringLiteral("--db"), db,
                           QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("--max-connections"), QString::number(feeds + 1000)});
    quint16 port = 0;
    static const QRegularExpression kListening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    // Reads the service's output line by line until the listening line gives the port, with up to
    // 30 s for each line.
    while (port == 0 && server.waitForReadyRead(30000)) {
        const QRegularExpressionMatch m = kListening.match(QString::fromUtf8(server.readLine()));
        if (m.hasMatch())
            port = quint16(m.captured(1).toUInt());
    }
    if (port == 0)
        return false;

    // The account beside the feeds signs in once; each account's cursor is read once.
    Connection setup{connectTo(port), {}, 0};
    int status = 0;
    QByteArray body;
    double ms = 0;
    // Signs in the beside account over HTTP; its token is then used for every request beside the
    // feeds.
    exchange(setup,
             request("POST", "/api/auth/native-login", {},
                     "{\"email\":\"beside@bench.test\",\"password\":\"" + kPassword.toUtf8() + "\"}"),
             &status, &body, &ms);
    const QString besideToken =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("token")).toString();
    QList<QByteArray> cursors;
    // A feed request without since returns the account's current cursor; the first session is used
    // for each account.
    for (const QStringList& tokens : std::as_const(sessions)) {
        exchange(setup, request("GET", "/api/notes/changes", tokens.first()), &status, &body, &ms);
        cursors.append(
            QJsonDocument::fromJson(body).object().value(QStringLiteral("cursor")).toString().toLatin1());
    }
    ::close(setup.fd);
    // Stops when sign-in or any cursor read failed, since an empty cursor would make feeds answer
    // at once.
    if (besideToken.isEmpty() || cursors.contains(QByteArray()))
        return false;

    std::vector<double> meBefore, createBefore, meDuring, createDuring;
    // Baseline latencies, taken before any feed is held.
    otherRequests(port, besideToken, 300, &meBefore, &createBefore);
    // A short pause lets the service settle before memory is read.
    QThread::msleep(500);
    const qint64 rssBefore = residentMb(server.processId());

    // feeds held, a few hundred connections at a time as clients come. Connections that
    // arrive faster than the service takes them count among those without a token and may be
    // closed: those clients come again, as real ones would.
    std::vector<Connection> held(static_cast<size_t>(feeds));
    // Opens feed i again after closing whatever connection slot i held before. i = 37 maps to
    // account 3 and session (37/2)%5 = 3, so each session carries two consecutive feeds.
    const auto open = [&](int i) {
        const int a = i / (kSessionsPerAccount * kFeedsPerSession);
        const int s = (i / kFeedsPerSession) % kSessionsPerAccount;
        Connection& c = held[size_t(i)];
        if (c.fd >= 0)
            ::close(c.fd);
        c = {connectTo(port), {}, 0};
        return c.fd >= 0 &&
               sendAll(c, request("GET", feedTarget(cursors.at(a), 60), sessions.at(a).at(s)));
    };
    QElapsedTimer opening;
    opening.start();
    for (int i = 0; i < feeds; ++i) {
        if (!open(i)) {
            std::fprintf(stderr, "held feeds: connection %d failed\n", i);
            return false;
        }
        // Pauses 50 ms after every 250 connections, so they arrive in waves rather than all at
        // once.
        if (i % 250 == 249)
            QThread::msleep(50);
    }
    int reopened = 0;
    // Up to 30 one-second rounds; each reopens feeds whose connection ended without any answer,
    // and stops after a round with none.
    for (int round = 0; round < 30; ++round) {
        QThread::msleep(1000);
        int closed = 0;
        for (int i = 0; i < feeds; ++i) {
            // A connection that has answer bytes is not reopened, even if closed, so answeredEarly
            // below still sees it.
            if (!drain(held[size_t(i)]) && held[size_t(i)].buffer.isEmpty()) {
                ++closed;
                if (!open(i))
                    return false;
                if (closed % 250 == 0)
                    QThread::msleep(100);
            }
        }
        reopened += closed;
        if (closed == 0)
            break;
    }
    // The opening time includes the reopening rounds.
    const double openSeconds = double(opening.elapsed()) / 1000;
    int answeredEarly = 0;
    // Any bytes on a held feed mean it was answered before any change was made.
    for (Connection& c : held) {
        drain(c);
        answeredEarly += !c.buffer.isEmpty();
    }
    const qint64 rssHeld = residentMb(server.processId());

    // A change of an account with held feeds, through a connection of its own: the time from
    // sending it until each of the account's feeds has its answer. Each is held again after.
    // All within the minute the feeds wait, so that the changes meet them held.
    QElapsedTimer sampling;
    sampling.start();
    std::vector<double> wake;
    const int perAccount = kSessionsPerAccount * kFeedsPerSession;
    int missed = 0;
    for (int sample = 0; sample < 40; ++sample) {
        // bounded(accounts - 1) picks among accounts 0 to accounts - 2; the last account, which
        // has fewer than ten feeds when feeds is not a multiple of ten, is never picked.
        const int a = int(QRandomGenerator::global()->bounded(accounts - 1));
        Connection writer{connectTo(port), {}, 0};
        QElapsedTimer timer;
        timer.start();
        // The write uses a connection of its own and the account's first session; the clock starts
        // before it is sent.
        if (!sendAll(writer, request("POST", "/api/notes", sessions.at(a).first(),
                                     "{\"title\":\"change\"}")))
            return false;
        int waiting = perAccount;
        std::vector<bool> done(size_t(perAccount), false);
        // Waits up to 5 s, polling the account's ten feed sockets in 100 ms steps until each has
        // its answer.
        while (waiting > 0 && timer.elapsed() < 5000) {
            std::vector<pollfd> fds;
            for (int k = 0; k < perAccount; ++k)
                fds.push_back({held[size_t(a * perAccount + k)].fd, POLLIN, 0});
            ::poll(fds.data(), nfds_t(fds.size()), 100);
            for (int k = 0; k < perAccount; ++k) {
                Connection& c = held[size_t(a * perAccount + k)];
                // Feeds already answered in this sample are skipped, even if they become readable
                // again.
                if (done[size_t(k)] || !(fds[size_t(k)].revents & POLLIN))
                    continue;
                drain(c);
                // Each answer's time since the write was sent is one wake sample.
                if (takeAnswer(c, &status, &body)) {
                    wake.push_back(double(timer.nsecsElapsed()) / 1e6);
                    done[size_t(k)] = true;
                    --waiting;
                    // The answer's cursor is where the next held request starts, so the feed waits
                    // for later changes and not this one again.
                    const QByteArray next = QJsonDocument::fromJson(body)
                                                .object()
                                                .value(QStringLiteral("cursor"))
                                                .toString()
                                                .toLatin1();
                    // Re-requests with the same session that opened this feed: k / 2 matches the
                    // mapping in open.
                    sendAll(c, request("GET", feedTarget(next, 60),
                                       sessions.at(a).at(k / kFeedsPerSession)));
                }
            }
        }
        // Counts feeds still unanswered after 5 s; the benchmark fails unless this stays 0.
        missed += waiting;
        if (waiting > 0)
            std::fprintf(stderr, "held feeds: change %d at %.1f s: %d of %d feeds not answered\n",
                         sample, double(sampling.elapsed()) / 1000, waiting, perAccount);
        // The writer's own reply is read before closing, so the write is complete before the next
        // sample.
        readAnswer(writer, 5000, &status, &body);
        ::close(writer.fd);
        QThread::msleep(20);
    }

    // Beside the feeds, some of them now answered and held again.
    otherRequests(port, besideToken, 300, &meDuring, &createDuring);

    // One account asks for 10,000 more over its 50 sessions; then it and another sign in
    // and write beside what it holds.
    Connection probe{connectTo(port), {}, 0};
    // Reads the greedy account's current cursor, so its flooded feeds have nothing to answer at
    // once.
    exchange(probe, request("GET", "/api/notes/changes", greedy.first().first()), &status, &body,
             &ms);
    const QByteArray greedyCursor =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("cursor")).toString().toLatin1();
    ::close(probe.fd);
    std::vector<Connection> greedyHeld;
    // Its connections stay in greedyHeld, still open while the sign-ins and writes below are
    // measured.
    const Flood flood = floodFeeds(port, greedy.first(), greedyCursor, 10000, &greedyHeld);
    // Each on a connection of its own: an idle one is closed while the flood goes on.
    const auto once = [&](const QByteArray& text, int* answered, double* took) {
        // Writes the reply body into the shared body, which the greedy sign-in below reads its
        // token from; a failed exchange records status 0.
        Connection c{connectTo(port), {}, 0};
        if (!exchange(c, text, answered, &body, took))
            *answered = 0;
        ::close(c.fd);
    };
    // Ends of the sign-in JSON, appended after each email.
    const QByteArray signInBody = "\",\"password\":\"" + kPassword.toUtf8() + "\"}";
    int greedySignIn = 0, besideSignIn = 0, greedyCreate = 0, besideCreate = 0;
    double greedySignInMs = 0, besideSignInMs = 0, greedyCreateMs = 0, besideCreateMs = 0;
    // Greedy sign-in first, then a note create with the token it returned.
    once(request("POST", "/api/auth/native-login", {},
                 "{\"email\":\"greedy0@bench.test" + signInBody),
         &greedySignIn, &greedySignInMs);
    const QString greedyToken =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("token")).toString();
    // An empty greedyToken, after a failed sign-in, sends no Authorization header.
    once(request("POST", "/api/notes", greedyToken, "{\"title\":\"beside\"}"), &greedyCreate,
         &greedyCreateMs);
    once(request("POST", "/api/auth/native-login", {},
                 "{\"email\":\"beside@bench.test" + signInBody),
         &besideSignIn, &besideSignInMs);
    // The beside account writes with the token from its first sign-in, not the one just returned.
    once(request("POST", "/api/notes", besideToken, "{\"title\":\"beside\"}"), &besideCreate,
         &besideCreateMs);
    // Greedy feeds are released only after all four measurements.
    for (const Connection& c : greedyHeld)
        ::close(c.fd);

    std::printf("held feeds: %d held on one process (SQLite), %d accounts with %d sessions "
                "each holding %d; opened in %.1f s (%d connections closed while many arrived at "
                "once, opened again); %d answered before any change (limit 0)\n",
                feeds, accounts, kSessionsPerAccount, kFeedsPerSession, openSeconds, reopened,
                answeredEarly);
    // Memory per feed is the growth in MB turned into KB and divided by feeds; max(1, feeds)
    // avoids dividing by zero.
    std::printf("  resident memory: %lld MB before, %lld MB with them held (%.1f KB a feed)\n",
                rssBefore, rssHeld,
                double(rssHeld - rssBefore) * 1024 / std::max(1, feeds));
    // Median, p95 and maximum of the wake samples, all measured from the sending of the write.
    std::printf("  a change to its held feeds (%d changes, %d feeds each, from the write's "
                "sending): median %.1f ms, p95 %.1f ms (limit 50 ms), max %.1f ms; %d not "
                "answered within 5 s (limit 0)\n",
                40, perAccount, percentile(wake, 0.5), percentile(wake, 0.95),
                percentile(wake, 1.0), missed);
    std::printf("  other requests, without feeds / beside them: GET /api/me p50 %.2f / %.2f ms, "
                "p99 %.2f / %.2f ms; note create p50 %.2f / %.2f ms, p99 %.2f / %.2f ms "
                "(goal: p99 unchanged within noise)\n",
                percentile(meBefore, 0.5), percentile(meDuring, 0.5), percentile(meBefore, 0.99),
                percentile(meDuring, 0.99), percentile(createBefore, 0.5),
                percentile(createDuring, 0.5), percentile(createBefore, 0.99),
                percentile(createDuring, 0.99));
    std::printf("  one account asking 10,000 held feeds over %d sessions, 500 at a time: %d held "
                "(limit %d), %d refused 429, %d refused 503, %d closed, %d other; beside them a "
                "sign-in of that account %d in %.0f ms and its note create %d in %.1f ms, another "
                "account's sign-in %d in %.0f ms and note create %d in %.1f ms\n",
                greedySessions, flood.held, 32, flood.refused429, flood.refused503, flood.closed,
                flood.other, greedySignIn, greedySignInMs, greedyCreate, greedyCreateMs,
                besideSignIn, besideSignInMs, besideCreate, besideCreateMs);
    std::printf("  load average of the shared machine: %s\n", loadAverage().constData());

    QElapsedTimer stopping;
    stopping.start();
    // terminate sends SIGTERM; the wait gives the service up to 30 s to end while the feeds are
    // held.
    server.terminate();
    server.waitForFinished(30000);
    std::printf("  SIGTERM with them held: the process ended in %.2f s\n",
                double(stopping.elapsed()) / 1000);
    // Feed sockets are closed only after the service has stopped, so they are still held when
    // SIGTERM arrives.
    for (const Connection& c : held)
        ::close(c.fd);
    // True only if every feed woke, none answered early, the flood held at most 32, and all four
    // requests beside it succeeded.
    return missed == 0 && answeredEarly == 0 && flood.held <= 32 && greedySignIn == 200 &&
           greedyCreate == 201 && besideSignIn == 200 && besideCreate == 201;
}
