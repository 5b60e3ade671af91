// Search on the board while the index of a long list is still being built: a key never waits
// for it, and the board ends as it would have with the whole index.
#include "support/boardharness.h"

#include <QScrollBar>

class BoardSearch : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keyBeforeIndexIsCompleteEndsAsWithWholeIndex_data();
    void keyBeforeIndexIsCompleteEndsAsWithWholeIndex();
    void listReplacedWhileIndexingLeavesNoStaleCards_data();
    void listReplacedWhileIndexingLeavesNoStaleCards();
};

namespace {

constexpr int kRunNotes = 512;

// Every fifth note a garden; ids carry prefix, so two lists tell their cards apart.
QJsonArray gardenNotes(int count, const QString& prefix)
{
    QJsonArray notes;
    for (int i = 0; i < count; ++i)
        notes.append(QJsonObject{{"id", prefix + QString::number(i)},
                                 {"title", i % 5 == 0 ? QStringLiteral("Garden %1").arg(i)
                                                      : QStringLiteral("Plan %1").arg(i)},
                                 {"body", "text"}});
    return notes;
}

// Indexes count more runs of the board's list and delivers what the index posts.
void indexRuns(Board* area, int count)
{
    for (int i = 0; i < count; ++i)
        area->searchIndex().indexNextRun();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// The cards in the view, by id, with their places.
QStringList inView(const BoardHarness& h)
{
    Board* area = h.boardArea();
    const QRect view(QPoint(0, area->verticalScrollBar()->value()), area->viewport()->size());
    QStringList found;
    for (QFrame* card : h.cards())
        if (card->geometry().intersects(view))
            found.append(QStringLiteral("%1 at %2,%3")
                             .arg(card->property("noteId").toString())
                             .arg(card->x())
                             .arg(card->y()));
    return found;
}

// What the user sees: the count, the cards at the scroll position and at the end, the message.
struct Seen {
    int count = 0;
    QStringList here;
    QStringList atEnd;
    QString message;
};

Seen seen(const BoardHarness& h)
{
    Board* area = h.boardArea();
    QScrollBar* bar = area->verticalScrollBar();
    const int value = bar->value();
    Seen result{area->shownCount(), inView(h), {}, h.message()};
    bar->setValue(bar->maximum());
    result.atEnd = inView(h);
    bar->setValue(value);
    return result;
}

// The same search done again over the whole index, seen from the same scroll position.
Seen seenWithWholeIndex(const BoardHarness& h, const QString& text)
{
    QScrollBar* bar = h.boardArea()->verticalScrollBar();
    const int value = bar->value();
    h.search()->setText(QStringLiteral("-"));
    h.search()->setText(text);
    bar->setValue(value);
    return seen(h);
}

void compareSeen(const Seen& actual, const Seen& expected)
{
    QCOMPARE(actual.count, expected.count);
    QCOMPARE(actual.here, expected.here);
    QCOMPARE(actual.atEnd, expected.atEnd);
    QCOMPARE(actual.message, expected.message);
}

} // namespace

void BoardSearch::init()
{
    // The tests build the index themselves, one run at a time.
    SearchIndex::holdWorker(true);
}

void BoardSearch::cleanup()
{
    SearchIndex::holdWorker(false);
}

void BoardSearch::keyBeforeIndexIsCompleteEndsAsWithWholeIndex_data()
{
    QTest::addColumn<int>("runsBefore");
    QTest::addColumn<QStringList>("typed"); // one more run is built after each
    QTest::addColumn<bool>("scroll");

    QTest::newRow("no run built") << 0 << QStringList{"garden"} << false;
    QTest::newRow("one run built, scrolled meanwhile") << 1 << QStringList{"plan"} << true;
    QTest::newRow("only in the last run") << 0 << QStringList{"garden 1295"} << false;
    QTest::newRow("in no run") << 1 << QStringList{"zebra"} << false;
    QTest::newRow("changed before done") << 0 << QStringList{"gar", "garden 1"} << false;
    QTest::newRow("cleared before done") << 0 << QStringList{"plan", ""} << false;
}

void BoardSearch::keyBeforeIndexIsCompleteEndsAsWithWholeIndex()
{
    QFETCH(int, runsBefore);
    QFETCH(QStringList, typed);
    QFETCH(bool, scroll);
    const int count = 1300; // three runs, the last one short
    const int runs = (count + kRunNotes - 1) / kRunNotes;

    BoardHarness h;
    QVERIFY(h.openShown(gardenNotes(count, QStringLiteral("n"))));
    Board* area = h.boardArea();
    QTRY_COMPARE(area->shownCount(), count);
    QVERIFY(!area->indexed());
    indexRuns(area, runsBefore);

    int built = runsBefore;
    for (const QString& text : typed) {
        h.search()->setText(text);
        // The first of the cards the whole index finds, and never "nothing found" before the
        // index could know.
        QCOMPARE(area->searchPending(), !text.isEmpty());
        if (area->searchPending())
            QCOMPARE(h.message(), QString());
        indexRuns(area, 1);
        ++built;
    }

    QScrollBar* bar = area->verticalScrollBar();
    QMap<QFrame*, QRect> before;
    if (scroll) {
        QVERIFY(area->searchPending());
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum() / 2);
    }
    const int scrolledTo = bar->value();
    for (QFrame* card : h.cards())
        before.insert(card, card->geometry());

