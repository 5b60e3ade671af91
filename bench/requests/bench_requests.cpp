// What requests cost the user in waiting:
// - a pin (PUT, then the reload's GET) through a local proxy that delays every chunk by 50 ms
//   each way, as a link with a 100 ms round trip would; a new connection also pays one round
//   trip for its handshake. The figure is in round trips, after the board's first load.
// - the start with a stored token to the first painted board of 1,000 notes, against the real
//   notes service on loopback.
// Prints figures beside their limits; checks nothing.
#include "board.h"
#include "boardreload.h"
#include "mainwindow.h"
#include "paintnow.h"
#include "recordingserver.h"
#include "session.h"
#include "startup.h"
#include "testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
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

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // No background reload may land inside a measurement.
    ReloadSchedule::setTimings(kNoReloadMs, kNoReloadMs, kNoReloadMs);
    roundTrips();
    startToFirstBoard();
    return 0;
}
