// Held feeds under attack, against the real process on the store the run is for: a token or an
// account that asks for thousands of them holds its share only, held feeds leave sign-ins and
// note requests their room, and SIGTERM answers every held feed at once.

#include "servicefixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kPassword = QStringLiteral("pw-held-Qz8!");

// Many connections, each sending one request and reading one answer, without a Qt object each:
// plain sockets polled together.
class Crowd {
public:
    ~Crowd()
    {
        for (const Member& m : m_members)
            ::close(m.fd);
    }

    // Connects and sends; false when the connection could not be made.
    bool send(quint16 port, const QByteArray& request)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) !=
                ssize_t(request.size())) {
            ::close(fd);
            return false;
        }
        m_members.push_back({fd, {}, false});
        return true;
    }

    // Members whose connection ended without any answer.
    int cut() const
    {
        int n = 0;
        for (const Member& m : m_members)
            n += m.ended && m.data.isEmpty();
        return n;
    }
    // Reads for up to ms, or until every member has an answer's status line or was closed.
    void read(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            // The service's log is read by this process's event loop: a full pipe would stop
            // the service.
            QCoreApplication::processEvents();
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            for (size_t i = 0; i < m_members.size(); ++i) {
                if (!m_members[i].ended) {
                    fds.push_back({m_members[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                if (!fds[k].revents)
                    continue;
                Member& m = m_members[which[k]];
                char buffer[4096];
                const ssize_t n = ::recv(m.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0)
                    m.data.append(buffer, n);
                if (n == 0 || (n < 0 && errno != EAGAIN) || m.data.contains("\r\n\r\n"))
                    m.ended = true;
            }
        } while (timer.elapsed() < ms && waiting() > 0);
    }

    int waiting() const
    {
        int n = 0;
        for (const Member& m : m_members)
            n += !m.ended;
        return n;
    }
    // How many answers began with this status.
    int answered(int status) const
    {
        const QByteArray line = "HTTP/1.1 " + QByteArray::number(status) + ' ';
        int n = 0;
        for (const Member& m : m_members)
            n += m.data.startsWith(line);
        return n;
    }
    int size() const { return int(m_members.size()); }

private:
    struct Member {
        int fd;
        QByteArray data;
        bool ended;
    };
    std::vector<Member> m_members;
};

QByteArray feedRequest(const QString& token, const QString& cursor, int wait)
{
    return "GET /api/notes/changes?since=" + QUrl::toPercentEncoding(cursor) +
           "&wait=" + QByteArray::number(wait) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n";
}

} // namespace

class TestServiceHeldFeeds : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void floodHoldsItsShareOnly_data();
    void floodHoldsItsShareOnly();
    void heldFeedsLeaveRoomForOthers();
    void sigtermAnswersHeldFeedsAtOnce();

private:
    // count tokens of the account, written straight into the database as sign-ins would.
    QStringList makeTokens(const QString& email, int count);
    // count accounts named from prefix, with the password of likeEmail's and tokensEach tokens
    // each, written straight into the database: hashing their passwords would take minutes.
    QList<QStringList> makeAccounts(const QString& prefix, int count, int tokensEach,
                                    const QString& likeEmail);
    QString cursorOf(HttpClient& http, const QString& token);

    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<HttpClient> m_http;
    int m_accounts = 0;
};

