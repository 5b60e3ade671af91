#pragma once

// What the client's fuzz targets share: an offscreen application, clean client state and a
// recording server on 127.0.0.1 that answers the client's requests with the fuzzer's bytes.
#include "support/recordingserver.h"
#include "support/testenv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>

struct FuzzClient {
    RecordingServer server;
    ClientTestState state;

    FuzzClient() : state(listened(server)) { server.setKeepAlive(true); }

    // The one client of the process, made on first use; kept to the end, as the client keeps
    // its application.
    static FuzzClient& get()
    {
        static FuzzClient* client = [] {
            // No display and no session bus: nothing of the fuzzer's run may reach the desktop.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
            // The toolkit's warnings (an offscreen window's size hints, say) would bury the
            // fuzzer's own output; what matters here is reported by the sanitizers.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
            static int argc = 1;
            static char name[] = "larkpad-fuzz";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
            return new FuzzClient;
        }();
        return *client;
    }

    // Answers every request that is not answered aside with bytes (and status).
    void answer(const QByteArray& bytes, int status = 200)
    {
        server.clearRequests();
        server.setDefaultReply(ScriptedReply::raw(status, bytes, "application/json"));
    }

private:
    static QString listened(RecordingServer& server)
    {
        if (!server.listen()) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            std::abort();
        }
        return server.origin();
    }
};

// Runs the event loop until done() holds, deleting what was left for deletion on the way. A
// reply the client never finishes handling is a fault: the run aborts after a few seconds.
inline void spinUntil(const std::function<bool()>& done, const char* what)
{
    const QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "no end after 5 s: %s\n", what);
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Until every request made by the account menu's helpers over window has been handled: each
// has its own network manager under window, freed once its handler has returned.
inline void waitForAsyncRequests(QWidget* window)
{
    spinUntil([window] { return window->findChildren<QNetworkAccessManager*>().isEmpty(); },
              "the account menu's requests");
}

// Fails the run with message when condition does not hold: a broken promise of the code under
// test, which libFuzzer then reports like a crash, with the input.
inline void require(bool condition, const char* message)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", message);
        std::abort();
    }
}
