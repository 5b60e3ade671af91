// Board timings at 100, 1,000 and 5,000 notes: a search keystroke that keeps every card, one
// that keeps about a tenth, and a full refresh whose list reply comes from a local HTTP fixture
// that already holds it (so it includes the loopback request and the JSON parse). Every timed
// keystroke replaces a full board of the same kind (all cards by all cards, a tenth by a
// tenth); every refresh draws all cards on a board emptied beforehand, untimed.
// Each time runs from the action until the board is painted: deferred deletions done, posted
// layout requests handled, and the whole window repainted at once. Prints medians; checks
// nothing.
#include "mainwindow.h"
#include "recordingserver.h"
#include "session.h"
#include "testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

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

void paintNow(QWidget* window)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    window->repaint();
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

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    RecordingServer server;
    server.listen();
    ClientTestState state(server.origin());
    Session::token = QStringLiteral("bench");

    std::printf("Board, %s platform; median ms from the action to the painted board\n",
                qPrintable(QGuiApplication::platformName()));
    std::printf("%6s %5s | %18s %8s | %18s %8s | %8s\n", "notes", "runs", "keystroke, all kept",
                "cards", "keystroke, tenth", "cards", "refresh");
    std::fflush(stdout);

    // Fewer runs where one rendering takes long.
    const QList<QPair<int, int>> sizes{{100, 11}, {1000, 5}, {5000, 1}};
    const ScriptedReply emptyList =
        ScriptedReply::json(200, QJsonObject{{QStringLiteral("notes"), QJsonArray()}});
    for (const auto& [count, runs] : sizes) {
        server.enqueue(emptyList);
        auto* board = new MainWindow(nullptr);
        board->show();
        if (!QTest::qWaitForWindowExposed(board))
            std::printf("window not exposed\n");
        server.setDefaultReply(
            ScriptedReply::json(200, QJsonObject{{QStringLiteral("notes"), generateNotes(count)}}));
        auto* search = board->findChild<QLineEdit*>(QStringLiteral("searchEdit"));

        // A refresh that draws every card on an emptied board.
        const double refresh = medianMs(
            runs, board,
            [&server, &emptyList, board](int run) {
                if (run > 0) {
                    server.enqueue(emptyList);
                    board->refresh();
                }
            },
            [board](int) { board->refresh(); });

        // Typing "e" and taking it back both keep every card.
        const double all = medianMs(runs, board, {}, [search](int run) {
            QTest::keyClick(search, run % 2 ? Qt::Key_Backspace : Qt::Key_E);
        });
        const int allCards = cardCount(board);

        // "trave" and "travel" both keep the tenth labelled travel.
        search->setText(QStringLiteral("trave"));
        paintNow(board);
        const double tenth = medianMs(runs, board, {}, [search](int run) {
            QTest::keyClick(search, run % 2 ? Qt::Key_Backspace : Qt::Key_L);
        });
        const int tenthCards = cardCount(board);

        std::printf("%6d %5d | %18.1f %8d | %18.1f %8d | %8.1f\n", count, runs, all, allCards,
                    tenth, tenthCards, refresh);
        std::fflush(stdout);
        delete board;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