void TestServiceHeldFeeds::initTestCase()
{
    // Thousands of connections from this process.
    rlimit files{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    files.rlim_cur = files.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 12000)
        QSKIP("this machine allows fewer than 12,000 open files");
    QVERIFY(m_dir.isValid());
    QString noServer;
    m_db = newDatabase(m_dir.path(), QStringLiteral("notes.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QVERIFY(!m_db.isEmpty());
}

void TestServiceHeldFeeds::init()
{
    // Room for every connection the attack makes, so that the feed's own share is what holds.
    m_service = std::make_unique<ServiceProcess>(
        m_db, QStringList{QStringLiteral("--max-connections"), QStringLiteral("12000")});
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());
}

void TestServiceHeldFeeds::cleanup()
{
    m_http.reset();
    m_service.reset();
}

QStringList TestServiceHeldFeeds::makeTokens(const QString& email, int count)
{
    QStringList tokens;
    const QString name = QStringLiteral("tokens");
    if (!openSqlConnection(m_db, name))
        return {};
    {
        QSqlDatabase db = QSqlDatabase::database(name);
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO tokens (digest, user_id, created_at, last_used) "
                                 "SELECT ?, id, ?, ? FROM users WHERE email_key = ?"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < count; ++i) {
            const QString token = QStringLiteral("held-%1-%2").arg(email).arg(i);
            q.addBindValue(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256));
            q.addBindValue(now);
            q.addBindValue(now);
            q.addBindValue(email);
            if (!q.exec()) {
                qWarning("cannot add a token: %s", qPrintable(q.lastError().text()));
                return {};
            }
            tokens.append(token);
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(name);
    return tokens;
}

QString TestServiceHeldFeeds::cursorOf(HttpClient& http, const QString& token)
{
    return http.request("GET", QStringLiteral("/api/notes/changes"), {}, token)
        .json.value(QStringLiteral("cursor"))
        .toString();
}

QList<QStringList> TestServiceHeldFeeds::makeAccounts(const QString& prefix, int count,
                                                      int tokensEach, const QString& likeEmail)
{
    const QString name = QStringLiteral("accounts");
    if (!openSqlConnection(m_db, name))
        return {};
    QStringList emails;
    {
        QSqlDatabase db = QSqlDatabase::database(name);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO users (email, email_key, name, plan_label, tesselo, "
                                 "password_hash, created_at) SELECT ?, ?, name, plan_label, "
                                 "tesselo, password_hash, created_at FROM users "
                                 "WHERE email_key = ?"));
        for (int i = 0; i < count; ++i) {
            const QString email = QStringLiteral("%1-%2@example.test").arg(prefix).arg(i);
            q.addBindValue(email);
            q.addBindValue(email);
            q.addBindValue(likeEmail);
            if (!q.exec() || q.numRowsAffected() != 1) {
                qWarning("cannot add an account: %s", qPrintable(q.lastError().text()));
                return {};
            }
            emails.append(email);
        }
    }
    QSqlDatabase::removeDatabase(name);
    QList<QStringList> accounts;
    for (const QString& email : std::as_const(emails)) {
        const QStringList tokens = makeTokens(email, tokensEach);
        if (tokens.size() != tokensEach)
            return {};
        accounts.append(tokens);
    }
    return accounts;
}

void TestServiceHeldFeeds::floodHoldsItsShareOnly_data()
{
    QTest::addColumn<int>("tokens");
    QTest::addColumn<int>("share");
    QTest::newRow("one token") << 1 << 2;
    QTest::newRow("one account with 50 sessions") << 50 << 32;
}

// 10,000 held feeds asked for with one token, or with the sessions of one account: its share
// is held, every other is refused at once (429 beyond the share held, 503 beyond the requests
// its account may have waiting) or, arriving faster than the connection shares allow, closed.
// Sign-ins and note requests of that account and of another still answer beside the held
// ones, and a change answers them.
void TestServiceHeldFeeds::floodHoldsItsShareOnly()
{
    QFETCH(int, tokens);
    QFETCH(int, share);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString email = QStringLiteral("greedy-%1@example.test").arg(tag);
    const QString otherEmail = QStringLiteral("beside-%1@example.test").arg(tag);
    QVERIFY(addUser(m_db, email, kPassword));
    QVERIFY(addUser(m_db, otherEmail, kPassword));
    const QString token = m_http->signIn(email, kPassword);
    QStringList sessions{token};
    if (tokens > 1)
        sessions = makeTokens(email, tokens);
    QCOMPARE(sessions.size(), tokens);
    const QString cursor = cursorOf(*m_http, token);
    QVERIFY(!cursor.isEmpty());
    Crowd crowd;
    int unsent = 0;
    for (int i = 0; i < 10000; ++i) {
        unsent += !crowd.send(m_service->port(), feedRequest(sessions.at(i % tokens), cursor, 60));
        if (i % 100 == 99)
            crowd.read(0);
    }
    // Every refusal comes long before the 60 s the held ones wait.
    QElapsedTimer timer;
    timer.start();
    while (crowd.waiting() > share && timer.elapsed() < 50000)
        crowd.read(1000);
    QCOMPARE(crowd.waiting(), share);
    QCOMPARE(crowd.answered(200), 0);
    QCOMPARE(unsent + crowd.cut() + crowd.answered(429) + crowd.answered(503), 10000 - share);
    QVERIFY(crowd.answered(429) > 0);

    // Beside the held ones: sign-ins and note requests of the account and of another.
    HttpClient beside(m_service->port());
    const QString again = beside.signIn(email, kPassword);
    QVERIFY(!again.isEmpty());
    QCOMPARE(beside.request("GET", QStringLiteral("/api/notes"), {}, again).status, 200);
    const QString other = beside.signIn(otherEmail, kPassword);
    QVERIFY(!other.isEmpty());
    QCOMPARE(beside.request("POST", QStringLiteral("/api/notes"),
                            jsonBody({{QStringLiteral("title"), QStringLiteral("beside")}}), other)
                 .status,
             201);
    QCOMPARE(beside.notes(other, false).size(), 1);
    crowd.read(0);
    QCOMPARE(crowd.waiting(), share); // another account's change woke none of them

    // The held ones are answered by a change of their account.
    QCOMPARE(m_http->request("POST", QStringLiteral("/api/notes"),
                             jsonBody({{QStringLiteral("title"), QStringLiteral("wake")}}), again)
                 .status,
             201);
    crowd.read(10000);
    QCOMPARE(crowd.answered(200), share);
}

