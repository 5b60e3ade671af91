// Board timings at 100, 1,000, 5,000, 20,000 and 50,000 notes, each size in a process of its
// own so that its peak memory is its own: the first load and a reload whose list reply comes
// from a local HTTP fixture that already holds it (so they include the loopback request and the
// JSON parse), the first keystroke right after the first load while the heights further down
// are still being measured, the first keystroke right after a reload while the search index
// is still being built, a search keystroke that keeps every card and one that keeps about
// a tenth, and scrolling down one screen. Each time runs from the action until the board is
// painted (see paintNow).
// Prints medians beside their limits; checks nothing.
#include "board/board.h"
#include "board/boardreload.h"
#include "board/mainwindow.h"
#include "notes/palette.h"
#include "paintnow.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr int kNoReloadMs = 24 * 60 * 60 * 1000;

// Every title holds an "e", so the search "e" keeps every card; only every tenth note carries
// the label "travel", and no other text holds "trave".
const QStringList kTitles{"Weekly plan", "Recipe",       "Meeting notes", "Errands",
                          "Gift ideas",  "Reading list", "Packing list",  "Garden",
                          "Budget",      "Phone call",   "Movies to see", "Repairs"};
const QStringList kWords{"call", "buy",   "milk",   "the",    "plumber", "before", "friday",
                         "book", "table", "for",    "four",   "send",    "slides", "to",
                         "Ann",  "check", "prices", "and",    "ask",     "about",  "dates",
                         "pick", "up",    "parcel", "review", "draft",   "notes",  "garden"};
const QStringList kLabels{"work", "home", "ideas", "family", "urgent", "reading", "health"};

QString sentence(QRandomGenerator& random, int words)
{
    QStringList picked;
    for (int i = 0; i < words; ++i)
        picked.append(kWords.at(random.bounded(kWords.size())));
    return picked.join(QLatin1Char(' '));
}

// A realistic mix: two in three text notes (some longer than the card's preview), the rest
// checklists of 2 to 12 items; palette colours, none to two labels, a few pinned.
QJsonArray generateNotes(int count)
{
    QRandomGenerator random(20240611);
    QJsonArray notes;
    for (int i = 0; i < count; ++i) {
        QJsonObject note{{QStringLiteral("id"), QStringLiteral("note-%1").arg(i)},
                         {QStringLiteral("title"),
                          QStringLiteral("%1 %2").arg(kTitles.at(i % kTitles.size())).arg(i)},
                         {QStringLiteral("color"), kPalette.at(random.bounded(kPalette.size()))},
                         {QStringLiteral("pinned"), random.bounded(10) == 0}};
        if (i % 3 == 2) {
            QJsonArray items;
            const int itemCount = 2 + random.bounded(11);
            for (int k = 0; k < itemCount; ++k)
                items.append(QJsonObject{{QStringLiteral("text"), sentence(random, 2 + k % 3)},
                                         {QStringLiteral("done"), random.bounded(3) == 0}});
            note.insert(QStringLiteral("checklist"), items);
            note.insert(QStringLiteral("body"), QString());
        } else {
            note.insert(QStringLiteral("body"), sentence(random, 6 + random.bounded(90)));
        }
        QJsonArray labels;
        if (i % 10 == 3)
            labels.append(QStringLiteral("travel"));
        const int extra = random.bounded(3);
        for (int k = 0; k < extra; ++k)
            labels.append(kLabels.at(random.bounded(kLabels.size())));
        note.insert(QStringLiteral("labels"), labels);
        notes.append(note);
    }
    return notes;
}

// Lets the board finish its idle work before the next figure.
void settle(Board* board)
{
    board->measureAll();
    QTest::qWait(200);
}

// Median milliseconds of runs timings of act(run), each after an untimed prepare(run).
double medianMs(int runs, QWidget* window, const std::function<void(int)>& prepare,
                const std::function<void(int)>& act)
{
    QList<double> times;
    for (int run = 0; run < runs; ++run) {
        if (prepare) {
            prepare(run);
            paintNow(window);
        }
        QElapsedTimer clock;
        clock.start();
        act(run);
        paintNow(window);
        times.append(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2);
}

int cardCount(QWidget* window)
{
    int shown = 0;
    for (QWidget* card : window->findChildren<QWidget*>(QStringLiteral("noteCard")))
        if (card->isVisibleTo(window))
            ++shown;
    return shown;
}

// A zero-time timer of the benchmark's own, standing for a key or an assistive tool's request
// that arrives while the board's idle work runs: the longest time between two of its turns is
// the longest such a request waits for a turn of idle work. Counted in the GUI thread's
// processor time, as the wall clock also holds the time other processes on the shared cores
// take from it (a scheduler's slice is 4 ms here); the wall clock's longest is printed beside.
class TurnProbe {
public:
    TurnProbe()
    {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            const qint64 cpu = threadCpuNs();
            if (since.isValid() && !skipNext) {
                longestCpu = std::max(longestCpu, (cpu - cpuSince) / 1e6);
                longestWall = std::max(longestWall, since.nsecsElapsed() / 1e6);
            }
            skipNext = false;
            since.start();
            cpuSince = cpu;
        });
        timer.start();
    }
    // The turn under way is the benchmark's own work (a key it typed), not idle work.
    void skipTurn() { skipNext = true; }
    double longestCpuMs() const { return longestCpu; }
    double longestWallMs() const { return longestWall; }

