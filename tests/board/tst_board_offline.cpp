// The board with a note cache: the cached board at start, the live one over it without
// flicker, and reading the cache under a banner while the service cannot be reached.
#include "account/profilemenu.h"
#include "board/offlinebanner.h"
#include "net/apiclient.h"
#include "session/logindialog.h"
#include "session/startup.h"
#include "support/boardharness.h"
#include "notes/activestore.h"
#include "notes/notecache.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTcpServer>

namespace {

QJsonObject note(const QString& id, const QString& title)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("body"), QStringLiteral("Some text of ") + title}};
}

// Writes the cache of the harness's account, as an earlier run left it.
void primeCache(BoardHarness& h, const CachedNotes& notes)
{
    // Setting keepsCacheKey before opening matters, because openNoteCache succeeds only when the
    // credential store keeps a cache key, as loadWritesBothLists checks for both cases.
    h.state.store.keepsCacheKey = true;
    QVERIFY(openNoteCache(Session::token));
    noteCache()->write(notes);
    // Blocks until the pending write is done, so a board built right after this reads the primed
    // lists rather than finding no cache file yet.
    noteCache()->waitForWrites();
}

QDateTime todayAt(int hour, int minute)
{
    // Builds a local time on today's date, so the banner shows only the time of day;
    // bannerTimeInTheLocale shows that other days also get the date.
    return QDateTime(QDate::currentDate(), QTime(hour, minute));
}

// An origin where nothing listens: every connection is refused.
QString deadOrigin()
{
    // Listens on any free local port and reads its number; the server closes when probe is
    // destroyed on return, so nothing listens on the returned origin and connections to it are
    // refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

QFrame* cardWithId(const BoardHarness& h, const QString& id)
{
    // A linear scan of the shown cards by their noteId property. Callers use the nullptr result
    // both to test whether a card is present and to compare widget identity.
    for (QFrame* card : h.cards())
        if (card->property("noteId").toString() == id)
            return card;
    return nullptr;
}

// Records whether a widget was ever hidden.
class HideWatcher : public QObject {
public:
    // Returns false so the watched card still gets every event; the filter only notes that a Hide
    // event arrived.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            hidden = true;
        return false;
    }
    bool hidden = false;
};

} // namespace

// Each slot that has a _data twin runs once for every row the twin adds, and reads that row's
// columns by name with QFETCH.
class TestBoardOffline : public QObject {
    Q_OBJECT

private slots:
    void cachedBoardFirstThenLive();
    void offlineReadsTheCache_data();
    void offlineReadsTheCache();
    void anotherSessionNeverReadsTheCache();
    void answeredFailureIsNotOffline_data();
    void answeredFailureIsNotOffline();
    void loadWritesBothLists_data();
    void loadWritesBothLists();
    void firstLoadCachedAfterTheFirstFrame();
    void bannerTimeInTheLocale_data();
    void bannerTimeInTheLocale();
    void accountComesBackWithTheService();
    void cachedAccountAtOnce();
};

