// While a request waits in its nested loop, other handlers run. The fixture holds one request
// back, does something else on the board meanwhile, then lets the request finish.
#include "support/boardharness.h"

// Each slot builds its own BoardHarness, so no server queue, held reply or board outlives the test
// that made it.
class BoardWaits : public QObject {
    Q_OBJECT

private slots:
    void handlersMeet_data();
    void handlersMeet();
    void overtakenReloadIsDropped();
    void silentServiceEndsTheLoad();
};

namespace {

// Waiting names the request that is held back; Meanwhile names what the user does while it waits.
enum class Waiting { Pin, ReloadAfterPin, ViewSwitch, QuickAdd, EditorReload };
enum class Meanwhile { Search, ViewSwitch, SecondCard, Close, Delete };

// A search for "gro" matches only n1 ("Groceries"), which the expected ids at the end of
// handlersMeet rely on.
const char* const kNotes = R"([
    {"id": "n1", "title": "Groceries", "body": "milk"},
    {"id": "n2", "title": "Trip", "labels": ["travel"]},
    {"id": "n3", "title": "Ideas", "checklist": [{"text": "one"}]}
])";
// The same notes after the first one was pinned: a reload replaces that note's card.
const char* const kNotesReloaded = R"([
    {"id": "n1", "title": "Groceries", "body": "milk", "pinned": true},
    {"id": "n2", "title": "Trip", "labels": ["travel"]},
    {"id": "n3", "title": "Ideas", "checklist": [{"text": "one"}]}
])";

} // namespace

Q_DECLARE_METATYPE(Waiting)
Q_DECLARE_METATYPE(Meanwhile)

void BoardWaits::handlersMeet_data()
{
    QTest::addColumn<Waiting>("waiting");
    QTest::addColumn<Meanwhile>("meanwhile");

    // Each entry pairs a value with the text used in the row name.
    const QList<QPair<Waiting, const char*>> waits{
        {Waiting::Pin, "pin request"},
        {Waiting::ReloadAfterPin, "reload after a pin"},
        {Waiting::ViewSwitch, "view switch reload"},
        {Waiting::QuickAdd, "quick add"},
        {Waiting::EditorReload, "reload after the editor"},
    };
    const QList<QPair<Meanwhile, const char*>> meanwhiles{
        {Meanwhile::Search, "typing a search"},
        {Meanwhile::ViewSwitch, "toggling Archived"},
        {Meanwhile::SecondCard, "clicking a second card"},
        {Meanwhile::Close, "closing the window"},
        {Meanwhile::Delete, "deleting the window"},
    };
    // This gives 5 × 5 = 25 rows, named like "pin request, typing a search".
    for (const auto& wait : waits)
        for (const auto& meanwhile : meanwhiles)
            QTest::addRow("%s, %s", wait.second, meanwhile.second) << wait.first << meanwhile.first;
}

