// The local store at 50,000 notes, in a temporary folder on this machine's disk: how long a
// save takes to be committed (durable and sealed), and what a pull in which one note changed
// writes and costs the GUI thread, and the same for an answer of the change feed with one
// changed note, with its bytes on the wire beside the full list's. Medians of several runs.
#include "benchnotes.h"
#include "notes/localstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// The GUI thread's processor time in ms.
double threadMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 50000;
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = LocalStore::open(
        dir.path(), QByteArray(LocalStore::kKeyBytes, 'k'), QStringLiteral("bench@example.org"));
    if (!store) {
        std::fprintf(stderr, "the store does not open\n");
        return 1;
    }
    QJsonArray notes = benchNotes(count, true);
    QElapsedTimer clock;
    clock.start();
    store->replaceList(false, notes, QDateTime::currentDateTimeUtc());
    std::printf("first pull of %d notes written: %lld ms\n", count, clock.elapsed());

    QList<double> saves, confirms;
    for (int i = 0; i < 30; ++i) {
        QJsonObject edited = notes[i * 7].toObject();
        edited.insert(QStringLiteral("title"), QStringLiteral("Edited %1").arg(i));
        clock.restart();
        const auto change = store->addChange(LocalStore::ChangeKind::Update,
                                             edited.value(QStringLiteral("id")).toString(), edited);
        saves.append(clock.nsecsElapsed() / 1e6);
        edited.insert(QStringLiteral("rev"), 2);
        clock.restart();
        store->confirm(*change, edited);
        confirms.append(clock.nsecsElapsed() / 1e6);
    }
    std::printf("a local save committed, %d notes: median %.2f ms (limit 10)\n", count,
                median(saves));
    std::printf("a change confirmed (outbox row gone, base written), %d notes: median %.2f ms\n",
                count, median(confirms));

    notes = store->list(false);
    QList<double> wall, cpu;
    int rows = 0;
    for (int i = 0; i < 7; ++i) {
        // One note changed elsewhere: it comes first in the list at its new revision.
        QJsonObject changed = notes[count / 2].toObject();
        changed.insert(QStringLiteral("title"), QStringLiteral("Changed elsewhere %1").arg(i));
        changed.insert(QStringLiteral("rev"), 10 + i);
        notes.removeAt(count / 2);
        notes.insert(0, changed);
        const double startCpu = threadMs();
        clock.restart();
        rows = store->replaceList(false, notes, QDateTime::currentDateTimeUtc());
        wall.append(clock.nsecsElapsed() / 1e6);
        cpu.append(threadMs() - startCpu);
    }
    std::printf("a pull in which 1 of %d notes changed: %d row(s) written, GUI thread %.1f ms "
                "(limit 16), wall %.1f ms\n",
                count, rows, median(cpu), median(wall));

    wall.clear();
    cpu.clear();
    QByteArray answer;
    for (int i = 0; i < 7; ++i) {
        QJsonObject changed = notes[count / 3 + i].toObject();
        changed.insert(QStringLiteral("title"), QStringLiteral("Changed on the feed %1").arg(i));
        changed.insert(QStringLiteral("rev"), 20 + i);
        // As the service writes it: compact JSON, the cursor being some 20 characters.
        answer = QJsonDocument(QJsonObject{{"cursor", "MTcwMDAwMDAwMDow0123"},
                                           {"notes", QJsonArray{changed}},
                                           {"deleted", QJsonArray{}},
                                           {"more", false}})
                     .toJson(QJsonDocument::Compact);
        const double startCpu = threadMs();
        clock.restart();
        const QJsonObject read = QJsonDocument::fromJson(answer).object();
        QStringList deleted;
        for (const QJsonValue& id : read.value(QStringLiteral("deleted")).toArray())
            deleted.append(id.toString());
        const std::optional<QStringList> written = store->applyChanges(
            read.value(QStringLiteral("notes")).toArray(), deleted,
            read.value(QStringLiteral("cursor")).toString());
        wall.append(clock.nsecsElapsed() / 1e6);
        cpu.append(threadMs() - startCpu);
        rows = written ? int(written->size()) : -1;
    }
    std::printf("a feed answer with 1 changed note applied to %d notes: %d row(s) written, GUI "
                "thread %.2f ms (limit 16), wall %.2f ms\n",
                count, rows, median(cpu), median(wall));
    const QByteArray list =
        QJsonDocument(QJsonObject{{"notes", store->list(false)}}).toJson(QJsonDocument::Compact);
    std::printf("bytes of that feed answer: %lld; of the full list of %d notes: %lld (%.0fx)\n",
                qint64(answer.size()), count, qint64(list.size()),
                double(list.size()) / double(answer.size()));
    return 0;
}