// Sixty cached notes, and a live list that differs from them only in n2. The test checks that the
// cached board shows before any answer, and that the live answer replaces n2's card while keeping
// n1's card as the same widget, never hidden. It also checks that the search text and scroll
// position survive the update.
void TestBoardOffline::cachedBoardFirstThenLive()
{
    BoardHarness h;
    QJsonArray cached;
    for (int i = 0; i < 60; ++i)
        cached.append(note(QStringLiteral("n%1").arg(i), QStringLiteral("Note %1").arg(i)));
    primeCache(h, {cached, {}, todayAt(9, 30)});
    QJsonArray live = cached;
    // Only index 2 differs, so only card n2 should be rebuilt when the live list arrives.
    live[2] = note(QStringLiteral("n2"), QStringLiteral("Note 2, edited elsewhere"));

    // The live list is held back: the window must not wait for it.
    h.open(ScriptedReply::held());
    // The reply is held, yet the first cached id is already shown, so building the board did not
    // wait for the service.
    QCOMPARE(h.shownIds().value(0), QStringLiteral("n0"));
    QScrollBar* bar = h.boardArea()->verticalScrollBar();
    // QPointer reads as null if the card is deleted, so later comparisons never touch a dangling
    // widget.
    QPointer<QFrame> unchanged;
    QPointer<QFrame> changed;
    HideWatcher watcher;
    bool held = false;
    bool heldBoth = false;
    // While the service is slow the user reads, searches and scrolls the cached board.
    whileHeld(
        h.server,
        [&] {
            held = true;
            QCOMPARE(h.server.requests().at(0).target, QByteArray("/api/notes?archived=false"));
            QCOMPARE(h.shownIds().value(0), QStringLiteral("n0"));
            h.search()->setText(QStringLiteral("note"));
            bar->setValue(150);
            unchanged = cardWithId(h, QStringLiteral("n1"));
            changed = cardWithId(h, QStringLiteral("n2"));
            // Recorded here and checked in the test body after the held callback has run, where a
            // failure ends the test itself.
            heldBoth = unchanged && changed;
            if (unchanged)
                unchanged->installEventFilter(&watcher);
        },
        {}, listReply(live));
    h.board->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.board));
    QTRY_VERIFY(held);
    QVERIFY(heldBoth);
    // Waits until n2 has a card again and that card is a different widget from the one captured
    // while the reply was held, showing that the edited note was rebuilt.
    QTRY_VERIFY(cardWithId(h, QStringLiteral("n2")) &&
                cardWithId(h, QStringLiteral("n2")) != changed.data());

    // n1 is identical in both lists, so the same card object must still be there, visible and
    // never hidden in between: the board did not flicker.
    QCOMPARE(cardWithId(h, QStringLiteral("n1")), unchanged.data());
    QVERIFY(unchanged->isVisible());
    QVERIFY(!watcher.hidden);
    QCOMPARE(h.search()->text(), QStringLiteral("note"));
    QCOMPARE(bar->value(), 150);
    // A slow service that does answer never counts as offline.
    QVERIFY(!h.find<QLabel>("offlineBanner")->isVisible());
}

void TestBoardOffline::offlineReadsTheCache_data()
{
    // The rows combine how the service is lost (a refused connection, or a hang past the transfer
    // timeout) with what brings the board back (the retry timer, or window activation).
    QTest::addColumn<bool>("timesOut");
    QTest::addColumn<bool>("byActivation");
    QTest::newRow("refused, back on the timer") << false << false;
    QTest::newRow("refused, back on activation") << false << true;
    QTest::newRow("timed out, back on the timer") << true << false;
}

void TestBoardOffline::offlineReadsTheCache()
{
    QFETCH(bool, timesOut);
    QFETCH(bool, byActivation);
    BoardHarness h;
    const QJsonArray current{note("t", "Tram timetable"), note("g", "Groceries")};
    const QJsonArray archived{note("r", "Old receipt")};
    primeCache(h, {current, archived, todayAt(14, 2)});
    const QString liveOrigin = h.server.origin();
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Restores the earlier default locale when the test returns, including after a failed check,
    // so later tests do not inherit German.
    const auto restore = qScopeGuard([&before] { QLocale::setDefault(before); });
    if (timesOut) {
        // A 300 ms transfer timeout with a held reply makes the load fail by timing out instead of
        // by refusal.
        ApiClient::setTransferTimeoutMs(300);
        h.server.setDefaultReply(ScriptedReply::held());
    } else {
        // Otherwise the API origin is pointed at a port where nothing listens, so the connection
        // is refused at once.
        qputenv("TESSELO_API", deadOrigin().toUtf8());
    }

    // Built directly rather than through h.open, so the board's own first load meets the dead or
    // hanging service.
    h.board = new RecordingBoard(nullptr);
    h.board->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.board));
    auto* banner = h.find<QLabel>("offlineBanner");
    const QString expected = QStringLiteral("Offline: showing your notes as of 14:02.");
    QTRY_VERIFY(banner->isVisible());
    QCOMPARE(banner->text(), expected);
    QCOMPARE(banner->accessibleName(), expected);
    // Only the current list is shown; the archived note waits for the Archived view, and no error
    // message appears.
    QCOMPARE(h.shownIds(), (QStringList{"t", "g"}));
    QCOMPARE(h.message(), QString());

    // Search works on the cached notes.
    h.search()->setText(QStringLiteral("TRAM"));
    QCOMPARE(h.shownIds(), QStringList{"t"});
    h.search()->setText(QStringLiteral("receipt"));
    // "receipt" matches only the archived note, so the current view shows the no-match message
    // rather than an empty board.
    QCOMPARE(h.message(), QStringLiteral("No notes match your search."));

    // So does the Archived view.
    h.clickArchived();
    QTRY_COMPARE(h.shownIds(), QStringList{"r"});
    QVERIFY(banner->isVisible());
    QVERIFY(!h.find<QWidget>("composer")->isVisible());

    auto* retry = h.find<QTimer>("offlineRetry");
    // While offline the retry timer runs every 30000 ms.
    QCOMPARE(retry->interval(), 30000);
    QVERIFY(retry->isActive());

    // The service answers again.
    const QJsonArray liveArchived{note("r", "Old receipt"), note("s", "Spare keys")};
    // The live archived list adds "s", so seeing it proves the view reloaded from the service and
    // not from the cache.
    h.server.setDefaultReply(listReply(liveArchived));
    qputenv("TESSELO_API", liveOrigin.toUtf8());
    if (byActivation) {
        QWidget other;
        other.show();
        // Activating another window and then the board triggers a retry without waiting for the
        // timer.
        QApplication::setActiveWindow(&other);
        QApplication::setActiveWindow(h.board);
    } else {
        // Shortens the timer so the retry fires well within the QTRY wait.
        retry->setInterval(20);
    }
    QTRY_VERIFY(!banner->isVisible());
    QCOMPARE(h.shownIds(), (QStringList{"r", "s"}));
    // A successful load hides the banner and stops the retry timer.
    QVERIFY(!retry->isActive());
}

