// What requests cost the user in waiting:
// - a pin (PUT, then the reload's GET) through a local proxy that delays every chunk by 50 ms
//   each way, as a link with a 100 ms round trip would; a new connection also pays one round
//   trip for its handshake. The figure is in round trips, after the board's first load.
// - the start with a stored token to the first painted board of 1,000 notes, against the real
//   notes service on loopback.
// - a cold start of the real larkpad process with a token in the credential store, from exec to
//   its first painted board (the first flush of its window, as the toolkit's painting log tells
//   it), with a cache of 5,000 notes and without one; the service holds the same notes and
//   answers at once. Needs a Secret Service: the benchmark runs itself through with-keyring.sh.
// - the cache written after a load of 5,000 notes: its time, on its own thread, and its size.
// Prints figures beside their limits (medians where several runs are made; the machine may be
// shared, so take them as such); checks nothing.
#include "benchnotes.h"
#include "board/board.h"
#include "board/boardreload.h"
#include "board/mainwindow.h"
#include "notes/activestore.h"
#include "notes/notecache.h"
#include "paintnow.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "session/startup.h"
#include "support/testenv.h"
#include "session/tokenstore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kNoReloadMs = 24 * 60 * 60 * 1000;

constexpr int kOneWayMs = 50;
constexpr int kRoundTripMs = 2 * kOneWayMs;

// Forwards each connection to target, every chunk kOneWayMs late in both directions, and the
// first chunk of a connection one round trip later still, for the handshake a real link has.
class DelayProxy : public QObject {
public:
    explicit DelayProxy(quint16 target) : target(target)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    QString origin() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    }
    int connections = 0;

private:
    void accept()
    {
        while (QTcpSocket* client = server.nextPendingConnection()) {
            ++connections;
            auto* upstream = new QTcpSocket(client);
            upstream->connectToHost(QHostAddress::LocalHost, target);
            QElapsedTimer opened;
            opened.start();
            relay(client, upstream, opened);
            relay(upstream, client, QElapsedTimer());
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    }
    void relay(QTcpSocket* from, QTcpSocket* to, QElapsedTimer opened)
    {
        connect(from, &QTcpSocket::readyRead, to, [from, to, opened] {
            const QByteArray chunk = from->readAll();
            int delay = kOneWayMs;
            if (opened.isValid() && opened.elapsed() < kRoundTripMs)
                delay += kRoundTripMs - int(opened.elapsed());
            QPointer<QTcpSocket> destination(to);
            QTimer::singleShot(delay, to, [destination, chunk] {
                if (destination)
                    destination->write(chunk);
            });
        });
    }

    QTcpServer server;
    quint16 target;
};

void roundTrips()
{
    RecordingServer server;
    server.listen();
    server.setKeepAlive(true);
    DelayProxy proxy(server.port());
    ClientTestState state(proxy.origin());
    Session::token = QStringLiteral("bench");
    const QJsonArray notes{QJsonObject{{"id", "n1"}, {"title", "Pin me"}}};
    server.setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), notes}}));

    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::printf("window not exposed\n");
    QList<double> trips;
    for (int run = 0; run < 5; ++run) {
        auto* pin = window.findChild<QPushButton*>(QStringLiteral("pinButton"));
        QElapsedTimer clock;
        clock.start();
        pin->click();
        trips.append(double(clock.elapsed()) / kRoundTripMs);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::sort(trips.begin(), trips.end());
    std::printf("pin (PUT and reload) through a %d ms round trip: %.2f round trips (limit 2.2), "
                "%d connection(s) for %d requests\n",
                kRoundTripMs, trips.at(trips.size() / 2), proxy.connections,
                int(server.requests().size()));
}

