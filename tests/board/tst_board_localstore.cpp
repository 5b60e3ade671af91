// The board with a local store: changes made while the service cannot be reached are kept,
// marked and counted, and sent in order, once each, when it is back.
#include "editor/noteeditor.h"
#include "notes/activestore.h"
#include "notes/waitingtexts.h"
#include "support/boardharness.h"
#include "support/editorharness.h"

#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QUuid>

namespace {

// Runs a board backed by the account's local store against a scripted RecordingServer to check
// changes made while the service answers 503. Such changes are marked on their cards, counted in a
// banner, and sent again with the same idempotency key and If-Match revision once the service
// answers. Other tests cover the change feed, whose cursor comes from a list reply; editor and
// composer drafts that survive closing and reopening the store; and edits to notes that still
// carry a local id. The store must be opened for this account before the board is made, which
// openWithStore does, and the tests that script the first list do by hand in the same order.
const QString kAccount = QStringLiteral("ann@example.org");

QJsonObject note(const QString& id, const QString& title, int rev)
{
    // The body is "Text of " plus the title, so a search for "text of" finds every note made here;
    // rev later becomes the If-Match value of a change.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("body"), QStringLiteral("Text of ") + title},
                       {QStringLiteral("rev"), rev}};
}

QFrame* cardTitled(BoardHarness& h, const QString& title)
{
    // Matches the card's accessibleName; returns null when no widget exists for that title, which
    // is also the case for cards out of view.
    for (QFrame* card : h.cards())
        if (card->accessibleName() == title)
            return card;
    return nullptr;
}

bool markedNotSent(QFrame* card)
{
    // Both the mark label and the accessible description must be present; a null card counts as
    // not marked.
    return card && card->findChild<QLabel*>(QStringLiteral("notSentYetMark")) &&
           card->accessibleDescription() == notSentYetText();
}

// A board of the account, its local store open, showing first.
RecordingBoard* openWithStore(BoardHarness& h, const QJsonArray& first)
{
    // Order matters: the flag and the account's email are set before the store opens, and the
    // board is made only after it. A store that fails to open gives null, which the callers'
    // QVERIFY(board) catches.
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    if (!openLocalStore(kAccount))
        return nullptr;
    return h.openShown(first);
}

void typeNote(RecordingBoard* board, const QString& title)
{
    // Sets the composer's title and calls addNote directly, rather than pressing a key.
    board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->setText(title);
    board->addNote();
}

const RecordedRequest* findRequest(const RecordingServer& server, const QByteArray& method,
                                   const QByteArray& target, int nth = 0)
{
    // The decrement is reached only for matching requests, because && stops earlier otherwise, so
    // nth = 1 returns the second match in the order the requests were recorded.
    for (const RecordedRequest& request : server.requests())
        if (request.method == method && request.target == target && nth-- == 0)
            return &request;
    return nullptr;
}

} // namespace

class TestBoardLocalStore : public QObject {
    Q_OBJECT

private slots:
    void offlineChangesAreKeptMarkedAndSentOnce();
    void refusedChangesStayAsWithoutStore_data();
    void refusedChangesStayAsWithoutStore();
    void expiredSessionAsksToSendWhatWaits();
    void feedChangesTheBoardWithoutAList();
    void feedChangeRemakesOnlyItsCard_data();
    void feedChangeRemakesOnlyItsCard();
    void serviceWithoutFeedKeepsReloading_data();
    void serviceWithoutFeedKeepsReloading();
    void editorSaysWhenItsNoteChangedElsewhere();
    void editorDraftOutlivesTheRun();
    void restoredDraftGoesAgainstTheRevisionItWasMadeOver();
    void composerTextOutlivesTheRun();
    void engineRedrawsAreConnected();
    void editorOnANoteSentMeanwhileNamesItsServiceId_data();
    void editorOnANoteSentMeanwhileNamesItsServiceId();
    void creationAnsweredTwiceIsKept();
    void storeOpenedLaterFollowsTheFeed();
    void textPutInWithoutKeysIsKept();
};

