// Coming back online with changes made offline: 500 waiting changes (creations, edits and
// deletions, mixed) sent by the sync engine to the real notes service on loopback, from the
// start of the pass to the last change confirmed. A fresh account per run; median of the runs.
#include "servicefixture.h"

#include "notes/syncengine.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kChanges = 500;
constexpr int kRuns = 3;
const QString kPassword = QStringLiteral("correct horse battery");

// The client thread's processor time in ms.
double threadMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// One run: the account's notes made, loaded by the engine, then 500 changes queued offline
// and sent in one pass. The time in ms (and the client thread's processor time in *cpuMs), or
// -1 when the pass did not end with the outbox empty.
double reconnect(const QString& db, ServiceProcess& service, int run, double* cpuMs)
{
    const QString email = QStringLiteral("bench%1@example.org").arg(run);
    if (!addUser(db, email, kPassword))
        return -1;
    HttpClient direct(service.port());
    const QString token = direct.signIn(email, kPassword);
    // 200 edits and 100 deletions need 300 notes there; 200 creations make new ones.
    for (int i = 0; i < 300; ++i) {
        const HttpReply made = direct.request(
            "POST", QStringLiteral("/api/notes"),
            jsonBody({{QStringLiteral("title"), QStringLiteral("Note %1").arg(i)},
                      {QStringLiteral("body"), QStringLiteral("Some text for note %1.").arg(i)}}),
            token);
        if (made.status != 201)
            return -1;
    }

    QTemporaryDir dir;
    ClientTestState state(QStringLiteral("http://127.0.0.1:%1").arg(service.port()));
    Session::token = token;
    std::unique_ptr<LocalStore> store =
        LocalStore::open(dir.path(), QByteArray(LocalStore::kKeyBytes, 'k'), email);
    ApiClient api;
    SyncEngine engine(*store, api);
    if (!store || engine.run() != SyncEngine::Pass::Done)
        return -1;

    const QJsonArray loaded = store->list(false);
    int edits = 0, deletions = 0, creations = 0;
    for (int i = 0; i < kChanges; ++i) {
        // Per five: two creations, two edits, one deletion.
        switch (i % 5) {
        case 0:
        case 3:
            store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(),
                             {{"title", QStringLiteral("Offline %1").arg(creations++)}});
            break;
        case 1:
        case 4: {
            QJsonObject note = loaded[edits++].toObject();
            note.insert(QStringLiteral("body"), QStringLiteral("Edited offline."));
            store->addChange(LocalStore::ChangeKind::Update,
                             note.value(QStringLiteral("id")).toString(), note);
            break;
        }
        default:
            store->addChange(LocalStore::ChangeKind::Delete,
                             loaded[loaded.size() - 1 - deletions++]
                                 .toObject()
                                 .value(QStringLiteral("id"))
                                 .toString(),
                             {});
        }
    }
    if (store->outbox().size() != kChanges)
        return -1;

    QElapsedTimer clock;
    clock.start();
    const double startCpu = threadMs();
    const SyncEngine::Pass pass = engine.run();
    const double ms = clock.nsecsElapsed() / 1e6;
    *cpuMs = threadMs() - startCpu;
    if (pass != SyncEngine::Pass::Done || !store->outbox().isEmpty())
        return -1;
    // 300 - 100 deleted + 200 created.
    if (direct.allNotes(token).size() != 400)
        return -1;
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    if (!addUser(db, QStringLiteral("first@example.org"), kPassword))
        return 1;
    ServiceProcess service(db);
    if (!service.start())
        return 1;
    QList<double> runs, cpu;
    for (int run = 0; run < kRuns; ++run) {
        double cpuMs = 0;
        const double ms = reconnect(db, service, run, &cpuMs);
        if (ms < 0) {
            std::fprintf(stderr, "run %d did not end with every change confirmed\n", run);
            return 1;
        }
        runs.append(ms);
        cpu.append(cpuMs);
    }
    const double middle = median(runs);
    std::printf("reconnect with %d queued changes (200 creations, 200 edits, 100 deletions), "
                "real service on loopback: last confirmed after median %.0f ms (%.2f ms per "
                "change; runs %.0f, %.0f, %.0f); client thread's processor time %.0f ms\n",
                kChanges, middle, middle / kChanges, runs[0], runs[1], runs[2], median(cpu));
    return 0;
}
