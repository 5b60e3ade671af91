// Mouse releases on a card open the editor with the listed note; the pin button never does.
// Clicks go through the window, so the toolkit picks the widget under the mouse. Cards open
// from the keyboard and from assistive tools too, and the board's shortcuts work.
#include "support/boardharness.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QWindow>

class BoardClicks : public QObject {
    Q_OBJECT

private slots:
    void releaseOpensEditor_data();
    void releaseOpensEditor();
    void pinNeverOpensEditor_data();
    void pinNeverOpensEditor();
    void keysOpenAFocusedCard_data();
    void keysOpenAFocusedCard();
    void tabReachesCardsWithAVisibleRing();
    void assistiveToolsPressACard();
    void shortcuts();
    void composerKeepsTheFocus_data();
    void composerKeepsTheFocus();
};

namespace {

// Notes 0 and 2 share id "a" and note 3 has none. The rows expect card 2 to open note 0, so with a
// shared id the first listed note with that id opens, while the note without an id opens itself.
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
    // An empty child name picks a point 6 px in from the card's top-left corner, used as a spot on
    // the card's margin.
    if (child.isEmpty())
        return card->mapTo(board, QPoint(6, 6));
    QWidget* widget = card->findChild<QWidget*>(child);
    // A missing child gives (-1, -1), which lies outside the board, so the caller's contains check
    // fails instead of clicking somewhere else.
    return widget ? widget->mapTo(board, widget->rect().center()) : QPoint(-1, -1);
}

} // namespace

// Left, right and middle releases all open the editor, over the margin as well as over the title,
// body, labels or a checklist row.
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
    QTest::newRow("shared id: left on the card") << 2 << QString() << Qt::LeftButton << 0;
    QTest::newRow("shared id: right on a checklist row")
        << 2 << QStringLiteral("cardChecklistItem") << Qt::RightButton << 0;
    QTest::newRow("shared id: middle on labels")
        << 2 << QStringLiteral("cardLabels") << Qt::MiddleButton << 0;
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
    // Requests made while loading are cleared, so the empty check below shows that opening a card
    // sends nothing.
    h.server.clearRequests();

    const QPoint point = targetPoint(board, h.cards().at(card), target);
    QVERIFY(board->rect().contains(point));
    // Clicking through the window handle lets the toolkit send the events to the widget under the
    // point rather than straight to the card.
    QTest::mouseClick(board->windowHandle(), button, {}, point);

    QCOMPARE(board->opened.size(), 1);
    // The opened note must equal the listed JSON object exactly, not just share its id, which is
    // what tells the two notes with id "a" apart.
    QCOMPARE(board->opened.at(0), notes.at(expectedNote).toObject());
    QVERIFY(h.server.requests().isEmpty());
}

// Only a left press and release both on the pin sends a pin change; other buttons, or a release
// moved onto the card's title, send nothing, and none of them opens the editor.
void BoardClicks::pinNeverOpensEditor_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("releasedOnCard");
    QTest::addColumn<bool>("pinSent");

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
    QTest::mousePress(board->windowHandle(), button, {}, pin);
    QTest::mouseRelease(board->windowHandle(), button, {}, release);

    QVERIFY(board->opened.isEmpty());
    // A pin change leaves two requests, the first addressed to /api/notes/b, the note with id "b".
    QCOMPARE(h.server.requests().size(), pinSent ? 2 : 0);
    if (pinSent)
        QCOMPARE(h.server.requests().at(0).target, QByteArray("/api/notes/b"));
}

// Return, keypad Enter and Space open a focused card; Shift+Return and a plain letter do not.
void BoardClicks::keysOpenAFocusedCard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("opens");

    QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers() << true;
    // Keypad Enter is sent with the keypad modifier set, as it arrives from a real keypad.
    QTest::newRow("Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                           << true;
    QTest::newRow("Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers() << true;
    QTest::newRow("Shift+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                  << false;
    QTest::newRow("a letter") << int(Qt::Key_A) << Qt::KeyboardModifiers() << false;
}

void BoardClicks::keysOpenAFocusedCard()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, opens);

    BoardHarness h;
    const QJsonArray notes = jsonArray(kNotes);
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    QFrame* card = h.cards().at(1);
    // Focus is given with the tab reason, the same way it arrives from the keyboard.
    card->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card, Qt::Key(key), modifiers);

    QCOMPARE(board->opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(board->opened.at(0), notes.at(1).toObject());
}

void BoardClicks::tabReachesCardsWithAVisibleRing()
{
    BoardHarness h;
    RecordingBoard* board = h.openShown(jsonArray(kNotes));
    QVERIFY(board);
    QApplication::setActiveWindow(board);
    QVERIFY(QTest::qWaitForWindowActive(board));

    QFrame* card = h.cards().at(0);
    // The pixel at x=1, halfway down the card's edge, is sampled before the card has focus so the
    // ring can be compared against it.
    const QColor edgeBefore = card->grab().toImage().pixelColor(1, card->height() / 2);
    h.search()->setFocus();
    // Tabs from the search field at most 20 times, so a focus chain that never reaches the card
    // ends the loop and fails the comparison below.
    for (int i = 0; i < 20 && QApplication::focusWidget() != card; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), card);

    // A ring in the brand amber on the card's edge, gone again with the focus.
    const QColor edge = card->grab().toImage().pixelColor(1, card->height() / 2);
    // Loose ranges rather than one exact colour; the colour's name is printed on failure.
    QVERIFY2(edge.red() > 200 && edge.green() > 120 && edge.green() < 190 && edge.blue() < 80,
             qPrintable(edge.name()));
    QVERIFY(edgeBefore != edge);
    QTest::keyClick(card, Qt::Key_Tab);
    // Tabbing on must bring back the exact earlier pixel, so the ring is drawn only while the card
    // has focus.
    QCOMPARE(card->grab().toImage().pixelColor(1, card->height() / 2), edgeBefore);
}

