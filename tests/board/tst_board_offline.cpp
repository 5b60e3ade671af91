// The board with a note cache: the cached board at start, the live one over it without
// flicker, and reading the cache under a banner while the service cannot be reached.
#include "net/apiclient.h"
#include "support/boardharness.h"
#include "notes/notecache.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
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
    h.state.store.keepsCacheKey = true;
    QVERIFY(openNoteCache(Session::token));
    noteCache()->write(notes);
    noteCache()->waitForWrites();
}

QDateTime todayAt(int hour, int minute)
{
    return QDateTime(QDate::currentDate(), QTime(hour, minute));
}

// An origin where nothing listens: every connection is refused.
QString deadOrigin()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

QFrame* cardWithId(const BoardHarness& h, const QString& id)
{
    for (QFrame* card : h.cards())
        if (card->property("noteId").toString() == id)
            return card;
    return nullptr;
}

// Records whether a widget was ever hidden.
class HideWatcher : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            hidden = true;
        return false;
    }
    bool hidden = false;
};

} // namespace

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
};

void TestBoardOffline::cachedBoardFirstThenLive()
{
    BoardHarness h;
    QJsonArray cached;
    for (int i = 0; i < 60; ++i)
        cached.append(note(QStringLiteral("n%1").arg(i), QStringLiteral("Note %1").arg(i)));
    primeCache(h, {cached, {}, todayAt(9, 30)});
    QJsonArray live = cached;
    live[2] = note(QStringLiteral("n2"), QStringLiteral("Note 2, edited elsewhere"));

    // The live list is held back: the window must not wait for it.
    h.open(ScriptedReply::held());
    QCOMPARE(h.shownIds().value(0), QStringLiteral("n0"));
    QScrollBar* bar = h.boardArea()->verticalScrollBar();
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
            heldBoth = unchanged && changed;
            if (unchanged)
                unchanged->installEventFilter(&watcher);
        },
        {}, listReply(live));
    h.board->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.board));
    QTRY_VERIFY(held);
    QVERIFY(heldBoth);
    QTRY_VERIFY(cardWithId(h, QStringLiteral("n2")) &&
                cardWithId(h, QStringLiteral("n2")) != changed.data());

    QCOMPARE(cardWithId(h, QStringLiteral("n1")), unchanged.data());
    QVERIFY(unchanged->isVisible());
    QVERIFY(!watcher.hidden);
    QCOMPARE(h.search()->text(), QStringLiteral("note"));
    QCOMPARE(bar->value(), 150);
    QVERIFY(!h.find<QLabel>("offlineBanner")->isVisible());
}

void TestBoardOffline::offlineReadsTheCache_data()
{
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
    if (timesOut) {
        ApiClient::setTransferTimeoutMs(300);
        h.server.setDefaultReply(ScriptedReply::held());
    } else {
        qputenv("TESSELO_API", deadOrigin().toUtf8());
    }

    h.board = new RecordingBoard(nullptr);
    h.board->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.board));
    auto* banner = h.find<QLabel>("offlineBanner");
    const QString expected = QStringLiteral("Offline: showing your notes as of %1.")
                                 .arg(QLocale().toString(QTime(14, 2), QLocale::ShortFormat));
    QTRY_VERIFY(banner->isVisible());
    QCOMPARE(banner->text(), expected);
    QCOMPARE(banner->accessibleName(), expected);
    QCOMPARE(h.shownIds(), (QStringList{"t", "g"}));
    QCOMPARE(h.message(), QString());

    // Search works on the cached notes.
    h.search()->setText(QStringLiteral("TRAM"));
    QCOMPARE(h.shownIds(), QStringList{"t"});
    h.search()->setText(QStringLiteral("receipt"));
    QCOMPARE(h.message(), QStringLiteral("No notes match your search."));

    // So does the Archived view.
    h.clickArchived();
    QTRY_COMPARE(h.shownIds(), QStringList{"r"});
    QVERIFY(banner->isVisible());
    QVERIFY(!h.find<QWidget>("composer")->isVisible());

    auto* retry = h.find<QTimer>("offlineRetry");
    QCOMPARE(retry->interval(), 30000);
    QVERIFY(retry->isActive());

    // The service answers again.
    const QJsonArray liveArchived{note("r", "Old receipt"), note("s", "Spare keys")};
    h.server.setDefaultReply(listReply(liveArchived));
    qputenv("TESSELO_API", liveOrigin.toUtf8());
    if (byActivation) {
        QWidget other;
        other.show();
        QApplication::setActiveWindow(&other);
        QApplication::setActiveWindow(h.board);
    } else {
        retry->setInterval(20);
    }
    QTRY_VERIFY(!banner->isVisible());
    QCOMPARE(h.shownIds(), (QStringList{"r", "s"}));
    QVERIFY(!retry->isActive());
}

void TestBoardOffline::anotherSessionNeverReadsTheCache()
{
    BoardHarness h;
    primeCache(h, {QJsonArray{note("t", "Tram timetable")}, {}, todayAt(14, 2)});
    qputenv("TESSELO_API", deadOrigin().toUtf8());
    h.board = new RecordingBoard(nullptr);
    auto* banner = h.find<QLabel>("offlineBanner");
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

void TestBoardOffline::loadWritesBothLists()
{
    QFETCH(bool, storeKeepsKey);
    BoardHarness h;
    h.state.store.keepsCacheKey = storeKeepsKey;
    QCOMPARE(openNoteCache(Session::token), storeKeepsKey);
    const QJsonArray current{note("t", "Tram timetable")};
    const QJsonArray archived{note("r", "Old receipt")};
    h.server.setDefaultReply(listReply(archived));
    h.open(current);
    QCOMPARE(h.shownIds(), QStringList{"t"});

    if (!storeKeepsKey) {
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
    QVERIFY(qAbs(written->loadedAt.secsTo(QDateTime::currentDateTime())) < 60);
}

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

QTEST_MAIN(TestBoardOffline)
#include "tst_board_offline.moc"
