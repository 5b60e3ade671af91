// The three-way merge of a note: what each side changed survives, and what cannot be merged
// ends as the service's version plus the user's as a conflicted copy, never lost.
#include "notes/merge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// A malformed table literal stops the whole run through qFatal, so a typo cannot pass as an empty
// object.
QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in a test table: %s", text);
    return document.object();
}

// The words of every text field of a note.
QSet<QString> wordsOf(const QJsonObject& note)
{
    // Counts title, body, each label and each checklist item's text; color and other fields add no
    // words, and a missing field gives an empty string.
    QStringList texts{note.value(QStringLiteral("title")).toString(),
                      note.value(QStringLiteral("body")).toString()};
    for (const QJsonValue& label : note.value(QStringLiteral("labels")).toArray())
        texts.append(label.toString());
    for (const QJsonValue& item : note.value(QStringLiteral("checklist")).toArray())
        texts.append(item.toObject().value(QStringLiteral("text")).toString());
    QSet<QString> words;
    // Split on runs of whitespace with empty parts dropped, so "ferry at 7\ntickets" yields ferry,
    // at, 7 and tickets.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (const QString& text : texts)
        for (const QString& word : text.split(space, Qt::SkipEmptyParts))
            words.insert(word);
    return words;
}

// Every word typed on either side (not in the base) is in the merged note or the copy.
void verifyNothingLost(const QJsonObject& base, const QJsonObject& mine, const QJsonObject& theirs,
                       const NoteMerge& merge)
{
    const QSet<QString> kept = wordsOf(merge.merged) + wordsOf(merge.copy);
    // Words a side removed from the base are not required; only words new on either side must
    // survive, in the merged note or in the copy.
    const QSet<QString> typed = (wordsOf(mine) + wordsOf(theirs)) - wordsOf(base);
    for (const QString& word : typed)
        QVERIFY2(kept.contains(word), qPrintable(QStringLiteral("lost: ") + word));
}

} // namespace

class TestMerge : public QObject {
    Q_OBJECT

private slots:
    void mergesNote_data();
    void mergesNote();
    void conflictKeepsTheirsAndCopiesMine_data();
    void conflictKeepsTheirsAndCopiesMine();
    void mergesLines_data();
    void mergesLines();
    void randomEditsLoseNoWord();
};

