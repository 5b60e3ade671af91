// One note of 50,000 changed elsewhere and brought by the change feed, on a board with a local
// store: the GUI thread's processor time from the feed's answer arriving to the board painted
// (the answer read, the store written, the list shown and the board changed), with and without
// a search in force, the view scrolled down and a card holding the focus. Beside it, what the
// same change cost as a new list (the store's whole view and the board's setNotes). Medians of
// several runs; prints figures beside their limit, checks nothing.
#include "benchnotes.h"
#include "board/board.h"
#include "board/boardreload.h"
#include "board/mainwindow.h"
#include "notes/activestore.h"
#include "paintnow.h"
#include "session/session.h"
#include "support/recordingserver.h"
#include "support/testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLineEdit>
#include <QScrollBar>
#include <QHash>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr double kLimitMs = 16;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// The GUI thread's processor time in ms: waiting for the answer costs it nothing.
double threadMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

ScriptedReply feedAnswer(const QJsonObject& changed, int n)
{
    return ScriptedReply::json(200, {{QStringLiteral("cursor"), QStringLiteral("c%1").arg(n)},
                                     {QStringLiteral("notes"), QJsonArray{changed}},
                                     {QStringLiteral("deleted"), QJsonArray()}});
}

// Runs the event loop until done, sleeping while nothing comes: the thread's processor time
// counts only what it does.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(50);
    while (!done() && !clock.hasExpired(timeoutMs))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 50000;
    RecordingServer server;
    server.listen();
    server.setKeepAlive(true);
    ClientTestState state(server.origin());
    state.store.keepsCacheKey = true;
    Session::token = QStringLiteral("bench");
    Session::email = QStringLiteral("bench@example.org");
    constexpr int kNever = 24 * 3600 * 1000;
    ReloadSchedule::setTimings(kNever, kNever, kNever);
    if (!openLocalStore(Session::email)) {
        std::fprintf(stderr, "the local store does not open\n");
        return 1;
    }
    server.answerAside("/api/me");
    server.answerAside("/api/notes?archived=true",
                       ScriptedReply::json(200, {{QStringLiteral("notes"), QJsonArray()}}));
    QJsonArray notes = benchNotes(count, true);
    server.enqueue(ScriptedReply::json(200, {{QStringLiteral("notes"), notes}})
                       .withHeader("Larkpad-Cursor", "c1"));
    server.enqueue(ScriptedReply::held()); // the feed waits until a change is released

    auto* window = new MainWindow(nullptr);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        std::printf("window not exposed\n");
    auto* board = window->findChild<Board*>(QStringLiteral("boardScroll"));
    auto* search = window->findChild<QLineEdit*>(QStringLiteral("searchEdit"));
    NoteStore& store = window->noteStore();
    if (!waitFor([&] { return board->shownCount() == count && server.heldCount() == 1; })) {
        std::fprintf(stderr, "the list or the feed did not come\n");
        return 1;
    }
    board->measureAll();
    waitFor([&] { return board->indexed(); });
    paintNow(window);
    std::printf("Board with a local store, %d notes, one note changed by the change feed\n",
                count);

    int answers = 1;
    bool arrived = false;
    double arrivedCpu = 0;
    // Said once the store, the list and the board have changed.
    QObject::connect(&store, &NoteStore::changedElsewhere, window, [&] {
        arrived = true;
        arrivedCpu = threadMs();
    });
    const auto round = [&](const char* what, int runs) {
        QList<double> cpu, toBoard, wall;
        int remade = 0;
        for (int i = 0; i < runs; ++i) {
            // A note in the middle of the list changes: it goes to the top of the board.
            const QJsonArray now = store.notes();
            QJsonObject changed = now.at(count / 2).toObject();
            changed.insert(QStringLiteral("title"), QStringLiteral("Changed elsewhere %1").arg(i));
            changed.insert(QStringLiteral("rev"), 100 + answers);
            // The cards by note, to tell those made anew afterwards (the changed note's, if it
            // had one) from those kept; read now, as a card retired is gone by then.
            QHash<QString, QFrame*> had;
            for (QFrame* card : board->cards())
                had.insert(card->property("noteId").toString(), card);
            // The feed's next request is waiting before its answer is released.
            waitFor([&] { return server.heldCount() == 1; });
            server.enqueue(ScriptedReply::held());
            arrived = false;
            server.releaseHeld(feedAnswer(changed, ++answers));
            QElapsedTimer clock;
            clock.start();
            const double startCpu = threadMs();
            waitFor([&] { return arrived; });
            toBoard.append(arrivedCpu - startCpu);
            paintNow(window);
            cpu.append(threadMs() - startCpu);
            wall.append(clock.nsecsElapsed() / 1e6);
            const QList<QFrame*> after = board->cards();
            remade = int(std::count_if(after.cbegin(), after.cend(), [&](QFrame* card) {
                const QString id = card->property("noteId").toString();
                return had.contains(id) && had.value(id) != card;
            }));
            // The board's idle work (the new card's neighbours, its height) is not counted.
            waitFor([&] { return !board->measuring(); }, 5000);
        }
        std::printf("  %s: GUI thread to the board changed %.1f ms (limit %.0f), with its paint "
                    "%.1f ms; wall %.1f ms; cards of notes shown before made again %d of %lld\n",
                    what, median(toBoard), kLimitMs, median(cpu), median(wall), remade,
                    qint64(board->cards().size()));
    };

    round("at the top, no search", 7);
    // Scrolled down, a card holding the focus, a search in force that finds every note.
    board->verticalScrollBar()->setValue(board->verticalScrollBar()->maximum() / 2);
    paintNow(window);
    if (!board->cards().isEmpty())
        board->cards().constLast()->setFocus();
    search->setText(QStringLiteral("some text"));
    paintNow(window);
    const int scrolled = board->verticalScrollBar()->value();
    round("scrolled half way, a search and the focus on a card", 7);
    std::printf("  scroll position kept: %s, search kept: %s, focus on a card: %s\n",
                board->verticalScrollBar()->value() == scrolled ? "yes" : "no",
                search->text() == QStringLiteral("some text") && board->shownCount() == count
                    ? "yes"
                    : "no",
                QApplication::focusWidget() && board->isAncestorOf(QApplication::focusWidget())
                    ? "yes"
                    : "no");

    // What a new list cost for the same change: the store's whole view and setNotes.
    QList<double> view, setNotes;
    for (int i = 0; i < 5; ++i) {
        double start = threadMs();
        const QJsonArray whole = localStore()->view(false);
        view.append(threadMs() - start);
        start = threadMs();
        const Board::ViewAnchor anchor = board->viewAnchor();
        board->setNotes(whole);
        board->setFilter(search->text());
        board->restoreView(anchor);
        paintNow(window);
        setNotes.append(threadMs() - start);
        waitFor([&] { return !board->measuring(); }, 5000);
    }
    std::printf("  as a new list, for comparison: the store's view %.1f ms + setNotes, search "
                "and paint %.1f ms = %.1f ms\n",
                median(view), median(setNotes), median(view) + median(setNotes));
    store.stopFollowing();
    delete window;
    return 0;
}
