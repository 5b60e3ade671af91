// The form in which search compares texts.
#include "board/search.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThreadPool>

#include <atomic>

// Qt Test runs each slot as a test; a slot ending in _data supplies the rows that the slot of the
// same name fetches, and cleanup runs after every test so a worker hold set by one test does not
// carry into the next.
class TestSearch : public QObject {
    Q_OBJECT

private slots:
    // Rows pair a raw text with the key searchKey must give: capitals folded, combining marks
    // dropped whether precomposed or already split, ß and ẞ spelled ss, the ligature split, the
    // final sigma made σ, while emoji and a spacing vowel sign stay as they are and a lone mark
    // gives an empty key.
    void key_data();
    void key();
    void noteKeyCoversEveryText();
    void indexFindsWhatTheKeysContain_data();
    void indexFindsWhatTheKeysContain();
    void indexSearchedWhileBuilding();
    void restOfAnEarlySearch_data();
    void restOfAnEarlySearch();
    void editedIndexFindsAsANewOne_data();
    void editedIndexFindsAsANewOne();
    void searchBeforeIndexIsCompleteFindsTheFirstPart_data();
    void searchBeforeIndexIsCompleteFindsTheFirstPart();
    void replacedOrDroppedListIsNeverReady();
    void cleanup();
};

namespace {

// Notes with the given titles, each with a body of its own.
QJsonArray notesTitled(const QStringList& titles)
{
    QJsonArray notes;
    // Each body is "n" plus the position, so a body search names one note: with 1300 notes,
    // "n1299" is contained only in the last note's key.
    for (qsizetype i = 0; i < titles.size(); ++i)
        notes.append(QJsonObject{{QStringLiteral("title"), titles.at(i)},
                                 {QStringLiteral("body"), QStringLiteral("n%1").arg(i)}});
    return notes;
}

// The positions whose note's key contains key, found one note at a time.
QList<int> containing(const QJsonArray& notes, const QString& key)
{
    // The reference answer: each note's key is built and tested on its own, so it cannot be misled
    // by how the index lays keys side by side, and every index result is compared against it.
    QList<int> found;
    for (int i = 0; i < notes.size(); ++i)
        if (noteSearchKey(notes.at(i).toObject()).contains(key))
            found.append(i);
    return found;
}

} // namespace

void TestSearch::key_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");

    QTest::newRow("ascii") << QStringLiteral("Coffee BEANS") << QStringLiteral("coffee beans");
    QTest::newRow("acute") << QStringLiteral("Café") << QStringLiteral("cafe");
    QTest::newRow("umlaut, capital") << QStringLiteral("MÜLLER") << QStringLiteral("muller");
    QTest::newRow("already decomposed")
        << QStringLiteral("Mu\u0308ller") << QStringLiteral("muller");
    QTest::newRow("sharp s") << QStringLiteral("Straße ẞ") << QStringLiteral("strasse ss");
    QTest::newRow("dotted capital I") << QStringLiteral("İstanbul") << QStringLiteral("istanbul");
    QTest::newRow("final sigma") << QStringLiteral("ΣΟΦΟΣ σοφος") << QStringLiteral("σοφοσ σοφοσ");
    QTest::newRow("ligature") << QStringLiteral("ﬁle") << QStringLiteral("file");
    QTest::newRow("emoji kept whole")
        << QStringLiteral("🏷 tag 😀") << QStringLiteral("🏷 tag 😀");
    QTest::newRow("spacing vowel sign kept") << QStringLiteral("किताब") << QStringLiteral("किताब");
    QTest::newRow("only a mark") << QStringLiteral("\u0301") << QString();
}

void TestSearch::key()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(searchKey(text), key);
}

void TestSearch::noteKeyCoversEveryText()
{
    // The labels hold a non-string, the checklist holds a bare string and an object without text,
    // and there is a color, to show which of these reach the key.
    const QJsonObject note = QJsonDocument::fromJson(R"({
        "title": "Q3 planning", "body": "Draft", "labels": ["Work", 7],
        "checklist": [{"text": "Review with the team"}, "not an item", {"done": true}],
        "color": "#FDE7E9"
    })")
                                 .object();
    // Pieces are joined by one space (title, body, each label, each checklist entry), with a piece
    // that is not text left empty: the number 7 leaves the double space after "work", the two
    // entries without text leave the two trailing spaces, and the color is not in the key.
    QCOMPARE(noteSearchKey(note), QStringLiteral("q3 planning draft work  review with the team  "));
}

