// Where the board puts its cards without a grid layout: the same places and heights as the
// toolkit's grid gives them, only near the viewport, and nothing that moves while heights
// further down are still being measured.
#include "support/boardharness.h"

#include <QGridLayout>
#include <QScrollBar>

#include <memory>

// Checks that the board places and sizes its cards exactly as a three-column QGridLayout with
// margins of 14 and spacing of 12 would, while keeping widgets only for cards near the viewport.
// Each slot builds its own BoardHarness, opens a board on JSON notes, and then waits for
// measuring, forces it with measureAll, or scrolls. It compares card geometries keyed by each
// card's noteId property. Scrolling changes which cards exist as widgets, so tests read h.cards()
// again after every scroll rather than keeping pointers across it.
class BoardLayout : public QObject {
    Q_OBJECT

private slots:
    void sameAsTheToolkitsGrid();
    void scrollingToTheEndShowsTheLastCard();
    void cardScrolledAwayAndBackKeepsItsContent();
    void resizingKeepsThreePerRow_data();
    void resizingKeepsThreePerRow();
    void cardsInViewDoNotMoveWhileMeasuring();
    void searchWhileMeasuringEndsAsTallAsItsRows();
    void cardsPackTheirTextsToTheTop();
};

namespace {

// Joins count copies of word with single spaces, so words(3, "ab") gives "ab ab ab"; used to make
// long texts that can wrap at spaces.
QString words(int count, const QString& word)
{
    QStringList all;
    for (int i = 0; i < count; ++i)
        all.append(word);
    return all.join(QLatin1Char(' '));
}

// Notes of every shape a card takes.
QJsonArray shapes()
{
    QJsonArray checklist;
    // Twelve items, with those at indices 0, 3, 6 and 9 marked done, so both states of a checklist
    // item appear.
    for (int i = 0; i < 12; ++i)
        checklist.append(
            QJsonObject{{"text", QStringLiteral("item %1").arg(i)}, {"done", i % 3 == 0}});
    // Sixty characters with no space, so wrapping cannot break it between words.
    const QString longWord = QString(60, QLatin1Char('w'));
    // Sixteen notes with distinct ids, which matter because geometries() keys on the id; the last
    // one, at index 15, is "everything", which cardScrolledAwayAndBackKeepsItsContent reuses.
    QJsonArray notes{
        QJsonObject{{"id", "empty"}},
        QJsonObject{{"id", "title"}, {"title", "Plan"}},
        QJsonObject{{"id", "long title"}, {"title", words(20, QStringLiteral("heading"))}},
        QJsonObject{{"id", "400"}, {"title", "Body"}, {"body", QString(400, QLatin1Char('a'))}},
        QJsonObject{{"id", "long body"}, {"body", words(200, QStringLiteral("word"))}},
        QJsonObject{{"id", "lines"}, {"body", "one\n\ntwo\nthree\n"}},
        QJsonObject{{"id", "tabs"}, {"body", "a\tb\tc"}},
        QJsonObject{{"id", "unbroken"}, {"body", longWord}},
        QJsonObject{{"id", "12 items"}, {"title", "Items"}, {"checklist", checklist}},
        QJsonObject{{"id", "long item"},
                    {"checklist", QJsonArray{QJsonObject{{"text", words(30, "milk")}}}}},
        QJsonObject{{"id", "labels"}, {"title", "L"}, {"labels", QJsonArray{"work", "home"}}},
        QJsonObject{{"id", "many labels"}, {"labels", QJsonArray{words(12, "label"), "x", "y"}}},
        QJsonObject{{"id", "emoji"}, {"title", "Trip ✈️ 🏖"}, {"body", "Sun 🌞 and sea 🌊"}},
        QJsonObject{{"id", "cjk"}, {"title", "会议记录"}, {"body", QString(120, QChar(0x6F22))}},
        QJsonObject{{"id", "accents"}, {"title", "Café déjà vu"}, {"body", "Ærø ŝŭŝ Œuvre"}},
        QJsonObject{{"id", "everything"},
                    {"title", words(8, "Title")},
                    {"body", "x"},
                    {"labels", QJsonArray{"a"}},
                    {"pinned", true}},
    };
    return notes;
}

// Ids run from n0 to n{count-1}. The body word count is 1 + (i*7) % 60, between 1 and 60; for i =
// 9 that is 1 + 63 % 60 = 4 words. Neighbouring rows therefore get different heights.
QJsonArray manyNotes(int count)
{
    QJsonArray notes;
    for (int i = 0; i < count; ++i)
        notes.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)},
                                 {"title", QStringLiteral("Note %1").arg(i)},
                                 {"body", words(1 + (i * 7) % 60, QStringLiteral("text"))}});
    return notes;
}

