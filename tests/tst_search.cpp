// The form in which search compares texts.
#include "search.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

class TestSearch : public QObject {
    Q_OBJECT

private slots:
    void key_data();
    void key();
    void noteKeyCoversEveryText();
    void indexFindsWhatTheKeysContain_data();
    void indexFindsWhatTheKeysContain();
    void indexSearchedWhileBuilding();
};

namespace {

// Notes with the given titles, each with a body of its own.
QJsonArray notesTitled(const QStringList& titles)
{
    QJsonArray notes;
    for (qsizetype i = 0; i < titles.size(); ++i)
        notes.append(QJsonObject{{QStringLiteral("title"), titles.at(i)},
                                 {QStringLiteral("body"), QStringLiteral("n%1").arg(i)}});
    return notes;
}

// The positions whose note's key contains key, found one note at a time.
QList<int> containing(const QJsonArray& notes, const QString& key)
{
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

    // The rows expect lower case, accents and umlauts removed even when already decomposed, ß and
    // ẞ as "ss", final sigma as σ, the fi ligature split, emoji and the spacing vowel sign kept,
    // and a lone combining mark dropped to nothing.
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
    const QJsonObject note = QJsonDocument::fromJson(R"({
        "title": "Q3 planning", "body": "Draft", "labels": ["Work", 7],
        "checklist": [{"text": "Review with the team"}, "not an item", {"done": true}],
        "color": "#FDE7E9"
    })")
                                 .object();
    // Expected are title, body, each label and each checklist text joined by single spaces. The
    // number 7, the bare string and the item without text each add an empty piece, which makes the
    // double spaces, and the color adds nothing.
    QCOMPARE(noteSearchKey(note), QStringLiteral("q3 planning draft work  review with the team  "));
}

void TestSearch::indexFindsWhatTheKeysContain_data()
{
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("search");

    // The last two titles hold a backslash escape as text, which the test turns into a real escape
    // before parsing.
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
    // A lone high surrogate on its own, and then followed by a letter.
    QTest::newRow("lone surrogate") << mixed << QString(QChar(0xD800));
    QTest::newRow("lone surrogate, then a letter")
        << mixed << QString(QChar(0xD83D)) + QLatin1Char('z');
    QTest::newRow("nothing") << mixed << QStringLiteral("zebra");
    // An empty search is expected to match every note, as every key contains the empty string.
    QTest::newRow("empty keeps all") << mixed << QString();
    // A note's key ends where the next one's starts: a match across the two is none.
    QTest::newRow("not across two notes")
        << QStringList{QStringLiteral("ab"), QStringLiteral("cd")} << QStringLiteral("n0ab");
    // "aaaa" holds "aa" at several overlapping places but must appear once in the result.
    QTest::newRow("repeated in one note")
        << QStringList{QStringLiteral("aaaa"), QStringLiteral("xaa")} << QStringLiteral("aa");

    // More notes than one run of the index holds, with matches on both sides of its edges.
    QStringList many;
    // 1300 notes, every seventh titled "Garden i": 186 matches for "garden", and "garden 1113"
    // (1113 is 7 × 159) matches only note 1113.
    for (int i = 0; i < 1300; ++i)
        many.append(i % 7 == 0 ? QStringLiteral("Garden %1").arg(i) : QStringLiteral("Plan"));
    QTest::newRow("many notes") << many << QStringLiteral("garden");
    QTest::newRow("many notes, one") << many << QStringLiteral("garden 1113");
    QTest::newRow("many notes, body") << many << QStringLiteral("n1299");
}

void TestSearch::indexFindsWhatTheKeysContain()
{
    QFETCH(QStringList, titles);
    QFETCH(QString, search);
    // Escapes in the titles go through the JSON parser, the way a lone surrogate would come.
    QJsonArray notes;
    for (const QJsonValue& note : notesTitled(titles)) {
        QByteArray json = QJsonDocument(note.toObject()).toJson(QJsonDocument::Compact);
        json.replace("\\\\u", "\\u");
        notes.append(QJsonDocument::fromJson(json).object());
    }

    SearchIndex index;
    index.reset(notes);
    // Both the index and the brute-force check use the same key of the search text.
    const QString key = searchKey(search);
    // The index must return the same positions as the brute-force list, in the same order.
    QCOMPARE(index.matching(key), containing(notes, key));
}

void TestSearch::indexSearchedWhileBuilding()
{
    // A search at once finds the index half made; a new list drops the old one's.
    QStringList titles;
    // Notes 0 to 19999, each titled "Note i".
    for (int i = 0; i < 20000; ++i)
        titles.append(QStringLiteral("Note %1").arg(i));
    const QJsonArray notes = notesTitled(titles);
    SearchIndex index;
    index.reset(notes);
    // "note 1999" is in note 1999 and in 19990 to 19999, eleven notes, so the search must see
    // titles the build had not yet reached when it started.
    QCOMPARE(
        index.matching(QStringLiteral("note 1999")),
        (QList<int>{1999, 19990, 19991, 19992, 19993, 19994, 19995, 19996, 19997, 19998, 19999}));
    // After that search the index is expected to report itself ready.
    QVERIFY(index.ready());

    // Two resets in a row: the one-note list is replaced before any search.
    index.reset(notesTitled({QStringLiteral("Other")}));
    index.reset(notes);
    // Only the last list's notes are searched: the body of note 19999 is found and nothing from
    // the "Other" list remains.
    QCOMPARE(index.matching(QStringLiteral("n19999")), QList<int>{19999});
    index.reset(QJsonArray());
    // An empty list matches nothing, not even the empty search, unlike the "empty keeps all" row
    // for a list with notes.
    QVERIFY(index.matching(QStringLiteral("note")).isEmpty());
    QVERIFY(index.matching(QString()).isEmpty());
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