// The cache was primed under the current token. After the token changes, the retried load must not
// show those notes: the user gets the load error, no cards and no banner.
void TestBoardOffline::anotherSessionNeverReadsTheCache()
{
    BoardHarness h;
    primeCache(h, {QJsonArray{note("t", "Tram timetable")}, {}, todayAt(14, 2)});
    qputenv("TESSELO_API", deadOrigin().toUtf8());
    h.board = new RecordingBoard(nullptr);
    auto* banner = h.find<QLabel>("offlineBanner");
    // isVisibleTo is used because this board is never shown on screen.
    QTRY_VERIFY(banner->isVisibleTo(h.board));

    // The session is renewed as someone else while the service is away.
    Session::token = QStringLiteral("tok-someone-else");
    h.find<QTimer>("offlineRetry")->setInterval(20);
    QTRY_COMPARE(h.message(),
                 QStringLiteral("Couldn't load your notes. Check your connection and try again."));
    QVERIFY(h.cards().isEmpty());
    QVERIFY(!banner->isVisibleTo(h.board));
}

void TestBoardOffline::answeredFailureIsNotOffline_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // An answered HTTP failure is not an outage, so even with a primed cache it shows an error
    // message and no cached cards; a 401 shows the session-expired text.
    QTest::newRow("server error")
        << 500 << QStringLiteral("Couldn't load your notes. Check your connection and try again.");
    QTest::newRow("session expired") << 401 << kSessionExpiredText;
}

void TestBoardOffline::answeredFailureIsNotOffline()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    BoardHarness h;
    primeCache(h, {QJsonArray{note("t", "Tram timetable")}, {}, todayAt(14, 2)});
    h.open(ScriptedReply::json(status, {}));
    QTRY_COMPARE(h.message(), message);
    QVERIFY(h.cards().isEmpty());
    QVERIFY(!h.find<QLabel>("offlineBanner")->isVisibleTo(h.board));
}

void TestBoardOffline::loadWritesBothLists_data()
{
    QTest::addColumn<bool>("storeKeepsKey");
    QTest::newRow("with a credential store") << true;
    QTest::newRow("without one") << false;
}

// Once the current list loads, a second request fetches the archived list and both are written to
// the cache. Without a kept key, neither the request nor the file appears.
void TestBoardOffline::loadWritesBothLists()
{
    QFETCH(bool, storeKeepsKey);
    BoardHarness h;
    h.state.store.keepsCacheKey = storeKeepsKey;
    QCOMPARE(openNoteCache(Session::token), storeKeepsKey);
    const QJsonArray current{note("t", "Tram timetable")};
    const QJsonArray archived{note("r", "Old receipt")};
    // The default reply serves the request not given to h.open, which here is the archived fetch.
    h.server.setDefaultReply(listReply(archived));
    h.open(current);
    QCOMPARE(h.shownIds(), QStringList{"t"});

    if (!storeKeepsKey) {
        // A fixed wait, because the check is that no second request comes; a QTRY would pass
        // before anything could happen.
        QTest::qWait(100);
        QCOMPARE(h.server.requests().size(), 1);
        QVERIFY(!QFile::exists(h.state.cachePath()));
        return;
    }
    QTRY_COMPARE(h.server.requests().size(), 2);
    QCOMPARE(h.server.requests().at(1).target, QByteArray("/api/notes?archived=true"));
    QTRY_VERIFY(QFile::exists(h.state.cachePath()));
    const std::optional<CachedNotes> written = noteCache()->read();
    QVERIFY(written);
    QCOMPARE(written->current, current);
    QCOMPARE(written->archived, archived);
    // qAbs accepts a loadedAt up to a minute on either side of now, so the write must record the
    // load time.
    QVERIFY(qAbs(written->loadedAt.secsTo(QDateTime::currentDateTime())) < 60);
}