private:
    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    QTimer timer;
    QElapsedTimer since;
    qint64 cpuSince = 0;
    bool skipNext = false;
    double longestCpu = 0;
    double longestWall = 0;
};

// The CPU time this thread has used, in ms.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The most thread CPU time that one piece of fixed work of about 0.06 ms was charged, over
// pieces run for spanMs. On a virtual machine whose kernel reports no stolen time, the
// thread's CPU clock also runs while the hypervisor (or an interrupt) holds its core: a
// figure well above 0.06 ms here says that a longest idle turn of this run may hold such
// time too, and is to be read against the runs of the same size.
double clockNoiseMs(int spanMs)
{
    volatile double sink = 0;
    double longest = 0;
    QElapsedTimer span;
    span.start();
    while (!span.hasExpired(spanMs)) {
        const double before = threadCpuMs();
        for (int i = 0; i < 20000; ++i)
            sink = sink + i * 0.5;
        longest = std::max(longest, threadCpuMs() - before);
    }
    return longest;
}

// Lets the event loop run the board's idle work for delayMs, then types "e" into search in
// the middle of it; the milliseconds from the key's arrival to the painted board. guiCpuMs,
// when given, gets the CPU time the GUI thread spent in that span: on a loaded machine the
// rest is time the thread waited for a core. probe, when given, leaves the key's turn out.
double keystrokeWhileIdleWorkRuns(QWidget* window, QLineEdit* search, Board* board,
                                  TurnProbe* probe = nullptr, int delayMs = 30,
                                  double* guiCpuMs = nullptr)
{
    QElapsedTimer clock;
    double ms = -1;
    double cpuAtKey = 0;
    const auto handled = QObject::connect(search, &QLineEdit::textChanged, window, [&] {
        paintNow(window);
        ms = clock.nsecsElapsed() / 1e6;
        if (probe)
            probe->skipTurn();
        if (guiCpuMs)
            *guiCpuMs = threadCpuMs() - cpuAtKey;
    });
    QTimer::singleShot(delayMs, window, [&] {
        if (!board->measuring())
            std::printf("  (measuring had ended before the key)\n");
        if (!board->indexed())
            std::printf("  (the search index was still being built at the key)\n");
        clock.start();
        cpuAtKey = threadCpuMs();
        QCoreApplication::postEvent(search, new QKeyEvent(QEvent::KeyPress, Qt::Key_E,
                                                          Qt::NoModifier, QStringLiteral("e")));
    });
    QElapsedTimer deadline;
    deadline.start();
    while (ms < 0 && !deadline.hasExpired(10000))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(handled);
    return ms;
}

// The process's peak resident memory in MB, from the kernel's own count.
double peakMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void print(const char* what, double value, const char* unit, double limit)
{
    if (limit > 0)
        std::printf("  %-24s %9.1f %s  (limit %g)%s\n", what, value, unit, limit,
                    value > limit ? "  OVER" : "");
    else
        std::printf("  %-24s %9.1f %s\n", what, value, unit);
    std::fflush(stdout);
}

// The limits at each size; 0 where none is set.
struct Limits {
    double firstKeystroke = 0;
    double idleTurn = 0;
    double indexingKeystroke = 0;
    double keystroke = 0;
    double refresh = 0;
    double scroll = 0;
    double memory = 0;
};

Limits limitsFor(int count)
{
    switch (count) {
    case 1000:
        return {0, 0, 0, 16, 100, 0, 0};
    case 5000:
        return {0, 0, 0, 50, 400, 16, 150};
    case 20000:
        return {16, 4, 16, 150, 0, 0, 0};
    case 50000:
        return {0, 4, 16, 16, 500, 16, 250};
    default:
        return {};
    }
}