void TestBoardLocalStore::offlineChangesAreKeptMarkedAndSentOnce()
{
    BoardHarness h;
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1), note("n2", "Ideas", 4)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 2);

    // The service goes away: a gateway answers 503 to everything.
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("Train note"));
    QVERIFY(h.warnings.isEmpty());
    // No warning and an emptied composer: the creation is taken as kept, not refused.
    QVERIFY(board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->text().isEmpty());
    QTRY_VERIFY(markedNotSent(cardTitled(h, QStringLiteral("Train note"))));
    const RecordedRequest* firstPost = findRequest(h.server, "POST", "/api/notes");
    QVERIFY(firstPost);
    const QByteArray key = firstPost->header("Idempotency-Key");
    // The creation carries an Idempotency-Key that parses as a UUID; the retry later must send the
    // same one.
    QVERIFY(!QUuid::fromString(QLatin1String(key)).isNull());

    // Known to be away now: the pin is kept at once, without a request.
    const qsizetype sent = h.server.requests().size();
    QPushButton* pin = cardTitled(h, QStringLiteral("Groceries"))
                           ->findChild<QPushButton*>(QStringLiteral("pinButton"));
    pin->click();
    QTRY_VERIFY(markedNotSent(cardTitled(h, QStringLiteral("Groceries"))));
    QVERIFY(h.warnings.isEmpty());
    QVERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Ideas"))));
    auto* banner = board->findChild<QLabel*>(QStringLiteral("offlineBanner"));
    QVERIFY(banner);
    QTRY_VERIFY(banner->isVisible());
    // Two waiting changes: the creation and the pin.
    QTRY_VERIFY(banner->text().endsWith(
        QStringLiteral("2 changes will be sent when the service is back.")));
    for (qsizetype i = sent; i < h.server.requests().size(); ++i)
        QVERIFY(h.server.requests().at(i).method == "GET"); // no change went meanwhile

    // Back: the lists come first, then the changes in the order they were made.
    h.server.clearRequests();
    QJsonObject created = note("n3", "Train note", 1);
    created.insert(QStringLiteral("body"), QString());
    QJsonObject pinned = note("n1", "Groceries", 2);
    pinned.insert(QStringLiteral("pinned"), true);
    // Replies in queue order: the active list, the archived list, the creation's 201 and the pin's
    // 200. Any request after those gets the full list.
    h.server.enqueue(listReply({note("n1", "Groceries", 1), note("n2", "Ideas", 4)}));
    h.server.enqueue(listReply({}));
    h.server.enqueue(ScriptedReply::json(201, created));
    h.server.enqueue(ScriptedReply::json(200, pinned));
    h.server.setDefaultReply(listReply({pinned, created, note("n2", "Ideas", 4)}));
    board->refresh();
    QTRY_COMPARE(board->noteStore().waitingCount(), 0);

    QList<QByteArray> order;
    for (const RecordedRequest& request : h.server.requests())
        order.append(request.method + ' ' + request.target);
    // The two lists come before the changes, and the changes go in the order they were made: first
    // the creation, then the pin.
    QCOMPARE(order.mid(0, 4), (QList<QByteArray>{"GET /api/notes?archived=false",
                                                 "GET /api/notes?archived=true",
                                                 "POST /api/notes", "PUT /api/notes/n1"}));
    const RecordedRequest* post = findRequest(h.server, "POST", "/api/notes");
    // The same key as the first attempt: a creation the service did get is not made twice.
    QCOMPARE(post->header("Idempotency-Key"), key);
    QCOMPARE(jsonObject(post->body).value(QStringLiteral("title")).toString(),
             QStringLiteral("Train note"));
    const RecordedRequest* put = findRequest(h.server, "PUT", "/api/notes/n1");
    // If-Match carries revision 1, the one n1 had when it was pinned offline, not the 2 that the
    // reply returns.
    QCOMPARE(put->header("If-Match"), QByteArray("\"1\""));
    QCOMPARE(jsonObject(put->body).value(QStringLiteral("pinned")).toBool(), true);
    QTRY_VERIFY(cardTitled(h, QStringLiteral("Train note")));
    QTRY_VERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Train note"))));
    QVERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Groceries"))));
    QVERIFY(!banner->isVisible());
    // Nothing remains in the outbox once every change is confirmed.
    QVERIFY(localStore()->outbox().isEmpty());
}

void TestBoardLocalStore::refusedChangesStayAsWithoutStore_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("bad request") << 400;
    QTest::newRow("forbidden") << 403;
    QTest::newRow("too large") << 413;
    // Each of these statuses is taken as a refusal, unlike the 503 that other tests use to mean
    // the service is away.
    QTest::newRow("server error") << 500;
}

void TestBoardLocalStore::refusedChangesStayAsWithoutStore()
{
    QFETCH(int, status);
    BoardHarness h;
    // The other view's list, which the store loads after the first frame, goes aside.
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    // One reply only, for the creation's POST; the detail field gives a reason for the warning.
    h.server.enqueue(ScriptedReply::json(status, {{QStringLiteral("detail"), QStringLiteral("no")}}));
    typeNote(board, QStringLiteral("Refused"));
    // The composer keeps the text and says why; nothing is kept to be sent later.
    QCOMPARE(board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->text(),
             QStringLiteral("Refused"));
    QTRY_COMPARE(h.warnings.size(), 1);
    // A refused change is not counted as waiting and is not written to the outbox.
    QCOMPARE(board->noteStore().waitingCount(), 0);
    QVERIFY(localStore()->outbox().isEmpty());
}