void TestSearch::indexFindsWhatTheKeysContain_data()
{
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("search");

    // The empty title gives a key that starts with the space before the body; the two texts with a
    // doubled backslash hold an escape as plain characters and become lone surrogates only when
    // parsed as JSON in the test below.
    const QStringList mixed{QStringLiteral("Café"),
                            QStringLiteral("cafe au lait"),
                            QStringLiteral("MÜLLER"),
                            QStringLiteral("Straße"),
                            QStringLiteral("🏷 tag 😀"),
                            QStringLiteral("ﬁle"),
                            QString(),
                            QStringLiteral("lone \\ud800 surrogate"),
                            QStringLiteral("a\\ud83dz")};
    QTest::newRow("accent") << mixed << QStringLiteral("cafe");
    QTest::newRow("capitals") << mixed << QStringLiteral("Muller");
    QTest::newRow("sharp s") << mixed << QStringLiteral("strasse");
    QTest::newRow("emoji") << mixed << QStringLiteral("😀");
    QTest::newRow("ligature") << mixed << QStringLiteral("file");
    // A lone high surrogate matches the title that holds one after parsing; containing decides
    // which notes count, so the index must agree with plain substring search even on broken text.
    QTest::newRow("lone surrogate") << mixed << QString(QChar(0xD800));
    QTest::newRow("lone surrogate, then a letter")
        << mixed << QString(QChar(0xD83D)) + QLatin1Char('z');
    // Half of a pair, as a text cut in the middle of an emoji gives it, finds the emoji.
    QTest::newRow("first half of an emoji") << mixed << QString(QChar(0xD83D));
    // The low half of the pair alone; the index has to find it inside the whole emoji.
    QTest::newRow("second half of an emoji") << mixed << QString(QChar(0xDE00));
    // A word followed by a lone high half still finds the emoji title, since its key keeps the
    // emoji whole.
    QTest::newRow("word, then half of an emoji") << mixed << QStringLiteral("tag ") + QChar(0xD83D);
    QTest::newRow("nothing") << mixed << QStringLiteral("zebra");
    // Every key contains the empty string, so containing returns every position and the index must
    // too.
    QTest::newRow("empty keeps all") << mixed << QString();
    // A note's key ends where the next one's starts: a match across the two is none.
    QTest::newRow("not across two notes")
        << QStringList{QStringLiteral("ab"), QStringLiteral("cd")} << QStringLiteral("n0ab");
    // "aaaa" holds "aa" three times over, overlapping; position 0 must still appear once, followed
    // by 1 for "xaa".
    QTest::newRow("repeated in one note")
        << QStringList{QStringLiteral("aaaa"), QStringLiteral("xaa")} << QStringLiteral("aa");

    // More notes than one run of the index holds, with matches on both sides of its edges.
    QStringList many;
    // 1300 notes fill three runs of 512, the last holding 276; every seventh is a garden, so
    // gardens fall in all three runs and on both sides of each boundary.
    for (int i = 0; i < 1300; ++i)
        many.append(i % 7 == 0 ? QStringLiteral("Garden %1").arg(i) : QStringLiteral("Plan"));
    QTest::newRow("many notes") << many << QStringLiteral("garden");
    // 1113 is a multiple of 7 lying in the third run, which starts at 1024, and no other title
    // contains "garden 1113".
    QTest::newRow("many notes, one") << many << QStringLiteral("garden 1113");
    // Only the last note's body holds "n1299", at the very end of the list.
    QTest::newRow("many notes, body") << many << QStringLiteral("n1299");
}

void TestSearch::indexFindsWhatTheKeysContain()
{
    QFETCH(QStringList, titles);
    QFETCH(QString, search);
    // Escapes in the titles go through the JSON parser, the way a lone surrogate would come.
    QJsonArray notes;
    // Each note is serialized and parsed again, so its titles pass through the JSON parser.
    for (const QJsonValue& note : notesTitled(titles)) {
        QByteArray json = QJsonDocument(note.toObject()).toJson(QJsonDocument::Compact);
        // Serializing writes the title's backslash doubled; cutting a doubled backslash before u
        // back to one makes the parser read the escape, so the title gets a lone surrogate.
        json.replace("\\\\u", "\\u");
        notes.append(QJsonDocument::fromJson(json).object());
    }

    SearchIndex index;
    index.reset(notes);
    // reset builds the index outside this call; QTRY_VERIFY spins the event loop until ready turns
    // true or its timeout ends.
    QTRY_VERIFY(index.ready());
    // The search text goes through searchKey like the note keys, since both matching and
    // containing take a key, so "Muller" is searched as "muller".
    const QString key = searchKey(search);
    QCOMPARE(index.matching(key), containing(notes, key));
}