int runSize(int count)
{
    const int runs = count <= 100 ? 11 : count <= 1000 ? 7 : count <= 5000 ? 5 : 3;
    const Limits limits = limitsFor(count);
    RecordingServer server;
    server.listen();
    server.setKeepAlive(true);
    ClientTestState state(server.origin());
    Session::token = QStringLiteral("bench");

    const ScriptedReply emptyList =
        ScriptedReply::json(200, QJsonObject{{QStringLiteral("notes"), QJsonArray()}});
    server.enqueue(emptyList);
    auto* window = new MainWindow(nullptr);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        std::printf("window not exposed\n");
    auto* board = window->findChild<Board*>(QStringLiteral("boardScroll"));
    auto* search = window->findChild<QLineEdit*>(QStringLiteral("searchEdit"));
    paintNow(window);
    server.setDefaultReply(
        ScriptedReply::json(200, QJsonObject{{QStringLiteral("notes"), generateNotes(count)}}));

    std::printf("%d notes, %d runs\n", count, runs);
    // The first load measures every card it shows; later loads find the heights kept.
    const double first = medianMs(1, window, {}, [window](int) { window->refresh(); });
    print("refresh, first load", first, "ms", limits.refresh);

    // A keystroke right after the first load: the event loop runs the idle measuring, and the
    // key arrives in the middle of it, as a user's would; timed from its arrival to the paint.
    // Once only: later loads find the heights kept.
    QElapsedTimer sinceLoad;
    sinceLoad.start();
    double measuredAfter = 0;
    {
        TurnProbe probe;
        print("first keystroke", keystrokeWhileIdleWorkRuns(window, search, board, &probe), "ms",
              limits.firstKeystroke);
        // The rest of that idle measuring, to its end.
        QElapsedTimer deadline;
        deadline.start();
        while (board->measuring() && !deadline.hasExpired(60000))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        measuredAfter = sinceLoad.nsecsElapsed() / 1e6;
        print("longest idle turn", probe.longestCpuMs(), "ms", limits.idleTurn);
        print("  by the wall clock", probe.longestWallMs(), "ms", 0);
        print("  clock noise, 1 s", clockNoiseMs(1000), "ms", 0);
    }
    print("measured, after the load", measuredAfter, "ms", 0);
    search->clear();

    // A keystroke as soon as a reload is painted, while the search index of the new list is
    // being built on the worker thread: the search must not wait for it. The list before is
    // let go first, as in the reloads below, so that the peak memory stays the board's own.
    QList<double> indexing;
    QList<double> indexingCpu;
    for (int run = 0; run < runs; ++run) {
        settle(board);
        server.enqueue(emptyList);
        window->refresh();
        paintNow(window);
        window->refresh();
        paintNow(window);
        double cpu = 0;
        indexing.append(keystrokeWhileIdleWorkRuns(window, search, board, nullptr, 0, &cpu));
        indexingCpu.append(cpu);
        if (board->searchPending())
            std::printf(
                "  (the key searched part of the index; the rest is searched when built)\n");
        search->clear();
    }
    std::sort(indexing.begin(), indexing.end());
    std::sort(indexingCpu.begin(), indexingCpu.end());
    print("key, index being built", indexing.at(indexing.size() / 2), "ms",
          limits.indexingKeystroke);
    print("  of which GUI thread CPU", indexingCpu.at(indexingCpu.size() / 2), "ms", 0);
    const double again = medianMs(
        runs, window,
        [&server, &emptyList, window, board](int) {
            settle(board);
            server.enqueue(emptyList);
            window->refresh();
        },
        [window](int) { window->refresh(); });
    print("refresh, heights kept", again, "ms", limits.refresh);

    // Keystrokes once the heights further down have been measured while idle.
    settle(board);
    paintNow(window);
    const double all = medianMs(runs, window, {}, [search](int run) {
        QTest::keyClick(search, run % 2 ? Qt::Key_Backspace : Qt::Key_E);
    });
    print("keystroke, all kept", all, "ms", limits.keystroke);
    search->setText(QStringLiteral("trave"));
    paintNow(window);
    const double tenth = medianMs(runs, window, {}, [search](int run) {
        QTest::keyClick(search, run % 2 ? Qt::Key_Backspace : Qt::Key_L);
    });
    print("keystroke, a tenth kept", tenth, "ms", limits.keystroke);
    search->clear();
    paintNow(window);

    // Down one screen at a time from the top.
    QScrollBar* bar = board->verticalScrollBar();
    const double scroll = medianMs(
        runs, window, [board](int) { settle(board); },
        [bar, board](int) { bar->setValue(bar->value() + board->viewport()->height()); });
    print("scroll one screen", scroll, "ms", limits.scroll);
    std::printf("  %-24s %9d\n", "card widgets", cardCount(window));
    print("peak memory", peakMegabytes(), "MB", limits.memory);
    delete window;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QStringList arguments = [argc, argv] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list.append(QString::fromLocal8Bit(argv[i]));
        return list;
    }();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--size")) {
        QApplication app(argc, argv);
        // No background reload may land inside a measurement.
        ReloadSchedule::setTimings(kNoReloadMs, kNoReloadMs, kNoReloadMs);
        return runSize(arguments.at(2).toInt());
    }

    std::printf("Board, median ms from the action to the painted board, one process per size\n");
    std::fflush(stdout);
    for (int count : {100, 1000, 5000, 20000, 50000}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.start(QString::fromLocal8Bit(argv[0]),
                    {QStringLiteral("--size"), QString::number(count)});
        child.waitForFinished(-1);
    }
    return 0;
}