void TestMerge::mergesNote_data()
{
    QTest::addColumn<QJsonObject>("base");
    QTest::addColumn<QJsonObject>("mine");
    QTest::addColumn<QJsonObject>("theirs");
    QTest::addColumn<QJsonObject>("expected"); // the merged note's content fields
    // True when the merged note holds nothing the service lacks.
    QTest::addColumn<bool>("nothingToSend");

    // Sides written without id or rev stand for local edits, and theirs carries rev 4, one past
    // this base's rev 3.
    const char* base = R"({"id":"n1","rev":3,"title":"Trip","body":"ferry\ntickets\nhotel",
        "color":"","labels":["travel","todo"],"pinned":false,"archived":false,
        "checklist":[{"text":"passport","done":false},{"text":"charger","done":false}]})";

    // mine changes the title while theirs changes the color and pinned, so all three survive;
    // mine's title is not on the service, so there is something to send.
    QTest::newRow("different fields")
        << json(base)
        << json(R"({"title":"Trip to Oslo","body":"ferry\ntickets\nhotel","color":"",
            "labels":["travel","todo"],"pinned":false,"archived":false,
            "checklist":[{"text":"passport","done":false},{"text":"charger","done":false}]})")
        << json(R"({"id":"n1","rev":4,"title":"Trip","body":"ferry\ntickets\nhotel",
            "color":"#FFD54F","labels":["travel","todo"],"pinned":true,"archived":false,
            "checklist":[{"text":"passport","done":false},{"text":"charger","done":false}]})")
        << json(R"({"title":"Trip to Oslo","body":"ferry\ntickets\nhotel","color":"#FFD54F",
            "labels":["travel","todo"],"pinned":true,"archived":false,
            "checklist":[{"text":"passport","done":false},{"text":"charger","done":false}]})")
        << false;

    QTest::newRow("different lines of the text")
        << json(base)
        << json(R"({"title":"Trip","body":"ferry at 7\ntickets\nhotel"})")
        << json(R"({"title":"Trip","body":"ferry\ntickets\nhotel by the harbour\nbikes"})")
        << json(R"({"title":"Trip","body":"ferry at 7\ntickets\nhotel by the harbour\nbikes"})")
        << false;

    // Changes on adjacent lines still merge here, one from each side.
    QTest::newRow("neighbouring lines of the text")
        << json(base) << json(R"({"body":"FERRY\ntickets\nhotel"})")
        << json(R"({"body":"ferry\nTICKETS\nhotel"})")
        << json(R"({"body":"FERRY\nTICKETS\nhotel"})") << false;

    // Both sides made the same edit and theirs also added "museum"; the merged note equals theirs,
    // so nothing is left to send.
    QTest::newRow("the same line changed alike on both sides")
        << json(base) << json(R"({"body":"ferry\ntickets bought\nhotel"})")
        << json(R"({"body":"ferry\ntickets bought\nhotel\nmuseum"})")
        << json(R"({"body":"ferry\ntickets bought\nhotel\nmuseum"})") << true;

    QTest::newRow("labels added on both sides, one removed")
        << json(base) << json(R"({"labels":["travel","oslo"]})")
        << json(R"({"labels":["travel","todo","summer"]})")
        << json(R"({"labels":["travel","summer","oslo"]})") << false;

    // The removal wins over the tick; the result equals theirs, so nothing is sent.
    QTest::newRow("item ticked here, removed there")
        << json(base)
        << json(R"({"checklist":[{"text":"passport","done":true},{"text":"charger","done":false}]})")
        << json(R"({"checklist":[{"text":"charger","done":false}]})")
        << json(R"({"checklist":[{"text":"charger","done":false}]})") << true;

    // The removal wins again, but the service still holds "passport", so the removal must be sent.
    QTest::newRow("item removed here, ticked there")
        << json(base) << json(R"({"checklist":[{"text":"charger","done":false}]})")
        << json(R"({"checklist":[{"text":"passport","done":true},{"text":"charger","done":false}]})")
        << json(R"({"checklist":[{"text":"charger","done":false}]})") << false;

    // Each added item keeps its place next to the items around it on its own side, giving
    // passport, socks, charger, map, and each tick survives.
    QTest::newRow("items added and ticked on both sides")
        << json(base)
        << json(R"({"checklist":[{"text":"passport","done":false},{"text":"socks","done":false},
            {"text":"charger","done":true}]})")
        << json(R"({"checklist":[{"text":"passport","done":true},{"text":"charger","done":false},
            {"text":"map","done":false}]})")
        << json(R"({"checklist":[{"text":"passport","done":true},{"text":"socks","done":false},
            {"text":"charger","done":true},{"text":"map","done":false}]})")
        << false;

    // theirs already holds mine's title and pinned, so nothing needs sending.
    QTest::newRow("already on the service (a retry after a lost answer)")
        << json(base) << json(R"({"title":"Trip!","pinned":true})")
        << json(R"({"id":"n1","rev":4,"title":"Trip!","pinned":true,"body":"ferry\ntickets\nhotel",
            "labels":["travel","todo"]})")
        << json(R"({"title":"Trip!","pinned":true})") << true;

    // mine equals the base, so the result is theirs and nothing is sent.
    QTest::newRow("nothing changed here")
        << json(base) << json(base) << json(R"({"title":"Trip, edited there"})")
        << json(R"({"title":"Trip, edited there"})") << true;
}

void TestMerge::mergesNote()
{
    QFETCH(QJsonObject, base);
    QFETCH(QJsonObject, mine);
    QFETCH(QJsonObject, theirs);
    QFETCH(QJsonObject, expected);
    QFETCH(bool, nothingToSend);

    // Fields a side does not name are as in the base.
    for (auto it = base.constBegin(); it != base.constEnd(); ++it) {
        if (!mine.contains(it.key()))
            mine.insert(it.key(), it.value());
        if (!theirs.contains(it.key()) && it.key() != QLatin1String("rev"))
            theirs.insert(it.key(), it.value());
    }
    const NoteMerge merge = mergeNote(base, mine, theirs);
    // On failure the message lists the fields that conflicted.
    QVERIFY2(!merge.isConflict(), qPrintable(merge.conflictingFields.join(u',')));
    // Only the fields named in expected are checked.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QVERIFY2(merge.merged.value(it.key()) == it.value(), qPrintable(it.key()));
    // The service's identity of the note stays.
    QCOMPARE(merge.merged.value(QStringLiteral("id")), theirs.value(QStringLiteral("id")));
    QCOMPARE(merge.merged.value(QStringLiteral("rev")), theirs.value(QStringLiteral("rev")));
    QCOMPARE(merge.nothingToSend, nothingToSend);
    // A clean merge makes no conflicted copy.
    QVERIFY(merge.copy.isEmpty());
    verifyNothingLost(base, mine, theirs, merge);
}

