// Mouse releases on a card open the editor with the listed note; the pin button never does.
// Clicks go through the window, so the toolkit picks the widget under the mouse.
#include "boardharness.h"

#include <QWindow>

class BoardClicks : public QObject {
    Q_OBJECT

private slots:
    void releaseOpensEditor_data();
    void releaseOpensEditor();
    void pinNeverOpensEditor_data();
    void pinNeverOpensEditor();
};

namespace {

// Two notes share id "a" and one has no id, so the tests can tell which note a click on a given
// card hands to the editor.
const char* const kNotes = R"([
    {"id": "a", "title": "First a", "body": "the first"},
    {"id": "b", "title": "Only b", "body": "text", "labels": ["work"]},
    {"id": "a", "title": "Second a", "labels": ["home", "ideas"],
     "checklist": [{"text": "eggs"}, {"text": "flour", "done": true}]},
    {"title": "No id"}
])";

// The point in board coordinates to click: the middle of the named child of the card, or a
// spot in the card's margin.
QPoint targetPoint(QWidget* board, QFrame* card, const QString& child)
{
    // A point 6 pixels in from the card's corner, assumed to be margin rather than a child.
    if (child.isEmpty())
        return card->mapTo(board, QPoint(6, 6));
    QWidget* widget = card->findChild<QWidget*>(child);
    // A missing child gives (-1, -1), which the caller's rect check rejects.
    return widget ? widget->mapTo(board, widget->rect().center()) : QPoint(-1, -1);
}

} // namespace

void BoardClicks::releaseOpensEditor_data()
{
    QTest::addColumn<int>("card");
    QTest::addColumn<QString>("target"); // empty: the card's margin
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<int>("expectedNote");

    QTest::newRow("left on a card") << 1 << QString() << Qt::LeftButton << 1;
    QTest::newRow("right on a card") << 1 << QString() << Qt::RightButton << 1;
    QTest::newRow("middle on a card") << 1 << QString() << Qt::MiddleButton << 1;
    QTest::newRow("left on a title") << 1 << QStringLiteral("cardTitle") << Qt::LeftButton << 1;
    QTest::newRow("right on a text") << 1 << QStringLiteral("cardBody") << Qt::RightButton << 1;
    QTest::newRow("middle on labels") << 1 << QStringLiteral("cardLabels") << Qt::MiddleButton << 1;
    // Clicking the second card with id "a" is expected to open note 0, the first listed note with
    // that id.
    QTest::newRow("shared id: left on the card") << 2 << QString() << Qt::LeftButton << 0;
    QTest::newRow("shared id: right on a checklist row")
        << 2 << QStringLiteral("cardChecklistItem") << Qt::RightButton << 0;
    QTest::newRow("shared id: middle on labels")
        << 2 << QStringLiteral("cardLabels") << Qt::MiddleButton << 0;
    // The note without an id is expected to open as itself.
    QTest::newRow("no id") << 3 << QStringLiteral("cardTitle") << Qt::LeftButton << 3;
}

void BoardClicks::releaseOpensEditor()
{
    QFETCH(int, card);
    QFETCH(QString, target);
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, expectedNote);

    BoardHarness h;
    const QJsonArray notes = jsonArray(kNotes);
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    // Requests sent while the board loaded are cleared, so only those caused by the click are
    // checked.
    h.server.clearRequests();

    const QPoint point = targetPoint(board, h.cards().at(card), target);
    // Fails early when the child is missing or the point lies outside the window.
    QVERIFY(board->rect().contains(point));
    // Clicking through the window handle has the toolkit pick the widget under the point, as with
    // a real mouse.
    QTest::mouseClick(board->windowHandle(), button, {}, point);

    QCOMPARE(board->opened.size(), 1);
    // The whole note object is compared, so a note with the same id but other fields fails.
    QCOMPARE(board->opened.at(0), notes.at(expectedNote).toObject());
    // Opening the editor by itself sends nothing to the server.
    QVERIFY(h.server.requests().isEmpty());
}

void BoardClicks::pinNeverOpensEditor_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("releasedOnCard");
    QTest::addColumn<bool>("pinSent");

    // Only a left press and release both on the pin sends requests; other buttons, or a release
    // moved onto the card, send none.
    QTest::newRow("left") << Qt::LeftButton << false << true;
    QTest::newRow("right") << Qt::RightButton << false << false;
    QTest::newRow("middle") << Qt::MiddleButton << false << false;
    QTest::newRow("left, released on the card") << Qt::LeftButton << true << false;
    QTest::newRow("right, released on the card") << Qt::RightButton << true << false;
}

void BoardClicks::pinNeverOpensEditor()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, releasedOnCard);
    QFETCH(bool, pinSent);

    BoardHarness h;
    RecordingBoard* board = h.openShown(jsonArray(kNotes));
    QVERIFY(board);
    h.server.clearRequests();

    QFrame* card = h.cards().at(1);
    const QPoint pin = targetPoint(board, card, QStringLiteral("pinButton"));
    const QPoint release =
        releasedOnCard ? targetPoint(board, card, QStringLiteral("cardTitle")) : pin;
    // Press and release are sent separately so the release can land somewhere other than the
    // press.
    QTest::mousePress(board->windowHandle(), button, {}, pin);
    QTest::mouseRelease(board->windowHandle(), button, {}, release);

    QVERIFY(board->opened.isEmpty());
    // A pin sends two requests, the first addressed to note b.
    QCOMPARE(h.server.requests().size(), pinSent ? 2 : 0);
    if (pinSent)
        QCOMPARE(h.server.requests().at(0).target, QByteArray("/api/notes/b"));
}

QTEST_MAIN(BoardClicks)
#include "tst_board_clicks.moc"