void TestSearch::cleanup()
{
    // Releases a hold set with holdWorker(true), also when a test failed before its end, so later
    // tests build in the background again.
    SearchIndex::holdWorker(false);
}

void TestSearch::indexSearchedWhileBuilding()
{
    // A search at once finds the index part made and does not wait for the rest; a new list
    // drops the old one's.
    QStringList titles;
    // With 20000 notes the build takes many runs; the early check below holds whether the search
    // lands before or after the build ends.
    for (int i = 0; i < 20000; ++i)
        titles.append(QStringLiteral("Note %1").arg(i));
    const QJsonArray notes = notesTitled(titles);
    // Every title containing "note 1999", in list order: Note 1999 and Note 19990 to 19999; the
    // bodies such as "n1999" lack the space and add nothing.
    const QList<int> all{1999,  19990, 19991, 19992, 19993, 19994,
                         19995, 19996, 19997, 19998, 19999};
    SearchIndex index;
    index.reset(notes);
    bool complete = true;
    // The early search covers only the runs built so far, so it may find fewer and leave complete
    // false.
    const QList<int> early = index.matching(QStringLiteral("note 1999"), &complete);
    // What it found must be the start of the full answer in order: 1999 alone if the build stopped
    // before run 39, which begins at 19968, and an empty list also passes.
    QVERIFY(early == all.mid(0, early.size()));
    QTRY_VERIFY(index.ready());
    // Once ready, the same search finds all 11 positions and reports itself complete.
    QCOMPARE(index.matching(QStringLiteral("note 1999"), &complete), all);
    QVERIFY(complete);

    // Lists are swapped twice without waiting: the builds for "Other" and for the first copy are
    // dropped, and only the last reset's build must reach ready.
    index.reset(notesTitled({QStringLiteral("Other")}));
    index.reset(notes);
    QTRY_VERIFY(index.ready());
    // The body of the very last note, found only once the final run of the new build is in.
    QCOMPARE(index.matching(QStringLiteral("n19999")), QList<int>{19999});
    // An empty list leaves nothing to find, and even the empty key, which otherwise keeps every
    // note, finds none.
    index.reset(QJsonArray());
    QVERIFY(index.matching(QStringLiteral("note")).isEmpty());
    QVERIFY(index.matching(QString()).isEmpty());
}

// Removed positions refer to the 1600-note list before, inserted ones to the list after, each
// ascending; with runs of 512, positions 512 and 1024 start the second and third runs.
void TestSearch::editedIndexFindsAsANewOne_data()
{
    // Edits of a list of three runs and some: positions taken out of the old list, and those
    // put in (titled "Fresh n") in the new one.
    QTest::addColumn<QList<qsizetype>>("removed");
    QTest::addColumn<QList<qsizetype>>("inserted");
    QTest::newRow("one changed, to the top") << QList<qsizetype>{1000} << QList<qsizetype>{0};
    QTest::newRow("one changed in place") << QList<qsizetype>{700} << QList<qsizetype>{700};
    QTest::newRow("first of a run taken out") << QList<qsizetype>{512} << QList<qsizetype>{};
    QTest::newRow("put in last") << QList<qsizetype>{} << QList<qsizetype>{1600};
    // Edges on both sides: 511 and 512 straddle the first boundary, 0 and 1599 are the ends of the
    // list.
    QTest::newRow("several, across runs")
        << QList<qsizetype>{0, 511, 512, 1599} << QList<qsizetype>{3, 511, 512, 513, 1000};
    // Removing 512 to 1023 empties the whole second run; the new note then lands at 512, where the
    // old third run's first note moved.
    QTest::newRow("a whole run taken out, then one put in there")
        << [] {
               QList<qsizetype> run;
               for (qsizetype i = 512; i < 1024; ++i)
                   run.append(i);
               return run;
           }()
        << QList<qsizetype>{512};
}