// Maps each card's noteId to its geometry in its parent's coordinates; two cards with the same id
// would keep only the later one.
QMap<QString, QRect> geometries(const QList<QFrame*>& cards)
{
    QMap<QString, QRect> found;
    for (QFrame* card : cards)
        found.insert(card->property("noteId").toString(), card->geometry());
    return found;
}

// Joins every label's text in findChildren order with '|', so comparing two results checks both
// the texts and their order.
QString cardTexts(QFrame* card)
{
    QStringList texts;
    for (QLabel* label : card->findChildren<QLabel*>())
        texts.append(label->text());
    return texts.join(QLatin1Char('|'));
}

// The viewport's rectangle in the board's content.
QRect inView(Board* area)
{
    // Card geometries are in the content's coordinates, so the two scroll positions give the
    // viewport's top-left corner there.
    return QRect(QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value()),
                 area->viewport()->size());
}

} // namespace

void BoardLayout::sameAsTheToolkitsGrid()
{
    BoardHarness h;
    const QJsonArray notes = shapes();
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    // The cards below the view are made in short turns while the event loop is idle.
    QTRY_COMPARE(h.cards().size(), notes.size());
    // Taken only after every card exists, so the map holds one rectangle per note.
    const QMap<QString, QRect> ours = geometries(h.cards());

    // The same cards in the grid the board used to have, as wide as the board's content.
    QWidget reference;
    // The reference grid uses the same margins, spacing and top alignment that the expected
    // positions in the other tests assume.
    auto* grid = new QGridLayout(&reference);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setSpacing(12);
    grid->setAlignment(Qt::AlignTop);
    for (int i = 0; i < notes.size(); ++i)
        grid->addWidget(board->makeCard(notes.at(i).toObject()), i / 3, i % 3);
    // Given the board content's width and a large height. With AlignTop, the rows keep their own
    // heights instead of sharing the spare space.
    reference.resize(h.find<QWidget>("gridHost")->width(), 4000);
    reference.show();
    // Waiting for exposure lets the grid run its layout before the geometries are read.
    QVERIFY(QTest::qWaitForWindowExposed(&reference));
    QList<QFrame*> theirCards = reference.findChildren<QFrame*>(QStringLiteral("noteCard"));
    const QMap<QString, QRect> theirs = geometries(theirCards);
    // Each card made by makeCard must carry the object name noteCard, or this count falls short.
    QCOMPARE(theirs.size(), notes.size());

    // Compares every card, and on a mismatch reports both rectangles so the differing edge is
    // visible.
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it)
        QVERIFY2(ours.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1: ours %2,%3 %4x%5, the grid's %6,%7 %8x%9")
                                .arg(it.key())
                                .arg(ours.value(it.key()).x())
                                .arg(ours.value(it.key()).y())
                                .arg(ours.value(it.key()).width())
                                .arg(ours.value(it.key()).height())
                                .arg(it.value().x())
                                .arg(it.value().y())
                                .arg(it.value().width())
                                .arg(it.value().height())));
}

void BoardLayout::scrollingToTheEndShowsTheLastCard()
{
    BoardHarness h;
    RecordingBoard* board = h.openShown(manyNotes(3000));
    QVERIFY(board);
    Board* area = h.boardArea();
    // Measuring every height first makes the scroll bar's maximum final before the test jumps to
    // it.
    area->measureAll();
    // Only the cards near the viewport are widgets.
    QVERIFY2(h.cards().size() < 120, qPrintable(QString::number(h.cards().size())));

    // Jumping to the maximum has to make widgets for the last rows and drop those at the top.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    QFrame* last = h.cards().last();
    // The last widget is the last note, n2999.
    QCOMPARE(last->property("noteId").toString(), QStringLiteral("n2999"));
    QVERIFY(inView(area).contains(last->geometry()));
    // 2999 % 3 == 2 puts n2999 in the third column, at x = 14 + 2 * 312 = 638.
    QCOMPARE(last->x(), 14 + 2 * 312);
    // The content ends one bottom margin of 14 below the last card.
    QCOMPARE(last->y() + last->height() + 14, h.find<QWidget>("gridHost")->height());
    // Still under the bound after the jump, so cards that left the view were dropped and not kept.
    QVERIFY(h.cards().size() < 120);
}