void TestMerge::conflictKeepsTheirsAndCopiesMine_data()
{
    QTest::addColumn<QJsonObject>("base");
    QTest::addColumn<QJsonObject>("mine");
    QTest::addColumn<QJsonObject>("theirs");
    QTest::addColumn<QString>("field");

    const QJsonObject base = json(R"({"id":"n1","rev":3,"title":"Trip","color":"",
        "body":"ferry\ntickets\nhotel","labels":["travel"]})");
    // Besides the body conflict, mine also added the label "oslo", which then survives only in the
    // copy.
    QTest::newRow("the same line") << base
        << json(R"({"title":"Trip","body":"ferry\ntickets (two adults)\nhotel",
            "labels":["travel","oslo"]})")
        << json(R"({"id":"n1","rev":5,"title":"Trip","body":"ferry\ntickets (one child)\nhotel",
            "labels":["travel"]})")
        << "body";
    QTest::newRow("lines added at the same place") << base
        << json(R"({"title":"Trip","body":"ferry\ntickets\nhotel\nmuseum pass"})")
        << json(R"({"id":"n1","rev":4,"title":"Trip","body":"ferry\ntickets\nhotel\nrent bikes"})")
        << "body";
    QTest::newRow("the title") << base << json(R"({"title":"Trip to Oslo"})")
        << json(R"({"id":"n1","rev":4,"title":"Trip to Bergen"})") << "title";
    QTest::newRow("the colour") << base << json(R"({"title":"Trip","color":"#FFD54F"})")
        << json(R"({"id":"n1","rev":4,"title":"Trip","color":"#81C784"})") << "color";
}

void TestMerge::conflictKeepsTheirsAndCopiesMine()
{
    QFETCH(QJsonObject, base);
    QFETCH(QJsonObject, mine);
    QFETCH(QJsonObject, theirs);
    QFETCH(QString, field);

    const NoteMerge merge = mergeNote(base, mine, theirs);
    QVERIFY(merge.isConflict());
    QVERIFY(merge.conflictingFields.contains(field));
    // On conflict the merged note is theirs whole, so the service already has it and nothing is
    // sent.
    QCOMPARE(merge.merged, theirs);
    QVERIFY(merge.nothingToSend);
    // For the colour row, mine's title "Trip" becomes "Trip (conflicted copy)".
    QCOMPARE(merge.copy.value(QStringLiteral("title")).toString(),
             mine.value(QStringLiteral("title")).toString() + QStringLiteral(" (conflicted copy)"));
    // With no id and no rev, the copy is a new note and not a revision of this one.
    QVERIFY(!merge.copy.contains(QStringLiteral("id")));
    QVERIFY(!merge.copy.contains(QStringLiteral("rev")));
    // body, labels and color are compared only where mine names them.
    for (const QString& f : {QStringLiteral("body"), QStringLiteral("labels"), QStringLiteral("color")})
        if (mine.contains(f))
            QCOMPARE(merge.copy.value(f), mine.value(f));
    verifyNothingLost(base, mine, theirs, merge);
}

void TestMerge::mergesLines_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("mine");
    QTest::addColumn<QString>("theirs");
    QTest::addColumn<bool>("merges");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first and last line") << "a\nb\nc\nd" << "A\nb\nc\nd" << "a\nb\nc\nD" << true
                                         << "A\nb\nc\nD";
    // mine removed b and theirs appended f; the two changes are far apart and both apply.
    QTest::newRow("a line removed, another added")
        << "a\nb\nc\nd\ne" << "a\nc\nd\ne" << "a\nb\nc\nd\ne\nf" << true << "a\nc\nd\ne\nf";
    QTest::newRow("lines added at both ends") << "x" << "top\nx" << "x\nbottom" << true
                                              << "top\nx\nbottom";
    // One side removed b while the other changed it to B, so the hunks overlap and the merge
    // fails.
    QTest::newRow("a removed line the other changed") << "a\nb\nc" << "a\nc" << "a\nB\nc" << false
                                                      << "";
    // An insertion right after "a" and a change to the next line count as a conflict.
    QTest::newRow("insertion next to a change") << "a\nb\nc" << "a\nnew\nb\nc" << "a\nB\nc"
                                                << false << "";
    // Both sides filled the same empty text differently, which cannot merge.
    QTest::newRow("the empty text filled on both sides") << "" << "mine" << "theirs" << false << "";
    // The trailing newline is kept, along with the blank line theirs inserted before c.
    QTest::newRow("trailing newline kept") << "a\nb\n" << "A\nb\n" << "a\nb\n\nc\n" << true
                                           << "A\nb\n\nc\n";
    // Non-ASCII text, U+2028 and an emoji outside the BMP (a surrogate pair in QString) must merge
    // like any other text.
    QTest::newRow("odd Unicode") << "caf\u00e9\n\u2028x\n\U0001F600" << "caf\u00e9!\n\u2028x\n\U0001F600"
                                 << "caf\u00e9\n\u2028x\n\U0001F600\U0001F600" << true
                                 << "caf\u00e9!\n\u2028x\n\U0001F600\U0001F600";
}

