// Drafts of the editor and the composer: written at most an interval after a keystroke, at once
// when focus leaves, gone after Save or Discard; and the texts about changes that wait.
#include "notes/draftkeeper.h"
#include "notes/waitingtexts.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

// Each test gets a fresh store in a new temporary folder from init, and cleanup drops it. Every
// keeper is built with a lambda that calls current(), so the tests see each time the keeper takes
// the text to write.
class TestDraftKeeper : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void continuousTypingIsKeptEveryInterval();
    void focusLossWritesAtOnce();
    void discardLeavesNoDraft();
    void texts_data();
    void texts();

private:
    // The folder has to outlive the store, so cleanup resets store before dir and the store's
    // files are released before the folder is removed.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LocalStore> store;
    QString typed;
    // Counts calls to current(). It is the only measure the timing tests have of how many times
    // the keeper took a draft, as opposed to how many keys were pressed.
    int reads = 0;
    // Returns a draft of note "n1" at base revision 4 whose body is whatever has been typed so
    // far. focusLossWritesAtOnce reads that 4 back as baseRev.
    LocalStore::Draft current()
    {
        ++reads;
        return {QStringLiteral("n1"), 4, QJsonObject{{"body", typed}}, QJsonObject()};
    }
    QString drafted() const
    {
        const auto draft = store->draft(LocalStore::DraftKind::Editor);
        return draft ? draft->note.value("body").toString() : QStringLiteral("<none>");
    }
};

void TestDraftKeeper::init()
{
    dir = std::make_unique<QTemporaryDir>();
    // Opened with a key of the required length made of one repeated filler byte. init fails the
    // test at once if the store cannot be opened.
    store = LocalStore::open(dir->path(), QByteArray(LocalStore::kKeyBytes, 'k'),
                             QStringLiteral("ada@example.org"));
    QVERIFY(store);
    typed.clear();
    reads = 0;
}

void TestDraftKeeper::cleanup()
{
    store.reset();
    dir.reset();
}

void TestDraftKeeper::continuousTypingIsKeptEveryInterval()
{
    DraftKeeper keeper(store.get(), LocalStore::DraftKind::Editor, [this] { return current(); });
    // With a 200 ms interval and a key every 20 ms, the typing never pauses long enough for a
    // delay that only fires after quiet to write anything.
    keeper.setDelayMs(200);
    QElapsedTimer clock;
    clock.start();
    // A key every 20 ms for over half a second: never a pause as long as the interval.
    while (clock.elapsed() < 700) {
        typed += u'x';
        keeper.touched();
        QTest::qWait(20);
        // Checked once 260 ms have passed, so at least one interval has elapsed. At that point the
        // draft may trail the text by at most 20 keys, which is 400 ms or two intervals, so the
        // check holds only if writes keep coming while keys keep coming.
        if (clock.elapsed() > 260)
            QVERIFY2(drafted().size() >= typed.size() - 20, qPrintable(drafted()));
    }
    // 700 ms over 200 ms intervals gives about 3 writes, so 2 to 5 are allowed. Reading once per
    // key would come to about 35.
    QVERIFY(reads >= 2 && reads <= 5); // once per interval, not once per key
    // The last keys can wait up to one interval before they are written, so the draft is polled
    // for up to a second until it matches.
    QTRY_COMPARE_WITH_TIMEOUT(drafted(), typed, 1000);
    const int settled = reads;
    // 300 ms is longer than the 200 ms interval, so a timer still running would have read again by
    // now.
    QTest::qWait(300);
    QCOMPARE(reads, settled); // nothing written while nothing changes
}

void TestDraftKeeper::focusLossWritesAtOnce()
{
    DraftKeeper keeper(store.get(), LocalStore::DraftKind::Editor, [this] { return current(); });
    // A flush with nothing touched must not even ask for the text.
    keeper.flush();
    QCOMPARE(reads, 0);
    typed = QStringLiteral("half a thought");
    keeper.touched();
    // The flush writes straight away, without waiting for the delay, and leaves nothing pending.
    keeper.flush();
    QCOMPARE(drafted(), typed);
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->baseRev, 4);
    QVERIFY(!keeper.isPending());
}

void TestDraftKeeper::discardLeavesNoDraft()
{
    DraftKeeper keeper(store.get(), LocalStore::DraftKind::Editor, [this] { return current(); });
    // A 50 ms delay, with a 150 ms wait below, gives three intervals. A timer that discard left
    // running would have had time to write "draft, more".
    keeper.setDelayMs(50);
    typed = QStringLiteral("draft");
    keeper.touched();
    // The first text is written here, so discard has to remove a draft already on disk, not just
    // cancel a pending one.
    keeper.flush();
    typed = QStringLiteral("draft, more");
    keeper.touched();
    keeper.discard();
    QTest::qWait(150);
    QCOMPARE(drafted(), QStringLiteral("<none>"));
}

void TestDraftKeeper::texts_data()
{
    // Each row holds a produced text and the text it must equal. The counts 0, 1 and 3 check the
    // singular and plural wording and whether the waiting sentence is there at all.
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    QTest::newRow("banner, none waiting")
        << offlineBannerText("14:02", 0) << "Offline: showing your notes as of 14:02.";
    QTest::newRow("banner, one waiting")
        << offlineBannerText("14:02", 1)
        << "Offline: showing your notes as of 14:02. 1 change will be sent when the service is "
           "back.";
    QTest::newRow("banner, three waiting")
        << offlineBannerText("14:02", 3)
        << "Offline: showing your notes as of 14:02. 3 changes will be sent when the service "
           "is back.";
    QTest::newRow("sign in, one") << signInToSendText(1)
                                  << "Sign in to send the 1 change that is waiting.";
    QTest::newRow("sign in, three") << signInToSendText(3)
                                    << "Sign in to send the 3 changes that are waiting.";
    QTest::newRow("sign out, three")
        << signOutWithChangesText(3)
        << "3 changes have not reached the service yet. Sign out and lose them?";
    QTest::newRow("sign out, one")
        << signOutWithChangesText(1)
        << "1 change has not reached the service yet. Sign out and lose it?";
    QTest::newRow("copy") << keptAsCopyText("Trip")
                          << "\u201cTrip\u201d was also changed on another device. Your version "
                             "was kept as a separate note.";
    QTest::newRow("not deleted")
        << deletionKeptText("Trip")
        << "\u201cTrip\u201d was changed on another device, so it was not deleted.";
}

void TestDraftKeeper::texts()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

QTEST_GUILESS_MAIN(TestDraftKeeper)
#include "tst_draftkeeper.moc"