void BoardLayout::cardScrolledAwayAndBackKeepsItsContent()
{
    BoardHarness h;
    QJsonArray notes = manyNotes(600);
    // The first note becomes "everything", the shape with the most parts, so rebuilding it tests
    // the most content.
    notes.replace(0, shapes().at(15));
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    Board* area = h.boardArea();
    QFrame* first = h.cards().first();
    const QString texts = cardTexts(first);
    const QRect where = first->geometry();

    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    // Flushes deferred deletions, so any widget the scroll scheduled for deletion is gone before
    // the list of cards is read again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Compared as a bool so that a failure still shows the values; the first card must be some
    // other note once the top rows are far out of view.
    QCOMPARE(h.cards().first()->property("noteId").toString() == QLatin1String("everything"),
             false);
    // Back at the top, the card for "everything" must come back with the same label texts, the
    // same rectangle, and be visible.
    area->verticalScrollBar()->setValue(0);
    QFrame* again = h.cards().first();
    QCOMPARE(again->property("noteId").toString(), QStringLiteral("everything"));
    QCOMPARE(cardTexts(again), texts);
    QCOMPARE(again->geometry(), where);
    QVERIFY(again->isVisible());
}

void BoardLayout::resizingKeepsThreePerRow_data()
{
    QTest::addColumn<int>("width");
    // Only the 700 row is narrower than the 952 that three columns need, so only that row expects
    // a horizontal scroll bar.
    QTest::newRow("wide") << 1600;
    QTest::newRow("as started") << 1080;
    QTest::newRow("narrower than three cards") << 700;
}

void BoardLayout::resizingKeepsThreePerRow()
{
    QFETCH(int, width);
    BoardHarness h;
    RecordingBoard* board = h.openShown(manyNotes(10));
    QVERIFY(board);
    board->resize(width, 600);
    // Waits until the viewport has followed the new window width; processEvents then lets the
    // board lay out again at that width.
    QTRY_COMPARE(h.boardArea()->viewport()->width() <= width, true);
    QCoreApplication::processEvents();

    const QList<QFrame*> cards = h.cards();
    // Ten notes fit in view, so every one of them is a widget.
    QCOMPARE(cards.size(), 10);
    for (int i = 0; i < cards.size(); ++i) {
        // Column from index: card 4 is in column 1, at x = 14 + 312 = 326, and shares its top with
        // card 3, the first of its row.
        QCOMPARE(cards.at(i)->x(), 14 + (i % 3) * 312);
        QCOMPARE(cards.at(i)->y(), cards.at(i - i % 3)->y());
    }
    const QWidget* host = h.find<QWidget>("gridHost");
    // 952 is two margins of 14 plus three strides of 312 minus the spacing of 12 after the last
    // column. At 700 the host stays 952 wide; at 1600 it takes the viewport's width.
    QCOMPARE(host->width(), std::max(h.boardArea()->viewport()->width(), 952));
    // Narrower than three cards, the board scrolls sideways rather than dropping a column.
    QCOMPARE(h.boardArea()->horizontalScrollBar()->maximum() > 0, width < 952);
}

void BoardLayout::cardsInViewDoNotMoveWhileMeasuring()
{
    // Right after a load, heights far down are estimates. Jumping there measures every row
    // above first, so the cards in view stand where they stay once everything is measured.
    BoardHarness h;
    RecordingBoard* board = h.openShown(manyNotes(4000));
    QVERIFY(board);
    Board* area = h.boardArea();
    // Jumps halfway down right after opening, while heights far down are still estimates.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2);
    const QMap<QString, QRect> before = geometries(h.cards());
    QVERIFY(!before.isEmpty());

    area->measureAll();
    const QMap<QString, QRect> after = geometries(h.cards());
    // Only cards that intersect the view once everything is measured are held to their earlier
    // place; cards off screen may move.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (inView(area).intersects(it.value()))
            QCOMPARE(after.value(it.key()), it.value());

    // Idle measuring ends with every height known, and the board as tall as its rows.
    BoardHarness again;
    RecordingBoard* second = again.openShown(manyNotes(4000));
    QVERIFY(second);
    // Measuring continues in idle time; 20 seconds is the limit for 4000 notes.
    QTRY_VERIFY_WITH_TIMEOUT(!again.boardArea()->measuring(), 20000);
    const int idle = again.find<QWidget>("gridHost")->height();
    again.boardArea()->measureAll();
    // A full measure after idle measuring has finished must leave the content height unchanged.
    QCOMPARE(again.find<QWidget>("gridHost")->height(), idle);
}