void TestMerge::mergesLines()
{
    QFETCH(QString, base);
    QFETCH(QString, mine);
    QFETCH(QString, theirs);
    QFETCH(bool, merges);
    QFETCH(QString, expected);
    // Filled through the pointer only when mergeLines returns true.
    QString merged;
    QCOMPARE(mergeLines(base, mine, theirs, &merged), merges);
    if (merges)
        QCOMPARE(merged, expected);
    // Symmetric: which side is the service's changes nothing but the order of ties.
    QString swapped;
    // With the sides swapped, success and the result must both stay the same.
    QCOMPARE(mergeLines(base, theirs, mine, &swapped), merges);
    if (merges)
        QCOMPARE(swapped, expected);
}

void TestMerge::randomEditsLoseNoWord()
{
    // The seed is random each run and logged, so a failing run can be replayed by seeding
    // QRandomGenerator with the logged value.
    const quint32 start = QRandomGenerator::global()->generate();
    qInfo("random edits from %u", start);
    QRandomGenerator random(start);
    int word = 0;
    int clean = 0;
    // lines is taken by value, so the base list is never changed; the loop makes 1 to 4 edits,
    // since n runs from bounded(4), which is 0 to 3, down to 0.
    const auto edit = [&random, &word](QStringList lines, const char* side) {
        for (int n = int(random.bounded(4)); n >= 0; --n) {
            // at ranges over 0..size, so an insert can land at the end, while appending to or
            // removing a line at == size does nothing.
            const int at = int(random.bounded(int(lines.size()) + 1));
            // The counter makes each word unique and the prefix names its side, for example
            // "mineword7", so no fresh word is in the base or on both sides.
            const QString fresh = QStringLiteral("%1word%2").arg(QLatin1String(side)).arg(++word);
            switch (random.bounded(3)) {
            case 0:
                lines.insert(at, fresh);
                break;
            case 1:
                if (at < lines.size())
                    lines[at] += QStringLiteral(" ") + fresh;
                break;
            default:
                if (at < lines.size())
                    lines.removeAt(at);
            }
        }
        return lines;
    };
    for (int round = 0; round < 2000; ++round) {
        QStringList baseLines;
        // Zero to seven base lines, named line7 down to line1, all distinct, so each line can be
        // matched by its text.
        for (int i = int(random.bounded(8)); i > 0; --i)
            baseLines.append(QStringLiteral("line%1").arg(i));
        // The title is the same on all three sides, so only the body can conflict.
        const QJsonObject base{{"title", "T"}, {"body", baseLines.join(u'\n')}};
        const QJsonObject mine{{"title", "T"}, {"body", edit(baseLines, "mine").join(u'\n')}};
        const QJsonObject theirs{{"title", "T"}, {"body", edit(baseLines, "their").join(u'\n')}};
        const NoteMerge merge = mergeNote(base, mine, theirs);
        verifyNothingLost(base, mine, theirs, merge);
        if (!merge.isConflict()) {
            ++clean;
            // Every line is in the merged text exactly when both sides kept it or one added it.
            const auto linesOf = [](const QJsonObject& note) {
                const QStringList lines = note.value(QStringLiteral("body")).toString().split(u'\n');
                return QSet<QString>(lines.cbegin(), lines.cend());
            };
            const QSet<QString> b = linesOf(base), m = linesOf(mine), t = linesOf(theirs);
            const QSet<QString> merged = linesOf(merge.merged);
            for (const QString& line : b + m + t) {
                // A base line survives only if both sides kept it; any line not in the base, added
                // or edited, must appear: if mine turns line3 into "line3 mineword5", line3 must
                // be gone and the new line present.
                const bool expected = b.contains(line) ? m.contains(line) && t.contains(line)
                                                       : true;
                QVERIFY2(merged.contains(line) == expected, qPrintable(line));
            }
        }
        // Stops at the first failed round and logs its number, which together with the seed
        // locates it.
        if (QTest::currentTestFailed()) {
            qInfo("round %d", round);
            return;
        }
    }
    // Both ends are reached: the table above is not all conflicts or all merges.
    QVERIFY(clean > 100 && clean < 1900);
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, with no GUI objects.
QTEST_GUILESS_MAIN(TestMerge)
#include "tst_merge.moc"