// A blocking call to the service, for setting it up.
QJsonObject call(QNetworkAccessManager& manager, const QString& origin, const QByteArray& verb,
                 const QString& path, const QJsonObject& body, const QString& token)
{
    QNetworkRequest request(QUrl(origin + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = manager.sendCustomRequest(
        request, verb, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return QJsonDocument::fromJson(reply->readAll()).object();
}

void startToFirstBoard()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    const QString email = QStringLiteral("bench@example.org");
    const QByteArray password = "bench-password-1";
    QProcess addUser;
    addUser.start(QStringLiteral(LARKPAD_SERVICE_BIN),
                  {"add-user", "--db", db, "--email", email, "--name", "Bench"});
    addUser.write(password + '\n');
    addUser.closeWriteChannel();
    addUser.waitForFinished();

    QProcess service;
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(QStringLiteral(LARKPAD_SERVICE_BIN),
                  {"serve", "--db", db, "--listen", "127.0.0.1:0"});
    QString origin;
    for (int i = 0; i < 100 && origin.isEmpty(); ++i) {
        service.waitForReadyRead(100);
        const QString out = QString::fromUtf8(service.readAll());
        const qsizetype at = out.indexOf(QLatin1String("listening on "));
        if (at >= 0)
            origin = QStringLiteral("http://") + out.mid(at + 13).section(QLatin1Char('\n'), 0, 0);
    }
    if (origin.isEmpty()) {
        std::printf("start: the notes service did not start\n");
        return;
    }

    QNetworkAccessManager manager;
    const QString token = call(manager, origin, "POST", QStringLiteral("/api/auth/native-login"),
                               {{"email", email}, {"password", QString::fromUtf8(password)}}, {})
                              .value(QStringLiteral("token"))
                              .toString();
    for (int i = 0; i < 1000; ++i)
        call(manager, origin, "POST", QStringLiteral("/api/notes"),
             {{"title", QStringLiteral("Note %1").arg(i)},
              {"body", QStringLiteral("Some text for note %1, long enough to wrap once or twice "
                                      "on its card, as notes do.")
                           .arg(i)},
              {"labels", QJsonArray{"work"}}},
             token);

    ClientTestState state(origin);
    state.store.stored = token;
    QElapsedTimer clock;
    clock.start();
    // What the program does after its application object: the stored token, then the board.
    ensureSignedIn();
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::printf("window not exposed\n");
    paintNow(&window);
    const double ms = clock.nsecsElapsed() / 1e6;
    const int cards = window.findChild<Board*>(QStringLiteral("boardScroll"))->shownCount();
    std::printf("start with a stored token to the first painted board of %d notes: %.1f ms "
                "(limit 300)\n",
                cards, ms);
    service.terminate();
    service.waitForFinished();
}

// Starts the real client and returns the milliseconds from exec to the first flush of its
// main window; the service (in this process) answers meanwhile.
double timeToFirstPaint(const QString& origin)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TESSELO_API"), origin);
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.widgets.painting=true"));
    client.setProcessEnvironment(env);
    double ms = -1;
    QEventLoop loop;
    QElapsedTimer clock;
    QByteArray log;
    QObject::connect(&client, &QProcess::readyReadStandardError, &loop, [&] {
        log += client.readAllStandardError();
        if (ms < 0 && log.contains("Flushing") && log.contains("mainWindow")) {
            ms = clock.nsecsElapsed() / 1e6;
            loop.quit();
        }
    });
    QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    clock.start();
    client.start(QStringLiteral(LARKPAD_BIN), {});
    loop.exec();
    client.kill();
    client.waitForFinished();
    if (ms < 0)
        std::printf("  the client painted no board:\n%s\n", log.right(2000).constData());
    return ms;
}

void coldStart()
{
    constexpr int kNotes = 5000;
    constexpr int kRuns = 5;
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_KEYRING")) {
        std::printf("cold start: skipped, needs the keyring session of with-keyring.sh\n");
        return;
    }
    RecordingServer server;
    server.listen();
    server.setKeepAlive(true);
    const QJsonArray notes = benchNotes(kNotes, false);
    server.setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), notes}}));
    server.answerAside(
        "/api/me", ScriptedReply::json(200, {{"name", "Bench"}, {"email", "bench@example.org"}}));
    server.answerAside("/api/notes?archived=true",
                       ScriptedReply::json(200, {{QStringLiteral("notes"), QJsonArray()}}));

    // The client's own credential store and data location.
    const QString token = QStringLiteral("bench-cold-start");
    setTokenStore(nullptr);
    tokenStore().write(token);
    setNoteCachePath(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                         .filePath(QStringLiteral("Larkpad/notes.cache")));
    openNoteCache(token);
    NoteCache* cache = noteCache();
    if (!cache) {
        std::printf("cold start: no credential store\n");
        return;
    }

    // The cache as a load of 5,000 notes writes it.
    QList<double> writes;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        cache->write({notes, QJsonArray(), QDateTime::currentDateTimeUtc()});
        cache->waitForWrites();
        writes.append(clock.nsecsElapsed() / 1e6);
    }
    std::sort(writes.begin(), writes.end());
    std::printf("cache of %d notes: written in %.1f ms on its own thread (median of %d), "
                "%.1f KB on disk\n",
                kNotes, writes.at(kRuns / 2), kRuns, QFileInfo(cache->path()).size() / 1024.0);

    for (const bool withCache : {true, false}) {
        QList<double> times;
        for (int run = 0; run < kRuns; ++run) {
            if (withCache)
                cache->write({notes, QJsonArray(), QDateTime::currentDateTimeUtc()});
            cache->waitForWrites();
            if (!withCache)
                QFile::remove(cache->path());
            times.append(timeToFirstPaint(server.origin()));
        }
        std::sort(times.begin(), times.end());
        if (withCache)
            std::printf("cold start of larkpad, stored token, cache of %d notes, exec to the "
                        "first painted board: %.1f ms (limit 300, median of %d)\n",
                        kNotes, times.at(kRuns / 2), kRuns);
        else
            std::printf("cold start of larkpad, stored token, no cache, %d notes from the "
                        "service, exec to the first painted board: %.1f ms (for comparison, "
                        "median of %d)\n",
                        kNotes, times.at(kRuns / 2), kRuns);
    }
    forgetNoteCache();

    // The local store, as a client that loaded the notes leaves it: the client's data location
    // (its application name, no organisation).
    const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                               .filePath(QStringLiteral("Larkpad"));
    setLocalStoreFolder(folder);
    for (const int size : {5000, 50000}) {
        const QJsonArray many = benchNotes(size, false);
        server.setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), many}}));
        LocalStore::erase(folder);
        if (!openLocalStore(QStringLiteral("bench@example.org"))) {
            std::printf("cold start from the local store: no store\n");
            break;
        }
        QElapsedTimer clock;
        clock.start();
        localStore()->replaceList(false, many, QDateTime::currentDateTimeUtc());
        localStore()->replaceList(true, QJsonArray(), QDateTime::currentDateTimeUtc());
        const double filled = clock.nsecsElapsed() / 1e6;
        closeLocalStore();
        QList<double> times;
        for (int run = 0; run < kRuns; ++run)
            times.append(timeToFirstPaint(server.origin()));
        std::sort(times.begin(), times.end());
        std::printf("cold start of larkpad, stored token, local store of %d notes (filled in "
                    "%.0f ms), exec to the first painted board: %.1f ms (limit %d, median of "
                    "%d)\n",
                    size, filled, times.at(kRuns / 2), size <= 5000 ? 300 : 800, kRuns);
    }
    forgetLocalStore();
    setLocalStoreFolder(QString());
    forgetNoteCache();
    forgetStoredToken();
    setNoteCachePath(QString());
}

} // namespace

int main(int argc, char** argv)
{
    // The cold start needs a Secret Service of its own: run again inside one.
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_KEYRING") && argc == 1)
        return QProcess::execute(QStringLiteral(LARKPAD_KEYRING_WRAPPER),
                                 {QString::fromLocal8Bit(argv[0])});
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // No background reload may land inside a measurement.
    ReloadSchedule::setTimings(kNoReloadMs, kNoReloadMs, kNoReloadMs);
    roundTrips();
    startToFirstBoard();
    coldStart();
    return 0;
}