void BoardLayout::searchWhileMeasuringEndsAsTallAsItsRows()
{
    // A search while heights are still being measured: measuring goes on over the cards it
    // keeps, then the rest, and the board ends as tall as the rows of the cards it shows.
    BoardHarness h;
    // 6000 notes, so measuring is certain to still be running when the filter is set; the next
    // check asserts that.
    QVERIFY(h.openShown(manyNotes(6000)));
    Board* area = h.boardArea();
    QVERIFY(area->measuring());
    area->setFilter(QStringLiteral("Note 1"));
    // The filter must not stop idle measuring; it has to end on its own before the height is
    // compared.
    QTRY_VERIFY_WITH_TIMEOUT(!area->measuring(), 20000);
    const int idle = h.find<QWidget>("gridHost")->height();
    area->measureAll();
    QCOMPARE(h.find<QWidget>("gridHost")->height(), idle);
}

void BoardLayout::cardsPackTheirTextsToTheTop()
{
    QJsonArray checklist;
    for (int i = 0; i < 8; ++i)
        checklist.append(QJsonObject{{"text", words(6, QStringLiteral("item"))}});
    const QJsonArray notes{
        QJsonObject{{"id", "travel"},
                    {"title", "Travel: Lisbon offsite"},
                    {"body", "Flights booked."},
                    {"labels", QJsonArray{"travel", "work"}}},
        QJsonObject{{"id", "tall"}, {"title", "Tall"}, {"checklist", checklist}},
        QJsonObject{{"id", "title only"}, {"title", "Plan"}},
    };
    BoardHarness h;
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    const QList<QFrame*> cards = h.cards();
    QCOMPARE(cards.size(), 3);
    // The row's height, taken from the tall middle card.
    const int rowHeight = cards.at(1)->height();

    for (int i : {0, 2}) {
        QFrame* card = cards.at(i);
        // The shorter cards at indices 0 and 2 are stretched to the row's height.
        QCOMPARE(card->height(), rowHeight);
        // The same card at its own height: the texts stand where they stand there.
        std::unique_ptr<QFrame> alone(board->makeCard(notes.at(i).toObject()));
        // A copy of the same note laid out at its own height for the card width, shown so that its
        // labels get real geometry.
        alone->resize(Board::kCardWidth, alone->heightForWidth(Board::kCardWidth));
        alone->show();
        QVERIFY(QTest::qWaitForWindowExposed(alone.get()));
        // The row must be at least twice the single card's height, so texts that spread out would
        // move far enough to be noticed.
        QVERIFY2(rowHeight >= 2 * alone->height(), qPrintable(QString::number(rowHeight)));

        const QList<QLabel*> texts = card->findChildren<QLabel*>();
        const QList<QLabel*> reference = alone->findChildren<QLabel*>();
        QVERIFY(!texts.isEmpty());
        // Labels are matched by position in findChildren order, and each must have the same
        // rectangle as in the single card.
        QCOMPARE(texts.size(), reference.size());
        for (int k = 0; k < texts.size(); ++k)
            QCOMPARE(texts.at(k)->geometry(), reference.at(k)->geometry());
        // The spare height lies between the last text and the pin row, which keeps its place
        // at the bottom.
        auto* pin = card->findChild<QPushButton*>(QStringLiteral("pinButton"));
        auto* pinAlone = alone->findChild<QPushButton*>(QStringLiteral("pinButton"));
        // The distance from the pin button's bottom to the card's bottom is the same in both
        // cards, so the pin row stays at the bottom.
        QCOMPARE(card->height() - pin->geometry().bottom(),
                 alone->height() - pinAlone->geometry().bottom());
    }
}

QTEST_MAIN(BoardLayout)
#include "tst_board_layout.moc"