void BoardClicks::assistiveToolsPressACard()
{
    BoardHarness h;
    const QJsonArray notes = jsonArray(kNotes);
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);

    // The card is exposed as a button named after its note's title, offering a press action.
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(h.cards().at(1));
    QVERIFY(card);
    QCOMPARE(card->role(), QAccessible::Button);
    QCOMPARE(card->text(QAccessible::Name), QStringLiteral("Only b"));
    QAccessibleActionInterface* actions = card->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));

    // The press returns at once; the card opens from the event loop.
    actions->doAction(QAccessibleActionInterface::pressAction());
    // Checked straight after doAction to show the open is deferred; QTRY_COMPARE then runs the
    // event loop until it happens.
    QVERIFY(board->opened.isEmpty());
    QTRY_COMPARE(board->opened.size(), 1);
    QCOMPARE(board->opened.at(0), notes.at(1).toObject());
}

void BoardClicks::shortcuts()
{
    BoardHarness h;
    RecordingBoard* board = h.openShown(jsonArray(kNotes));
    QVERIFY(board);
    QApplication::setActiveWindow(board);
    QVERIFY(QTest::qWaitForWindowActive(board));
    h.server.clearRequests();

    // Ctrl+F from a card puts the focus in the search field.
    h.cards().at(0)->setFocus();
    // Ctrl+F is sent to the card rather than the window, so the shortcut has to work while a card
    // has focus.
    QTest::keyClick(h.cards().at(0), Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), h.search());

    // Ctrl+Return in the composer adds the note, Ctrl+Enter too.
    auto* title = h.find<QLineEdit>("newTitleEdit");
    auto* body = h.find<QPlainTextEdit>("newBodyEdit");
    title->setText(QStringLiteral("From the keyboard"));
    body->setFocus();
    QTest::keyClick(body, Qt::Key_Return, Qt::ControlModifier);
    // Adding a note leaves two requests, the first the POST carrying the typed title.
    QCOMPARE(h.server.requests().size(), 2);
    QCOMPARE(h.server.requests().at(0).method, QByteArray("POST"));
    QCOMPARE(jsonObject(h.server.requests().at(0).body).value("title").toString(),
             QStringLiteral("From the keyboard"));
    QCOMPARE(body->toPlainText(), QString()); // no line break typed

    h.server.clearRequests();
    title->setText(QStringLiteral("Again"));
    title->setFocus();
    // Ctrl with keypad Enter from the title field adds the note too.
    QTest::keyClick(title, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QCOMPARE(h.server.requests().size(), 2);
    QCOMPARE(h.server.requests().at(0).method, QByteArray("POST"));
}

// For each of the three composer widgets: after a 201 the focus goes to the title field, after a
// 500 it stays where it was.
void BoardClicks::composerKeepsTheFocus_data()
{
    QTest::addColumn<QString>("from"); // where the keyboard was when the note was sent
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("focusAfter");

    for (const char* from : {"newTitleEdit", "newBodyEdit", "addNoteButton"}) {
        QTest::addRow("from %s, added", from) << from << 201 << "newTitleEdit";
        QTest::addRow("from %s, failed", from) << from << 500 << from;
    }
}

void BoardClicks::composerKeepsTheFocus()
{
    // The composer is disabled while its note is on the way, which takes the keyboard from it:
    // the next note's title must not go nowhere.
    QFETCH(QString, from);
    QFETCH(int, status);
    QFETCH(QString, focusAfter);

    BoardHarness h;
    RecordingBoard* board = h.openShown(jsonArray(kNotes));
    QVERIFY(board);
    QApplication::setActiveWindow(board);
    QVERIFY(QTest::qWaitForWindowActive(board));
    auto* title = h.find<QLineEdit>("newTitleEdit");
    auto* body = h.find<QPlainTextEdit>("newBodyEdit");
    title->setText(QStringLiteral("Buy stamps"));
    body->setPlainText(QStringLiteral("at the post office"));
    h.server.clearRequests();
    // The queued reply decides the outcome: 201 with an id, or 500.
    h.server.enqueue(ScriptedReply::json(status, {{"id", "new"}}));

    QWidget* start = board->findChild<QWidget*>(from);
    start->setFocus();
    QCOMPARE(QApplication::focusWidget(), start);
    // The add button is pressed with Space, the two text fields with Ctrl+Return.
    if (from == QLatin1String("addNoteButton"))
        QTest::keyClick(start, Qt::Key_Space);
    else
        QTest::keyClick(start, Qt::Key_Return, Qt::ControlModifier);
    // value(0) gives an empty request when nothing was sent, so the comparison fails instead of
    // reading past the list.
    QCOMPARE(h.server.requests().value(0).method, QByteArray("POST"));

    QCOMPARE(QApplication::focusWidget(), board->findChild<QWidget*>(focusAfter));
    // A failed add raises exactly one warning, a successful one none.
    QCOMPARE(h.warnings.size(), status == 201 ? 0 : 1);
    if (status == 201) {
        // The next note is typed straight away.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Water plants"));
        QCOMPARE(title->text(), QStringLiteral("Water plants"));
    } else {
        // After a failure both fields keep what was typed, so nothing has to be entered again.
        QCOMPARE(title->text(), QStringLiteral("Buy stamps"));
        QCOMPARE(body->toPlainText(), QStringLiteral("at the post office"));
    }
}

QTEST_MAIN(BoardClicks)
#include "tst_board_clicks.moc"