// The board is opened but not shown, so no archived fetch or cache write may start until the
// window is shown.
void TestBoardOffline::firstLoadCachedAfterTheFirstFrame()
{
    // The cache's fetch and write would take the processors the window's first paint needs:
    // nothing of it goes out before the first frame, and it follows that frame at once.
    BoardHarness h;
    h.state.store.keepsCacheKey = true;
    QVERIFY(openNoteCache(Session::token));
    h.server.setDefaultReply(listReply({note("r", "Old receipt")}));
    h.open(QJsonArray{note("t", "Tram timetable")});
    QTest::qWait(300);
    QCOMPARE(h.server.requests().size(), 1);
    QVERIFY(!QFile::exists(h.state.cachePath()));

    QElapsedTimer clock;
    clock.start();
    h.board->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.board));
    QTRY_COMPARE(h.server.requests().size(), 2);
    QCOMPARE(h.server.requests().at(1).target, QByteArray("/api/notes?archived=true"));
    QTRY_VERIFY(QFile::exists(h.state.cachePath()));
    // Well before the wait for a frame that never comes would have ended.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
}

void TestBoardOffline::bannerTimeInTheLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QDateTime>("loadedAt");
    QTest::addColumn<QString>("shown");

    // A day other than today, so the banner must show the date as well as the time.
    const QDateTime older(QDate(2026, 3, 5), QTime(14, 2, 37));
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // The 37 extra seconds would appear in the text if the format kept seconds, which the C
    // locale's short format does.
    QTest::newRow("C, today") << QLocale::c() << todayAt(14, 2).addSecs(37) << "14:02";
    QTest::newRow("C, another day") << QLocale::c() << older << "5 Mar 2026 14:02";
    QTest::newRow("en_US, today") << us << todayAt(14, 2).addSecs(37) << "2:02 PM";
    QTest::newRow("en_US, another day") << us << older << "3/5/26 2:02 PM";
    QTest::newRow("de, today") << german << todayAt(14, 2).addSecs(37) << "14:02";
    QTest::newRow("de, another day") << german << older << "05.03.26 14:02";
}

void TestBoardOffline::bannerTimeInTheLocale()
{
    // The locale's short format, and never its seconds, which the "C" locale keeps there.
    QFETCH(QLocale, locale);
    QFETCH(QDateTime, loadedAt);
    QFETCH(QString, shown);
    const QLocale before;
    QLocale::setDefault(locale);
    const auto restore = qScopeGuard([&before] { QLocale::setDefault(before); });

    // The banner gets an empty callback, since only its text is checked.
    OfflineBanner banner([] {});
    // The time is passed in UTC while the expected text uses local time, so the banner must
    // convert back to local time before formatting.
    banner.showFor(loadedAt.toUTC());
    QCOMPARE(banner.text(), QStringLiteral("Offline: showing your notes as of %1.").arg(shown));
}