void TestBoardLocalStore::expiredSessionAsksToSendWhatWaits()
{
    BoardHarness h;
    int asked = 0;
    // Counts every request for a new sign-in and returns null each time, so the count proves
    // whether one was asked for.
    ApiClient::setReauthenticator([&asked](QWidget*) {
        ++asked;
        return nullptr;
    });
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("Waiting"));
    // One creation is waiting before the service comes back with 401.
    QTRY_COMPARE(board->noteStore().waitingCount(), 1);

    // Back, but the session is over: the engine's pass never asks for the password.
    h.server.setDefaultReply(ScriptedReply::json(401, {}));
    board->noteStore().sendWaiting();
    auto* banner = board->findChild<QFrame*>(QStringLiteral("sessionBanner"));
    QTRY_VERIFY(banner->isVisible());
    // The banner says how many changes are waiting, here 1.
    QCOMPARE(banner->findChild<QLabel*>(QStringLiteral("sessionBannerText"))->text(),
             QStringLiteral("Sign in to send the 1 change that is waiting."));
    QCOMPARE(asked, 0);
    QCOMPARE(board->noteStore().waitingCount(), 1);
}

namespace {

ScriptedReply listWithCursor(const QJsonArray& notes, const QByteArray& cursor)
{
    // Adds the cursor header to a list reply; a list without it gives the board no cursor to
    // follow the feed from.
    return listReply(notes).withHeader("Larkpad-Cursor", cursor);
}

ScriptedReply feedAnswer(const QJsonArray& notes, const QStringList& deleted,
                         const QString& cursor)
{
    // A feed answer: the next cursor, the notes changed since the last one, and the ids deleted
    // since then.
    return ScriptedReply::json(200, {{QStringLiteral("cursor"), cursor},
                                     {QStringLiteral("notes"), notes},
                                     {QStringLiteral("deleted"), QJsonArray::fromStringList(deleted)}});
}

QByteArray feedTarget(const char* cursor)
{
    // The feed's request target for a cursor; feedTarget("c1") gives
    // "/api/notes/changes?since=c1&wait=55".
    return QByteArray("/api/notes/changes?since=") + cursor + "&wait=55";
}

} // namespace