// A thousand held feeds (50 accounts of 10 sessions, two each): sign-ins and another account's
// note requests go on beside them, and when all of them wake at once too.
void TestServiceHeldFeeds::heldFeedsLeaveRoomForOthers()
{
    const QString otherEmail = QStringLiteral("other@example.test");
    QVERIFY(addUser(m_db, otherEmail, kPassword));
    const QList<QStringList> accounts =
        makeAccounts(QStringLiteral("crowd"), 50, 10, otherEmail);
    QCOMPARE(accounts.size(), 50);
    const QString cursor = cursorOf(*m_http, accounts.first().first());
    QVERIFY(!cursor.isEmpty());
    // Arriving a hundred at a time, as clients do: a thousand new connections at once would
    // pass the share of connections not yet known to hold a token.
    Crowd crowd;
    for (const QStringList& tokens : accounts) {
        for (const QString& token : tokens) {
            for (int i = 0; i < 2; ++i)
                QVERIFY(crowd.send(m_service->port(), feedRequest(token, cursor, 60)));
            if (crowd.size() % 100 == 0)
                crowd.read(300);
        }
    }
    crowd.read(1000);
    QCOMPARE(crowd.waiting(), 1000);

    HttpClient other(m_service->port());
    const QString otherToken = other.signIn(otherEmail, kPassword);
    QVERIFY(!otherToken.isEmpty());
    QCOMPARE(other.request("POST", QStringLiteral("/api/notes"),
                           jsonBody({{QStringLiteral("title"), QStringLiteral("beside")}}),
                           otherToken)
                 .status,
             201);
    QCOMPARE(other.notes(otherToken, false).size(), 1);
    QCOMPARE(crowd.waiting(), 1000); // another account's change woke none of them

    // A change of each crowd account, one right after another, answers all thousand, while
    // the other account goes on.
    for (const QStringList& tokens : accounts) {
        QCOMPARE(other.request("POST", QStringLiteral("/api/notes"),
                               jsonBody({{QStringLiteral("title"), QStringLiteral("for all")}}),
                               tokens.first())
                     .status,
                 201);
    }
    QCOMPARE(other.notes(otherToken, false).size(), 1);
    QVERIFY(!other.signIn(otherEmail, kPassword).isEmpty());
    crowd.read(30000);
    QCOMPARE(crowd.answered(200), 1000);
}

// SIGTERM with held feeds: each gets its answer (no changes, its cursor) and the process ends
// at once, not when their waits run out.
void TestServiceHeldFeeds::sigtermAnswersHeldFeedsAtOnce()
{
    const QString email = QStringLiteral("stopping@example.test");
    QVERIFY(addUser(m_db, email, kPassword));
    const QList<QStringList> accounts =
        makeAccounts(QStringLiteral("stopping"), 10, 10, email);
    QCOMPARE(accounts.size(), 10);
    const QString cursor = cursorOf(*m_http, accounts.first().first());
    Crowd crowd;
    for (const QStringList& tokens : accounts) {
        for (const QString& token : tokens)
            QVERIFY(crowd.send(m_service->port(), feedRequest(token, cursor, 60)));
    }
    crowd.read(2000);
    QCOMPARE(crowd.waiting(), 100);
    QElapsedTimer timer;
    timer.start();
    m_service->stop();
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    crowd.read(2000);
    QCOMPARE(crowd.answered(200), 100);
    QVERIFY(m_service->log().contains("stopped"));
}

QTEST_MAIN(TestServiceHeldFeeds)
#include "tst_service_heldfeeds.moc"