void BoardWaits::handlersMeet()
{
    QFETCH(Waiting, waiting);
    QFETCH(Meanwhile, meanwhile);

    BoardHarness h;
    const QJsonArray notes = jsonArray(kNotes);
    const QJsonArray reloaded = jsonArray(kNotesReloaded);
    // Any request with nothing queued for it gets the reloaded list, so every reload after the
    // held one draws kNotesReloaded.
    h.server.setDefaultReply(listReply(reloaded));
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    // These are QPointers so that later checks see null once a reload or the window's deletion
    // destroys the widget.
    QPointer<QFrame> firstCard = h.cards().at(0);
    QPointer<QFrame> secondCard = h.cards().at(1);
    QPointer<QWidget> gridHost = h.find<QWidget>("gridHost");

    // The card whose handler is on the stack while the request waits, if any.
    QPointer<QFrame> busyCard;
    // These three waits start from a click on the first card, so that card's handler is on the
    // stack while the request waits.
    if (waiting == Waiting::Pin || waiting == Waiting::ReloadAfterPin ||
        waiting == Waiting::EditorReload)
        busyCard = firstCard;
    bool busyCardLived = true;

    // The first function is what the user does meanwhile; the second checks afterwards whether the
    // busy card lasted; the last argument is the reply that lets the held request finish.
    whileHeld(
        h.server,
        [&] {
            switch (meanwhile) {
            case Meanwhile::Search:
                QTest::keyClicks(h.search(), QStringLiteral("gro"));
                break;
            case Meanwhile::ViewSwitch:
                h.clickArchived();
                break;
            case Meanwhile::SecondCard:
                board->acceptEditor = true;
                if (secondCard)
                    QTest::mouseClick(secondCard, Qt::LeftButton);
                break;
            case Meanwhile::Close:
                board->close();
                break;
            case Meanwhile::Delete:
                delete board;
                break;
            }
        },
        [&] {
            // The card counts as lost only if it vanished while its own handler waited; deleting
            // the window takes every card with it, so that case is excluded.
            if (busyCard.isNull() && meanwhile != Meanwhile::Delete &&
                (waiting == Waiting::Pin || waiting == Waiting::ReloadAfterPin ||
                 waiting == Waiting::EditorReload))
                busyCardLived = false;
        },
        listReply(reloaded));

    switch (waiting) {
    case Waiting::Pin:
        // The PUT itself is the held request.
        h.server.enqueue(ScriptedReply::held());
        QTest::mouseClick(firstCard->findChild<QPushButton*>(QStringLiteral("pinButton")),
                          Qt::LeftButton);
        break;
    case Waiting::ReloadAfterPin:
        // The PUT is answered at once, so the reload that follows the pin is the one held.
        h.server.enqueue(ScriptedReply::json(200, QJsonObject()));
        h.server.enqueue(ScriptedReply::held());
        QTest::mouseClick(firstCard->findChild<QPushButton*>(QStringLiteral("pinButton")),
                          Qt::LeftButton);
        break;
    case Waiting::ViewSwitch:
        h.server.enqueue(ScriptedReply::held());
        h.clickArchived();
        break;
    case Waiting::QuickAdd:
        // A title is set first, because a composer with only white space sends nothing (see
        // BoardWire::createBody).
        h.find<QLineEdit>("newTitleEdit")->setText(QStringLiteral("Call Ann"));
        h.server.enqueue(ScriptedReply::held());
        h.find<QPushButton>("addNoteButton")->click();
        break;
    case Waiting::EditorReload:
        // The editor is accepted, so closing it leads to a reload, and that reload is held.
        board->acceptEditor = true;
        h.server.enqueue(ScriptedReply::held());
        QTest::mouseClick(firstCard, Qt::LeftButton);
        break;
    }
    // A request whose window is deleted ends at once; the server still answers it later.
    QTRY_COMPARE(h.server.heldCount(), 0);
    QVERIFY2(busyCardLived, "a card was deleted while its handler waited");

    // Cards handed to deleteLater are only gone after this, so the null checks below would fail
    // without it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // With the window deleted, the board and its grid host must both be gone, and nothing else is
    // left to check.
    if (meanwhile == Meanwhile::Delete) {
        QVERIFY(h.board.isNull());
        QVERIFY(gridHost.isNull());
        return;
    }

    // The board ends drawn from the last list, with every replaced card gone.
    QVERIFY(busyCard.isNull());
    // Direct children named noteCard must match the listed cards one for one, so no replaced card
    // stays on as a stray child of the grid.
    const QList<QFrame*> children =
        gridHost->findChildren<QFrame*>(QStringLiteral("noteCard"), Qt::FindDirectChildrenOnly);
    QCOMPARE(children.size(), h.cards().size());
    const bool archived = h.archivedButton()->isChecked();
    QCOMPARE(h.find<QWidget>("composer")->isVisibleTo(board), !archived);
    // The reload keeps the ids n1 to n3, so only the search decides which of them are shown.
    const QStringList expected =
        h.search()->text().isEmpty()
            ? QStringList{QStringLiteral("n1"), QStringLiteral("n2"), QStringLiteral("n3")}
            : QStringList{QStringLiteral("n1")};
    QCOMPARE(h.shownIds(), expected);
    QVERIFY(h.find<QWidget>("composerFrame")->isEnabled());
    // The second card, clicked while the request waited, is the last note opened.
    if (meanwhile == Meanwhile::SecondCard)
        QCOMPARE(board->opened.last().value(QStringLiteral("id")).toString(), QStringLiteral("n2"));
}

// Requests in order: the first load, the held archived list, then the current list asked for
// meanwhile, which gets c2.
void BoardWaits::overtakenReloadIsDropped()
{
    BoardHarness h;
    RecordingBoard* board = h.openShown(jsonArray(R"([{"id": "c1", "title": "Current"}])"));
    QVERIFY(board);

    // Archived is checked and its list waits; meanwhile the user switches back, and that
    // reload finishes first. The archived list must not land in the current view.
    whileHeld(
        h.server,
        [&] {
            h.server.enqueue(listReply(jsonArray(R"([{"id": "c2", "title": "Current again"}])")));
            h.clickArchived();
        },
        {}, listReply(jsonArray(R"([{"id": "a1", "title": "Archived"}])")));
    // The archived list request is the one held; once it is let go it gets the a1 list, which
    // arrives after the view has already switched back.
    h.server.enqueue(ScriptedReply::held());
    h.clickArchived();

    QVERIFY(!h.archivedButton()->isChecked());
    QCOMPARE(h.shownIds(), QStringList{QStringLiteral("c2")});
    QVERIFY(h.find<QWidget>("composer")->isVisibleTo(board));
    // Three requests: the first load, archived=true, archived=false; dropping the late list sends
    // nothing more.
    QCOMPARE(h.server.requests().size(), 3);
    QCOMPARE(h.server.requests().at(1).target, QByteArray("/api/notes?archived=true"));
    QCOMPARE(h.server.requests().at(2).target, QByteArray("/api/notes?archived=false"));
}

void BoardWaits::silentServiceEndsTheLoad()
{
    // A service that takes the list request and never answers: after the transfer time-out
    // the board says it could not load, instead of loading for ever.
    BoardHarness h;
    // A short transfer time-out keeps the wait for the silent service brief.
    ApiClient::setTransferTimeoutMs(300);
    h.open(ScriptedReply::held());
    QCOMPARE(h.message(),
             QStringLiteral("Couldn't load your notes. Check your connection and try again."));
    QCOMPARE(h.server.heldCount(), 1);
    // An answer that comes after the time-out must draw no cards.
    h.server.releaseHeld(listReply(jsonArray(kNotes)));
    QTest::qWait(50);
    QVERIFY(h.cards().isEmpty());
}

QTEST_MAIN(BoardWaits)
#include "tst_board_waits.moc"