void TestBoardLocalStore::feedChangesTheBoardWithoutAList()
{
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    // In order: the first list with cursor c1, a feed answer that retitles n1 and deletes n2 with
    // cursor c2, then a held reply that keeps the next feed request open.
    h.server.enqueue(listWithCursor({note("n1", "Groceries", 1), note("n2", "Ideas", 4)}, "c1"));
    QJsonObject edited = note("n1", "Groceries and more", 2);
    h.server.enqueue(feedAnswer({edited}, {QStringLiteral("n2")}, QStringLiteral("c2")));
    h.server.enqueue(ScriptedReply::held());
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    QVERIFY(openLocalStore(kAccount));
    // Made by hand rather than with openShown, because the first list is scripted above.
    auto* board = new RecordingBoard(nullptr);
    h.board = board;
    board->show();
    QVERIFY(QTest::qWaitForWindowExposed(board));
    QTRY_VERIFY(cardTitled(h, QStringLiteral("Groceries and more")));
    // Only the retitled n1 is left; n2 went without any new list request.
    QTRY_COMPARE(h.cards().size(), 1);
    QVERIFY(h.server.waitForRequests(3));
    const QList<RecordedRequest>& sent = h.server.requests();
    QCOMPARE(sent.at(0).target, QByteArray("/api/notes?archived=false"));
    QCOMPARE(sent.at(1).target, feedTarget("c1"));
    // The feed request carries the bearer token that the harness's session holds.
    QCOMPARE(sent.at(1).header("Authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(sent.at(2).target, feedTarget("c2"));
    QVERIFY(board->noteStore().followsChanges());
    // Followed: the periodic reload has nothing to do.
    board->reloadInBackground();
    QTest::qWait(100);
    QCOMPARE(h.server.requests().size(), 3);
    // Kept in the store: the next start shows the changed board before the service answers.
    QCOMPARE(localStore()->list(false).size(), 1);
    // The stored cursor is c2, the one from the last feed answer, so the next run resumes from
    // there.
    QCOMPARE(localStore()->feedCursor(), QStringLiteral("c2"));
}

void TestBoardLocalStore::feedChangeRemakesOnlyItsCard_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("changed");
    QTest::addColumn<bool>("focusOnChanged");
    QTest::newRow("no search") << QString() << "n40" << false;
    QTest::newRow("a search that finds every note") << QStringLiteral("text of") << "n40" << false;
    // For this row the changed note is n25, one of the notes that the "Note 2" search finds, and
    // the focus is placed on its card.
    QTest::newRow("a search that finds a few, the focus on the changed card")
        << QStringLiteral("Note 2") << "n25" << true;
}

void TestBoardLocalStore::feedChangeRemakesOnlyItsCard()
{
    QFETCH(QString, search);
    QFETCH(QString, changed);
    QFETCH(bool, focusOnChanged);
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    QJsonArray first;
    // Sixty notes, n0 to n59, all at revision 1.
    for (int i = 0; i < 60; ++i)
        first.append(note(QStringLiteral("n%1").arg(i), QStringLiteral("Note %1").arg(i), 1));
    h.server.enqueue(listWithCursor(first, "c1"));
    h.server.enqueue(ScriptedReply::held());
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    QVERIFY(openLocalStore(kAccount));
    auto* board = new RecordingBoard(nullptr);
    h.board = board;
    board->show();
    QVERIFY(QTest::qWaitForWindowExposed(board));
    // The window must be active for setFocus to give a card the focus.
    board->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board));
    QTRY_VERIFY(h.boardArea()->shownCount() == 60 && h.boardArea()->indexed());
    QVERIFY(h.server.waitForRequests(2)); // the feed waits
    h.search()->setText(search);
    // Every body contains "Text of", so that search starts at n0 like no search; "Note 2" starts
    // at n2.
    QTRY_COMPARE(h.shownIds().value(0), search.isEmpty() || search == "text of" ? "n0" : "n2");
    Board* area = h.boardArea();
    // The search case stays at the top; the others scroll halfway, so the anchor is a card in the
    // middle.
    area->verticalScrollBar()->setValue(search == "Note 2" ? 0
                                                           : area->verticalScrollBar()->maximum() / 2);
    QCoreApplication::processEvents();
    const Board::ViewAnchor anchor = area->viewAnchor();
    // An empty anchor is only allowed when the focus goes on the changed card instead.
    QVERIFY(!anchor.noteId.isEmpty() || focusOnChanged);
    QHash<QString, QFrame*> before;
    for (QFrame* card : h.cards())
        before.insert(card->property("noteId").toString(), card);
    const QString focusedId = focusOnChanged ? changed : anchor.noteId;
    QVERIFY(before.value(focusedId));
    before.value(focusedId)->setFocus();
    QTRY_VERIFY(before.value(focusedId)->hasFocus());
    // A card's top relative to the viewport, or -1 when no widget exists for that id.
    const auto viewY = [&](const QString& id) {
        for (QFrame* card : h.cards())
            if (card->property("noteId").toString() == id)
                return card->geometry().top() - area->verticalScrollBar()->value();
        return -1;
    };
    const int anchorY = viewY(anchor.noteId);
    // Counts whole-list signals and single-edit signals separately; a feed change must raise only
    // an edit.
    QSignalSpy wholeLists(&board->noteStore(), &NoteStore::listChanged);
    QSignalSpy edits(&board->noteStore(), &NoteStore::listEdited);

    QJsonObject edited = note(changed, QStringLiteral("Note 2 and more"), 2);
    // The next held reply is queued before the open feed request is released, so the feed's
    // following request waits again.
    h.server.enqueue(ScriptedReply::held());
    h.server.releaseHeld(feedAnswer({edited}, {}, QStringLiteral("c2")));
    QTRY_COMPARE(edits.size(), 1);
    QCOMPARE(wholeLists.size(), 0);
    // The changed card carries its new title, unless the note is not among those shown.
    QVERIFY(cardTitled(h, QStringLiteral("Note 2 and more")) ||
            !h.shownIds().contains(changed));
    // Only the changed note's card is made again; the others keep their widgets.
    for (QFrame* card : h.cards()) {
        const QString id = card->property("noteId").toString();
        if (id == changed)
            QVERIFY(card != before.value(id));
        else if (before.contains(id))
            QCOMPARE(card, before.value(id));
    }
    // The search, the view's place and the focus stay.
    QCOMPARE(h.search()->text(), search);
    QCOMPARE(h.boardArea()->searchPending(), false);
    if (search == "Note 2") {
        // The exact order shown after the edit: n25 comes first, and the other matches keep their
        // order.
        QCOMPARE(h.shownIds(), (QStringList{"n25", "n2", "n20", "n21", "n22", "n23", "n24",
                                            "n26", "n27", "n28", "n29"}));
    } else {
        QCOMPARE(area->shownCount(), 60);
        // The anchor card stands at the same distance from the viewport's top as before the
        // change.
        QCOMPARE(viewY(anchor.noteId), anchorY);
    }
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    QCOMPARE(focus->property("noteId").toString(), focusedId);
    if (!focusOnChanged)
        QCOMPARE(focus, before.value(focusedId));
    // As a new view would show it.
    QCOMPARE(board->noteStore().notes(), localStore()->view(false));
}

void TestBoardLocalStore::serviceWithoutFeedKeepsReloading_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("method not allowed") << 405;
    QTest::newRow("not found") << 404;
    QTest::newRow("bad request") << 400;
}

