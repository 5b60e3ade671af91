// The form in which search compares texts.
#include "search.h"

#include <QJsonDocument>
#include <QTest>

class TestSearch : public QObject {
    Q_OBJECT

private slots:
    void key_data();
    void key();
    void noteKeyCoversEveryText();
};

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
    const QJsonObject note = QJsonDocument::fromJson(R"({
        "title": "Q3 planning", "body": "Draft", "labels": ["Work", 7],
        "checklist": [{"text": "Review with the team"}, "not an item", {"done": true}],
        "color": "#FDE7E9"
    })")
                                 .object();
    QCOMPARE(noteSearchKey(note), QStringLiteral("q3 planning draft work  review with the team  "));
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