    indexRuns(area, runs - built);
    QVERIFY(area->indexed());
    QVERIFY(!area->searchPending());
    // The cards shown stay where they were, as does the view.
    QCOMPARE(bar->value(), scrolledTo);
    const QList<QFrame*> after = h.cards();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY(after.contains(it.key()));
        QCOMPARE(it.key()->geometry(), it.value());
    }
    QCOMPARE(h.search()->text(), typed.last());

    const Seen final = seen(h);
    compareSeen(final, seenWithWholeIndex(h, typed.last()));
}

void BoardSearch::listReplacedWhileIndexingLeavesNoStaleCards_data()
{
    QTest::addColumn<int>("replacement"); // how many notes the new list holds

    QTest::newRow("long list") << 1300;
    QTest::newRow("list of one run, indexed at once") << 300;
}

void BoardSearch::listReplacedWhileIndexingLeavesNoStaleCards()
{
    QFETCH(int, replacement);
    BoardHarness h;
    QVERIFY(h.openShown(gardenNotes(1300, QStringLiteral("a"))));
    Board* area = h.boardArea();
    QTRY_COMPARE(area->shownCount(), 1300);
    indexRuns(area, 1);
    h.search()->setText(QStringLiteral("garden"));
    QVERIFY(area->searchPending());
    QVERIFY(area->shownCount() > 0);

    // A reload brings other notes while the search is in force: the first list's index is
    // never built to its end, the new one is searched in full at once, and the view keeps its
    // place.
    QScrollBar* bar = area->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int scrolledTo = bar->value();
    h.server.enqueue(listReply(gardenNotes(replacement, QStringLiteral("b"))));
    h.board->refresh();
    QTRY_VERIFY2(!h.shownIds().isEmpty() && h.shownIds().constFirst().startsWith(QLatin1Char('b')),
                 qPrintable(QStringLiteral("%1 shown, %2 cards, first %3")
                                .arg(area->shownCount())
                                .arg(h.shownIds().size())
                                .arg(h.shownIds().value(0))));
    QVERIFY(area->indexed());
    QVERIFY(!area->searchPending());
    if (bar->maximum() >= scrolledTo)
        QCOMPARE(bar->value(), scrolledTo);
    QCOMPARE(h.search()->text(), QStringLiteral("garden"));

    const Seen final = seen(h);
    QCOMPARE(final.count, (replacement + 4) / 5);
    QVERIFY(!final.here.isEmpty());
    for (const QString& id : final.here + final.atEnd)
        QVERIFY2(id.startsWith(QLatin1Char('b')), qPrintable(id));
    compareSeen(final, seenWithWholeIndex(h, QStringLiteral("garden")));
}

QTEST_MAIN(BoardSearch)
#include "tst_board_search.moc"