void TestBoardLocalStore::serviceWithoutFeedKeepsReloading()
{
    QFETCH(int, status);
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    RecordingBoard* board =
        openWithStore(h, {note("n1", "Groceries", 1)}); // a list without a cursor
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    QTest::qWait(100);
    QCOMPARE(h.server.requests().size(), 1); // no cursor, no feed

    // A service that sends a cursor but has no feed.
    h.server.clearRequests();
    h.server.enqueue(listWithCursor({note("n1", "Groceries", 1)}, "c1"));
    // The feed request that follows the c1 list is answered with one of the statuses above.
    h.server.enqueue(ScriptedReply::json(status, {}));
    board->refresh();
    QVERIFY(h.server.waitForRequests(2));
    QCOMPARE(h.server.requests().at(1).target, feedTarget("c1"));
    // After that answer the board stops following the feed and falls back to reloading.
    QTRY_VERIFY(!board->noteStore().followsChanges());
    h.server.enqueue(listReply({note("n1", "Groceries", 1), note("n3", "New", 1)}));
    board->reloadInBackground();
    QTRY_COMPARE(h.cards().size(), 2);
    // The reload asks for the active list again, not the feed.
    QCOMPARE(h.server.requests().at(2).target, QByteArray("/api/notes?archived=false"));
    QTest::qWait(100);
    QCOMPARE(h.server.requests().size(), 3); // the feed is not asked again this run
}

void TestBoardLocalStore::editorSaysWhenItsNoteChangedElsewhere()
{
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    const QJsonObject opened = note("n1", "Groceries", 1);
    h.server.enqueue(listWithCursor({opened, note("n2", "Ideas", 4)}, "c1"));
    h.server.enqueue(ScriptedReply::held());
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    QVERIFY(openLocalStore(kAccount));
    auto* board = new RecordingBoard(nullptr);
    h.board = board;
    board->show();
    QVERIFY(QTest::qWaitForWindowExposed(board));
    // The first list and the held feed request have both been sent before the editor opens.
    QVERIFY(h.server.waitForRequests(2));

    // Each starts opposite to what is expected, so a callback that never runs fails the checks
    // below.
    bool shownBefore = true;
    bool shownAfterOther = true;
    bool shownAfter = false;
    editNote(board, opened, [&](QDialog* dialog) {
        auto* bar = dialog->findChild<QLabel*>(QStringLiteral("changedElsewhereBar"));
        shownBefore = bar->isVisible();
        h.server.enqueue(ScriptedReply::held());
        // A change to n2 only, which must leave the bar hidden in the editor for n1.
        h.server.releaseHeld(feedAnswer({note("n2", "Ideas v2", 5)}, {}, QStringLiteral("c2")));
        QTest::qWait(200);
        shownAfterOther = bar->isVisible();
        h.server.enqueue(ScriptedReply::held());
        // A change to n1 itself, which must show the bar.
        h.server.releaseHeld(feedAnswer({note("n1", "Groceries v2", 2)}, {}, QStringLiteral("c3")));
        QTRY_VERIFY(bar->isVisible());
        shownAfter = bar->isVisible();
        // What the user typed stays as it was.
        QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("titleEdit"))->text(),
                 QStringLiteral("Groceries"));
    });
    QVERIFY(!shownBefore);
    QVERIFY(!shownAfterOther);
    QVERIFY(shownAfter);
}