void TestBoardOffline::accountComesBackWithTheService()
{
    // Started offline on a cache that names no account (as one written before did not): once
    // the service answers, the account is asked for again, and its e-mail then holds a renewed
    // sign-in to that account.
    BoardHarness h;
    // Only three fields are primed, so the cache carries no account.
    primeCache(h, {QJsonArray{note("t", "Tram timetable")}, {}, todayAt(14, 2)});
    const QByteArray live = qgetenv("TESSELO_API");
    qputenv("TESSELO_API", deadOrigin().toUtf8());
    h.board = new RecordingBoard(nullptr);
    auto* banner = h.find<QLabel>("offlineBanner");
    QTRY_VERIFY(banner->isVisibleTo(h.board));
    auto* account = h.find<QToolButton>("accountButton");
    // A fixed wait, because the check is that the failed account request changes nothing.
    QTest::qWait(100); // the account request has failed by now
    // With no account known, the button shows "U" and the session holds no e-mail.
    QCOMPARE(account->text(), QStringLiteral("U"));
    QVERIFY(Session::email.isEmpty());

    qputenv("TESSELO_API", live);
    // The account endpoint gets its own scripted reply, separate from the default list reply used
    // for the notes.
    h.server.answerAside("/api/me",
                         ScriptedReply::json(200, {{"user", QJsonObject{{"name", "Ann Lee"},
                                                                         {"email", "ann@x.org"}}},
                                                   {"plan_label", "Team"}}));
    h.server.setDefaultReply(listReply({note("t", "Tram timetable"), note("g", "Groceries")}));
    h.find<QTimer>("offlineRetry")->setInterval(20);
    QTRY_VERIFY(!banner->isVisibleTo(h.board));
    QTRY_COMPARE(account->text(), QStringLiteral("AL"));
    QCOMPARE(account->menu()->findChild<QLabel*>(QStringLiteral("emailLabel"))->text(),
             QStringLiteral("ann@x.org"));
    QCOMPARE(account->menu()->findChild<QLabel*>(QStringLiteral("planLabel"))->text(),
             QStringLiteral("Team"));
    QCOMPARE(Session::email, QStringLiteral("ann@x.org"));

    // The unique_ptr owns the dialog and deletes it when the test returns.
    std::unique_ptr<QDialog> again(signInAgainDialog(h.board));
    auto* email = again->findChild<QLineEdit*>(QStringLiteral("emailEdit"));
    QCOMPARE(email->text(), QStringLiteral("ann@x.org"));
    QVERIFY(email->isReadOnly());

    // Named now, the account's local store opens, takes the cached notes in, and keeps the
    // account sealed beside them for the next start.
    QTRY_VERIFY(localStore());
    QCOMPARE(localStore()->accountName(), QStringLiteral("ann@x.org"));
    QTRY_COMPARE(localStore()->profile().value(QStringLiteral("email")).toString(),
                 QStringLiteral("ann@x.org"));
    const Account kept = Account::fromJson(localStore()->profile());
    QCOMPARE(kept.name, QStringLiteral("Ann Lee"));
    QCOMPARE(kept.plan, QStringLiteral("Team"));
    QTRY_COMPARE(localStore()->list(false).size(), 2);
    // After the local store takes the notes in, the cache file is gone.
    QVERIFY(!QFile::exists(h.state.cachePath())); // read once, then gone
}

// The cache holds an account as its fourth field, so the initials, accessible description, menu
// e-mail and session e-mail are set from it before any request is answered.
void TestBoardOffline::cachedAccountAtOnce()
{
    // Started offline: the initials and the menu come from the cache before any answer.
    BoardHarness h;
    primeCache(h, {QJsonArray{note("t", "Tram timetable")},
                   {},
                   todayAt(14, 2),
                   Account{QStringLiteral("Ann Lee"), QStringLiteral("ann@x.org"),
                           QStringLiteral("Team")}});
    qputenv("TESSELO_API", deadOrigin().toUtf8());
    h.board = new RecordingBoard(nullptr);
    auto* account = h.find<QToolButton>("accountButton");
    // Checked right after construction with no wait, so these values can only come from the cache.
    QCOMPARE(account->text(), QStringLiteral("AL"));
    QCOMPARE(account->accessibleDescription(), QStringLiteral("Ann Lee"));
    QCOMPARE(account->menu()->findChild<QLabel*>(QStringLiteral("emailLabel"))->text(),
             QStringLiteral("ann@x.org"));
    QCOMPARE(Session::email, QStringLiteral("ann@x.org"));

    // The failed account request leaves them.
    QTRY_VERIFY(h.find<QLabel>("offlineBanner")->isVisibleTo(h.board));
    QTest::qWait(100);
    // After the account request has failed, the cached initials and plan are still in place.
    QCOMPARE(account->text(), QStringLiteral("AL"));
    QCOMPARE(account->menu()->findChild<QLabel*>(QStringLiteral("planLabel"))->text(),
             QStringLiteral("Team"));
}

// QTEST_MAIN supplies main, creates the application object and runs every private slot; the moc
// include is needed because this Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestBoardOffline)
#include "tst_board_offline.moc"