void TestSearch::editedIndexFindsAsANewOne()
{
    QFETCH(QList<qsizetype>, removed);
    QFETCH(QList<qsizetype>, inserted);
    QStringList titles;
    for (int i = 0; i < 1600; ++i)
        titles.append(QStringLiteral("Note %1").arg(i));
    const QJsonArray before = notesTitled(titles);
    QJsonArray after = before;
    // Removal goes from the highest position down, so each removal leaves the lower positions
    // where the old list had them.
    for (auto at = removed.crbegin(); at != removed.crend(); ++at)
        after.removeAt(*at);
    // Insertions go in ascending order, each at its position in the final list, and the title
    // carries that position.
    for (const qsizetype at : inserted)
        after.insert(at, notesTitled({QStringLiteral("Fresh %1").arg(at)}).at(0));

    SearchIndex index;
    // change on an index that has no list yet returns false.
    QVERIFY(!index.change(after, ListEdit{removed, inserted})); // nothing indexed yet
    index.reset(before);
    // complete() finishes the build in this call, so change below edits a full index.
    index.complete();
    // On a complete index, change applies the edit and must leave it ready, with no build to wait
    // for.
    QVERIFY(index.change(after, ListEdit{removed, inserted}));
    QVERIFY(index.ready());
    SearchIndex fresh;
    fresh.reset(after);
    fresh.complete();
    // Results must equal both a fresh index over the edited list and the per-note reference:
    // "fresh" finds only inserted notes, "note 1" many across runs, the empty key every position.
    for (const QString& key : {QStringLiteral("fresh"), QStringLiteral("note 15"),
                               QStringLiteral("note 1"), QString()}) {
        QCOMPARE(index.matching(key), fresh.matching(key));
        QCOMPARE(index.matching(key), containing(after, key));
    }
}

void TestSearch::restOfAnEarlySearch_data()
{
    QTest::addColumn<QString>("key");
    // runsFirst is how many runs are built before the first search; 2500 notes make five runs,
    // four of 512 and one of 452.
    QTest::addColumn<int>("runsFirst");
    QTest::newRow("a match in every run") << QStringLiteral("note 1") << 1;
    // "note 1999" first appears at position 1999, in the fourth run (1536 to 2047), so two built
    // runs find nothing yet.
    QTest::newRow("none in the first runs") << QStringLiteral("note 1999") << 2;
    // With the empty key, matchingFrom reports all five runs searched and complete at once, with
    // nothing built.
    QTest::newRow("every note") << QString() << 1;
    // With no run built, the early search covers nothing and searched stays 0.
    QTest::newRow("nothing indexed yet") << QStringLiteral("note 3") << 0;
}

void TestSearch::restOfAnEarlySearch()
{
    // A search over the runs indexed so far, followed once the index is complete by one over
    // the runs it did not reach, finds each note once and in order: the same as one search
    // over the whole index.
    QFETCH(QString, key);
    QFETCH(int, runsFirst);
    QStringList titles;
    for (int i = 0; i < 2500; ++i)
        titles.append(QStringLiteral("Note %1").arg(i));
    const QJsonArray notes = notesTitled(titles);
    // With the worker held, runs are built only by indexNextRun, one per call, so the test decides
    // how far the index reaches.
    SearchIndex::holdWorker(true);
    SearchIndex index;
    index.reset(notes);
    // indexNextRun returns true while it has built a run; the loop below calls it until it returns
    // false.
    for (int run = 0; run < runsFirst; ++run)
        QVERIFY(index.indexNextRun());
    int searched = -1;
    bool complete = true;
    // matchingFrom searches from run 0 over the runs built, writes in searched where it stopped,
    // and complete tells whether that was the end of the list.
    QList<int> found = index.matchingFrom(key, 0, &searched, &complete);
    QCOMPARE(complete, key.isEmpty());
    // With a key, searched equals the runs built; the empty key needs no runs and reports all
    // five.
    QCOMPARE(searched, key.isEmpty() ? 5 : runsFirst);
    while (index.indexNextRun()) {
    }
    // The second call starts at the run where the first stopped, so no note is found twice and the
    // two parts join in order.
    found += index.matchingFrom(key, searched, &searched, &complete);
    QVERIFY(complete);
    QCOMPARE(searched, 5);
    QCOMPARE(found, index.matching(key));
    QCOMPARE(found, containing(notes, key));
}

void TestSearch::searchBeforeIndexIsCompleteFindsTheFirstPart_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("search");

    // Three runs, the last one short; one run, indexed at once.
    QTest::newRow("three runs, many found") << 1300 << QStringLiteral("garden");
    // 1295, a multiple of 5, lies in the last run only, so every early search finds nothing and
    // only the complete one finds it.
    QTest::newRow("three runs, one in the last") << 1300 << QStringLiteral("garden 1295");
    QTest::newRow("three runs, none") << 1300 << QStringLiteral("zebra");
    // The empty key is complete even before any run is built, and every pass expects the full
    // answer.
    QTest::newRow("three runs, empty keeps all") << 1300 << QString();
    QTest::newRow("one run") << 512 << QStringLiteral("garden");
}