void TestBoardLocalStore::editorDraftOutlivesTheRun()
{
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    const QJsonObject opened = note("n1", "Groceries", 1);
    RecordingBoard* board = openWithStore(h, {opened});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);

    // Typing into the editor keeps a draft, which a run killed with the editor open leaves.
    editNote(board, opened, [](QDialog* dialog) {
        auto* title = dialog->findChild<QLineEdit*>(QStringLiteral("titleEdit"));
        title->setFocus();
        // Typing keys into the title; the short wait lets the edit settle before the focus leaves.
        QTest::keyClicks(title, QStringLiteral(" and milk"));
        QTest::qWait(50);
        // The focus leaving the editor writes at once.
        QApplication::setActiveWindow(nullptr);
        title->clearFocus();
        // The draft holds the title as typed, "Groceries and milk".
        QTRY_VERIFY(localStore()->draft(LocalStore::DraftKind::Editor).has_value());
        QCOMPARE(localStore()->draft(LocalStore::DraftKind::Editor)->note.value("title").toString(),
                 QStringLiteral("Groceries and milk"));
    });
    // Closed without saving: no draft is left.
    QVERIFY(!localStore()->draft(LocalStore::DraftKind::Editor));

    // As a killed run leaves it: the next board asks, and Restore opens the editor on it.
    LocalStore::Draft left;
    // A draft made by hand as a killed run would leave it: based on revision 1, with the title
    // changed.
    left.noteId = QStringLiteral("n1");
    left.baseRev = 1;
    left.opened = opened;
    left.note = opened;
    left.note.insert(QStringLiteral("title"), QStringLiteral("Groceries and milk"));
    QVERIFY(localStore()->saveDraft(LocalStore::DraftKind::Editor, left));
    // Deleting the board and closing and reopening the store stand in for a new run.
    delete h.board.data();
    closeLocalStore();
    QVERIFY(openLocalStore(kAccount));

    QString shownTitle;
    // Acts once the restored editor is open (it opens in a loop of its own).
    QTimer poll;
    poll.setInterval(20);
    // Polls every 20 ms until the restored editor opens, then reads its title, queues a 200 reply
    // and presses Save.
    connect(&poll, &QTimer::timeout, &poll, [&] {
        QDialog* dialog = activeEditor();
        if (!dialog)
            return;
        poll.stop();
        shownTitle = dialog->findChild<QLineEdit*>(QStringLiteral("titleEdit"))->text();
        // Saved against the revision it was made over.
        h.server.enqueue(ScriptedReply::json(200, left.note));
        dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    });
    poll.start();
    h.questions.clear();
    // Answers yes to the question that offers to restore the draft.
    h.answerYes = true; // Restore
    board = h.openShown({opened});
    QVERIFY(board);
    QTRY_COMPARE(shownTitle, QStringLiteral("Groceries and milk"));
    // The recorded question names the draft's changed title.
    QVERIFY(h.questions.contains(QStringLiteral(
        "Larkpad|Larkpad closed while you were editing “Groceries and milk”. Restore your edits?")));
    QTRY_VERIFY(findRequest(h.server, "PUT", "/api/notes/n1"));
    const RecordedRequest* put = findRequest(h.server, "PUT", "/api/notes/n1");
    // The save goes against revision 1, the draft's base revision.
    QCOMPARE(put->header("If-Match"), QByteArray("\"1\""));
    QCOMPARE(jsonObject(put->body).value(QStringLiteral("title")).toString(),
             QStringLiteral("Groceries and milk"));
    // Once saved, the editor draft is removed from the store.
    QTRY_VERIFY(!localStore()->draft(LocalStore::DraftKind::Editor));
}

void TestBoardLocalStore::restoredDraftGoesAgainstTheRevisionItWasMadeOver()
{
    // The draft as the editor keeps it: its fields, without the note's id and revision. The
    // note changed elsewhere after the run that left it.
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    QVERIFY(openLocalStore(kAccount));
    QJsonObject opened = note("n1", "Groceries", 1);
    opened.insert(QStringLiteral("archived"), true);
    LocalStore::Draft left;
    left.noteId = QStringLiteral("n1");
    left.baseRev = 1;
    left.opened = opened;
    // The draft's fields as the editor keeps them, with only the body changed below.
    left.note = noteSavedUnedited(opened);
    left.note.insert(QStringLiteral("body"), QStringLiteral("Text of Groceries\nand milk"));
    QVERIFY(localStore()->saveDraft(LocalStore::DraftKind::Editor, left));
    // The same note as it now stands on the service: revision 2, new title, still archived.
    QJsonObject changed = note("n1", "Groceries for the week", 2);
    changed.insert(QStringLiteral("archived"), true);

    QString archiveText;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &poll, [&] {
        QDialog* dialog = activeEditor();
        if (!dialog)
            return;
        poll.stop();
        // Read before saving, to check that the restored editor treats the note as archived.
        archiveText = dialog->findChild<QPushButton*>(QStringLiteral("archiveButton"))->text();
        h.server.enqueue(ScriptedReply::json(200, changed));
        dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    });
    poll.start();
    h.answerYes = true; // Restore
    // The archived list returns the changed note; the active list opened below is empty.
    h.server.answerAside("/api/notes?archived=true", listReply({changed}));
    RecordingBoard* board = h.openShown({});
    QVERIFY(board);
    QTRY_VERIFY(findRequest(h.server, "PUT", "/api/notes/n1"));
    // Against the revision the edits were made over, so that the change made meanwhile is
    // merged rather than overwritten; the note is still shown as archived.
    const RecordedRequest* put = findRequest(h.server, "PUT", "/api/notes/n1");
    // If-Match is 1, the draft's base revision, not the service's current 2.
    QCOMPARE(put->header("If-Match"), QByteArray("\"1\""));
    QCOMPARE(jsonObject(put->body).value(QStringLiteral("body")).toString(),
             QStringLiteral("Text of Groceries\nand milk"));
    // "Unarchive" shows that the editor took the note's archived state from what it opened.
    QCOMPARE(archiveText, QStringLiteral("Unarchive"));
}

void TestBoardLocalStore::composerTextOutlivesTheRun()
{
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    auto* title = board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"));
    title->setFocus();
    QTest::keyClicks(title, QStringLiteral("Half a thought"));
    title->clearFocus(); // leaving the composer writes at once
    QTRY_VERIFY(localStore()->draft(LocalStore::DraftKind::Composer).has_value());

    // The next start finds it back in the composer, without a question.
    delete h.board.data();
    closeLocalStore();
    QVERIFY(openLocalStore(kAccount));
    h.questions.clear();
    board = h.openShown({note("n1", "Groceries", 1)});
    QVERIFY(board);
    title = board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"));
    QTRY_COMPARE(title->text(), QStringLiteral("Half a thought"));
    // A composer draft comes back without any question being asked.
    QVERIFY(h.questions.isEmpty());

    // Added: no draft is left.
    h.server.enqueue(ScriptedReply::json(201, note("n9", "Half a thought", 1)));
    board->addNote();
    // Adding the note removes the composer draft.
    QTRY_VERIFY(!localStore()->draft(LocalStore::DraftKind::Composer));
}

void TestBoardLocalStore::engineRedrawsAreConnected()
{
    // A connection the toolkit refuses says so only in a warning, and the board would wait for
    // the end of a pass to show what the engine confirmed during it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("QObject::connect")));
    BoardHarness h;
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    // A creation made while the service answers 503 runs through the engine's confirmation path,
    // which the connections serve.
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("First"));
    QTRY_COMPARE(board->noteStore().waitingCount(), 1);
}

void TestBoardLocalStore::editorOnANoteSentMeanwhileNamesItsServiceId_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("save") << QStringLiteral("saveButton") << QByteArray("PUT");
    QTest::newRow("delete") << QStringLiteral("deleteButton") << QByteArray("DELETE");
}

void TestBoardLocalStore::editorOnANoteSentMeanwhileNamesItsServiceId()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, method);
    BoardHarness h;
    h.answerYes = true; // a deletion asks first
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("Train note"));
    QTRY_COMPARE(board->noteStore().waitingCount(), 1);
    QJsonObject written; // as the board shows it: under its local id
    // Finds the offline note by its title; it is shown under a local id until its creation is
    // confirmed.
    for (const QJsonValue& value : board->noteStore().notes())
        if (value.toObject().value(QStringLiteral("title")).toString() == QLatin1String("Train note"))
            written = value.toObject();
    QVERIFY(LocalStore::isLocalId(written.value(QStringLiteral("id")).toString()));

    // The service's answers for the creation (n3, revision 1) and for the later save (revision 2,
    // new title).
    QJsonObject created = note("n3", "Train note", 1);
    created.insert(QStringLiteral("body"), QString());
    QJsonObject edited = created;
    edited.insert(QStringLiteral("title"), QStringLiteral("Train note, platform 4"));
    edited.insert(QStringLiteral("rev"), 2);
    editNote(board, written, [&](QDialog* dialog) {
        // The service is back while the editor is open: the creation goes and is confirmed.
        h.server.answerAside("/api/notes?archived=false",
                             listReply({created, note("n1", "Groceries", 1)}));
        // The creation is confirmed while the editor is still open, so the editor holds a note
        // whose id has changed.
        h.server.enqueue(ScriptedReply::json(201, created));
        board->noteStore().sendWaiting();
        QTRY_VERIFY(localStore()->outbox().isEmpty());
        // Only the requests made after the confirmation are kept for the checks below.
        h.server.clearRequests();
        h.server.enqueue(method == "PUT" ? ScriptedReply::json(200, edited)
                                         : ScriptedReply::json(204, {}));
        dialog->findChild<QLineEdit*>(QStringLiteral("titleEdit"))
            ->setText(QStringLiteral("Train note, platform 4"));
        dialog->findChild<QPushButton*>(button)->click();
    });
    // The change goes to the note the creation made, and to no other.
    QTRY_VERIFY(findRequest(h.server, method, "/api/notes/n3"));
    QTest::qWait(100);
    for (const RecordedRequest& request : h.server.requests()) {
        // No request may name the local id, and no second POST may create the note again.
        QVERIFY2(!request.target.contains("local"), request.target.constData());
        QVERIFY(request.method != "POST");
    }
    QTRY_COMPARE(board->noteStore().waitingCount(), 0);
    QVERIFY(localStore()->outbox().isEmpty());
}