void TestSearch::searchBeforeIndexIsCompleteFindsTheFirstPart()
{
    QFETCH(int, count);
    QFETCH(QString, search);
    QStringList titles;
    for (int i = 0; i < count; ++i)
        titles.append(i % 5 == 0 ? QStringLiteral("Garden %1").arg(i) : QStringLiteral("Plan"));
    const QJsonArray notes = notesTitled(titles);
    const QString key = searchKey(search);
    // full is the answer once everything is built, from the per-note reference.
    const QList<int> full = containing(notes, key);

    SearchIndex::holdWorker(true);
    SearchIndex index;
    int readyCalls = 0;
    // The callback counts how often the index reports that it became ready.
    index.reset(notes, [&readyCalls] { ++readyCalls; });
    // Runs to build by hand: 1300 gives (1300 + 511) / 512 = 3, while 512 gives 0, since a list of
    // one run is indexed within reset.
    const int runs = count > 512 ? (count + 511) / 512 : 0;
    // built goes from 0 to runs inclusive: each pass checks the state with built runs in, then
    // builds the next.
    for (int built = 0; built <= runs; ++built) {
        bool complete = false;
        const QList<int> found = index.matching(key, &complete);
        // The full answer is expected once every run is in, or at once for the empty key.
        const bool whole = built == runs || key.isEmpty();
        QCOMPARE(complete, whole);
        if (whole) {
            QCOMPARE(found, full);
        } else {
            // Exactly the notes of the runs built so far.
            QList<int> first;
            // With built = 1, only gardens below 512 count: 0, 5, and so on up to 510.
            for (int at : full)
                if (at < built * 512)
                    first.append(at);
            QCOMPARE(found, first);
        }
        // ready only after the last run, and indexNextRun returns false once nothing is left to
        // build.
        QCOMPARE(index.ready(), built == runs);
        QCOMPARE(index.indexNextRun(), built < runs);
    }
    // Said once, when the last run is in; never for a list indexed at once.
    QCOMPARE(readyCalls, runs > 0 ? 1 : 0);
}

void TestSearch::replacedOrDroppedListIsNeverReady()
{
    // In plans only positions 7, 107, and so on up to 1207 hold "Garden plan".
    QStringList gardens;
    QStringList plans;
    for (int i = 0; i < 1300; ++i) {
        gardens.append(QStringLiteral("Garden %1").arg(i));
        plans.append(i % 100 == 7 ? QStringLiteral("Garden plan") : QStringLiteral("Plan"));
    }
    const QJsonArray first = notesTitled(gardens);
    const QJsonArray second = notesTitled(plans);

    // Replaced after one run of the first list: only the second says it is ready, and only
    // its notes are found.
    SearchIndex::holdWorker(true);
    int firstReady = 0;
    int secondReady = 0;
    {
        SearchIndex index;
        index.reset(first, [&firstReady] { ++firstReady; });
        // One run of the gardens list is built; the reset below replaces the list while that build
        // is unfinished.
        QVERIFY(index.indexNextRun());
        index.reset(second, [&secondReady] { ++secondReady; });
        // Nothing of the second list is built yet and the first list's run must not be searched,
        // so "garden" finds none though the first list is full of it.
        QCOMPARE(index.matching(QStringLiteral("garden")), QList<int>());
        while (index.indexNextRun()) {
        }
        QCOMPARE(index.matching(QStringLiteral("garden")),
                 containing(second, QStringLiteral("garden")));
    }
    // The first list never reached its last run, so its callback must never fire; the second's
    // fires once.
    QCOMPARE(firstReady, 0);
    QCOMPARE(secondReady, 1);

    // Gone while the worker is on it: the worker stops and says nothing.
    SearchIndex::holdWorker(false);
    QStringList many;
    // 50000 notes make a build long enough that the index is destroyed while the worker is still
    // on it.
    for (int i = 0; i < 50000; ++i)
        many.append(QStringLiteral("Note %1").arg(i));
    const QJsonArray large = notesTitled(many);
    // Atomic, as the count would be written from whichever thread runs the callback.
    std::atomic<int> droppedReady{0};
    {
        SearchIndex index;
        index.reset(large, [&droppedReady] { ++droppedReady; });
    }
    // Waits for every pool task to end, so a late callback would have run before the count is
    // read.
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(droppedReady.load(), 0);
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