void TestBoardLocalStore::creationAnsweredTwiceIsKept()
{
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    QJsonObject created = note("n3", "Fresh", 1);
    created.insert(QStringLiteral("body"), QString());
    h.server.answerAside("/api/notes?archived=false",
                         listReply({created, note("n1", "Groceries", 1)}));
    // The creation is held; meanwhile a pass of the engine sends it too, with the same key,
    // and the service answers both with the note that key made.
    h.server.enqueue(ScriptedReply::held());
    h.server.enqueue(ScriptedReply::json(201, created));
    // Every 5 ms: wait until the first POST is held, then start one pass of the engine, then wait
    // for its second POST, and only then release the held reply with the same created note.
    QTimer poll;
    poll.setInterval(5);
    bool kicked = false;
    connect(&poll, &QTimer::timeout, &poll, [&] {
        if (h.server.heldCount() == 0)
            return;
        if (!kicked) {
            kicked = true;
            board->noteStore().sendWaiting();
            return;
        }
        if (!findRequest(h.server, "POST", "/api/notes", 1))
            return;
        poll.stop();
        h.server.releaseHeld(ScriptedReply::json(201, created));
    });
    poll.start();
    typeNote(board, QStringLiteral("Fresh"));
    // The poll must already have stopped when typeNote returns, so both POSTs were sent and the
    // held one released while addNote ran.
    QVERIFY(!poll.isActive());
    // Both attempts sent the same Idempotency-Key.
    QCOMPARE(findRequest(h.server, "POST", "/api/notes", 1)->header("Idempotency-Key"),
             findRequest(h.server, "POST", "/api/notes")->header("Idempotency-Key"));
    // Made once, and kept: nothing waits, least of all its deletion.
    QVERIFY(localStore()->outbox().isEmpty());
    // Another pass sends nothing, and in particular no DELETE for n3.
    board->noteStore().sendWaiting();
    QTest::qWait(100);
    QVERIFY(!findRequest(h.server, "DELETE", "/api/notes/n3"));
    QTRY_VERIFY(cardTitled(h, QStringLiteral("Fresh")));
}

void TestBoardLocalStore::storeOpenedLaterFollowsTheFeed()
{
    // A start with a stored token on a device without a local store yet: the account is known
    // only once the service names it, after the first list, and its store opens then. The
    // lists go into it, and the board follows the feed from their cursor, without waiting for
    // a change of the user's.
    BoardHarness h;
    h.state.store.keepsCacheKey = true;
    // No account is known at start, so no local store can open yet; only the cache under the token
    // is opened.
    Session::email.clear();
    QVERIFY(openNoteCache(Session::token));
    QVERIFY(!openLocalStore(Session::email));
    // The account lookup answers 503, so the account becomes known only through setAccount below.
    h.server.answerAside("/api/me", ScriptedReply::json(503, {}));
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    // Two lists with cursor c1 are queued, then a held reply for the feed, which must be the third
    // request.
    h.server.enqueue(listWithCursor({note("n1", "Groceries", 1)}, "c1"));
    h.server.enqueue(listWithCursor({note("n1", "Groceries", 1)}, "c1"));
    h.server.enqueue(ScriptedReply::held());
    auto* board = new RecordingBoard(nullptr);
    h.board = board;
    board->show();
    QVERIFY(QTest::qWaitForWindowExposed(board));
    QTRY_VERIFY(cardTitled(h, QStringLiteral("Groceries")));
    QVERIFY(!localStore());
    QVERIFY(!board->noteStore().followsChanges());

    // The service names the account.
    board->noteStore().setAccount(
        Account{QStringLiteral("Ann Lee"), kAccount, QStringLiteral("Team")});
    QVERIFY(localStore());
    QTRY_VERIFY(board->noteStore().followsChanges());
    QVERIFY(h.server.waitForRequests(3));
    QCOMPARE(h.server.requests().at(2).target, feedTarget("c1"));
    // The list that was already loaded is now kept in the new store.
    QCOMPARE(localStore()->list(false).size(), 1);
    QVERIFY(cardTitled(h, QStringLiteral("Groceries")));
}

void TestBoardLocalStore::textPutInWithoutKeysIsKept()
{
    // Dictation and assistive tools set a field's text without a key: it is kept all the same.
    BoardHarness h;
    h.server.answerAside("/api/notes?archived=true", listReply({}));
    const QJsonObject opened = note("n1", "Groceries", 1);
    RecordingBoard* board = openWithStore(h, {opened});
    QVERIFY(board);
    // setText without any key events; the composer draft must still record it.
    board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->setText(QStringLiteral("Said"));
    // value_or gives an empty draft when none exists, so the comparison fails cleanly instead of
    // dereferencing an empty optional.
    QTRY_COMPARE(localStore()
                     ->draft(LocalStore::DraftKind::Composer)
                     .value_or(LocalStore::Draft())
                     .note.value(QStringLiteral("title"))
                     .toString(),
                 QStringLiteral("Said"));
    bool kept = false;
    editNote(board, opened, [&kept](QDialog* dialog) {
        // The body set without keys also reaches the editor draft.
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("bodyEdit"))
            ->setPlainText(QStringLiteral("Dictated text"));
        QTRY_VERIFY(localStore()->draft(LocalStore::DraftKind::Editor).has_value());
        kept = localStore()->draft(LocalStore::DraftKind::Editor)->note.value("body").toString() ==
               QStringLiteral("Dictated text");
    });
    QVERIFY(kept);
}

QTEST_MAIN(TestBoardLocalStore)
#include "tst_board_localstore.moc"
