// Opening a note and saving it without an edit sends back what was loaded, character for
// character; a switch between text and checklist sends what the user sees; the composer keeps
// every character but the white space at its ends.
#include "support/editorharness.h"
#include "editor/noteeditor.h"

#include <QPlainTextEdit>

// Data-driven checks of what the note editor and the new-note composer send to the recording
// server; each *_data slot fills the table that its namesake then runs once per row.
class EditorRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void saveWithoutEdit_data();
    void saveWithoutEdit();
    void modeSwitchSaved_data();
    void modeSwitchSaved();
    void composerKeepsCharacters();
};

namespace {

// Saves note with the real editor after edit ran, and returns the body of the PUT.
QJsonObject savedAfter(const QJsonObject& note, const std::function<void(QDialog*)>& edit)
{
    // A fresh harness for each call, so requests and editor state from one row never reach the
    // next.
    BoardHarness h;
    RecordingBoard* board = h.open(QJsonArray{note});
    // Cleared after opening, so request 0 can only be the editor's save and not traffic from
    // loading the board.
    h.server.clearRequests();
    // The reply to the save echoes the loaded note, so the save succeeds.
    h.server.enqueue(ScriptedReply::json(200, note));
    // The callback gets the open dialog; any edit runs before the save button is clicked.
    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        if (edit)
            edit(dialog);
        QTest::mouseClick(child<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
    });
    // Failure comes back as an object holding only "failed", with the recorded requests joined, so
    // the caller's QVERIFY2 prints what went out. A dialog left open, no request, or a first
    // request other than PUT all count as failure.
    if (leftOpen || h.server.requests().isEmpty() || h.server.requests().at(0).method != "PUT")
        return {{"failed", requestLines(h.server).join(", ")}};
    return jsonObject(h.server.requests().at(0).body);
}

QJsonObject fullNote(const QJsonObject& fields)
{
    // Every field a save sends, with plain values; rows override only what they test.
    QJsonObject note{{"id", "n1"},
                     {"title", "T"},
                     {"color", ""},
                     {"pinned", false},
                     {"labels", QJsonArray()},
                     {"body", ""},
                     {"checklist", QJsonArray()}};
    // insert replaces a default of the same key and adds any other key, so fullNote({{"title",
    // "x"}}) differs from the defaults only in title.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        note.insert(it.key(), it.value());
    return note;
}

} // namespace

void EditorRoundTrip::saveWithoutEdit_data()
{
    QTest::addColumn<QJsonObject>("note");

    // No-break spaces and a line separator must reach the PUT as they were loaded, not as plain
    // spaces or newlines.
    QTest::newRow("no-break spaces and a line separator")
        << fullNote({{"title", QStringLiteral("Prix\u00a0: 10\u00a0€")},
                     {"body", QStringLiteral("Prix\u00a0: 10\u00a0€ — a\u2028b")}});
    QTest::newRow("tabs") << fullNote({{"title", "a\tb"}, {"body", "\tcol 1\tcol 2\n\t\n"}});
    QTest::newRow("carriage returns and a paragraph separator")
        << fullNote({{"body", QStringLiteral("a\r\nb\rc\u2029d")}});
    QTest::newRow("surrounding white space")
        << fullNote({{"title", "  T  "}, {"body", "\n  text  \n\n"}});
    QTest::newRow("labels holding commas and spaces")
        << fullNote({{"labels", QJsonArray{"Smith, John", "  padded ", "a,b,c"}}});
    // Empty, blank and repeated labels are all sent back in order; none is dropped or merged.
    QTest::newRow("empty and duplicate labels")
        << fullNote({{"labels", QJsonArray{"", "x", "x", " "}}});
    // Item texts keep their leading, trailing and space-only content, and each keeps its own done
    // flag.
    QTest::newRow("items with leading spaces and of spaces only") << fullNote(
        {{"checklist", QJsonArray{QJsonObject{{"text", "  indented item"}, {"done", false}},
                                  QJsonObject{{"text", "   "}, {"done", true}},
                                  QJsonObject{{"text", ""}, {"done", false}},
                                  QJsonObject{{"text", "a\u00a0b\tc "}, {"done", true}}}}});
    // A note loaded with both a body and a checklist sends both back.
    QTest::newRow("body and checklist both") << fullNote(
        {{"body", "kept"}, {"checklist", QJsonArray{QJsonObject{{"text", "x"}, {"done", false}}}}});
    QTest::newRow("colour outside the palette, pinned")
        << fullNote({{"color", "#fde7e9"}, {"pinned", true}});
    QTest::newRow("line break in the title") << fullNote({{"title", "one\ntwo"}});
}

void EditorRoundTrip::saveWithoutEdit()
{
    QFETCH(QJsonObject, note);

    // An empty function, so savedAfter clicks save with no edit.
    const QJsonObject sent = savedAfter(note, {});
    QVERIFY2(!sent.contains("failed"), qPrintable(sent.value("failed").toString()));
    // The id is not compared; each of the six fields must equal the loaded value exactly.
    for (const char* key : {"title", "color", "pinned", "labels", "body", "checklist"})
        QVERIFY2(sent.value(key) == note.value(key), key);
    // The same promise without the round trip, as the fuzz target checks it: in a fresh
    // editor, and in one that showed another note before.
    UneditedSaves saves;
    // The editor first shows a note that differs in body, checklist, labels and colour, so any of
    // these carried over would show in the next build; its colour differs from one row's only in
    // letter case.
    saves.of(fullNote({{"body", "other"},
                       {"checklist", QJsonArray{QJsonObject{{"text", "o"}, {"done", true}}}},
                       {"labels", QJsonArray{"l"}},
                       {"color", "#FDE7E9"}}));
    // Both builders, the fresh one and the reused one, must give back the loaded values.
    for (const QJsonObject& built : {noteSavedUnedited(note), saves.of(note)})
        for (const char* key : {"title", "color", "pinned", "labels", "body", "checklist"})
            QVERIFY2(built.value(key) == note.value(key), key);
}

void EditorRoundTrip::modeSwitchSaved_data()
{
    QTest::addColumn<QJsonObject>("note");
    QTest::addColumn<int>("switches");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QJsonArray>("checklist");

    // The second item's leading spaces test whether they survive the switch to text.
    const QJsonArray items{QJsonObject{{"text", "milk"}, {"done", true}},
                           QJsonObject{{"text", "  eggs"}, {"done", false}}};
    QTest::newRow("text to checklist: lines become items")
        << fullNote({{"body", "milk\n\n  eggs \n\u00a0\n"}}) << 1 << ""
        << QJsonArray{QJsonObject{{"text", "milk"}, {"done", false}},
                      QJsonObject{{"text", "eggs"}, {"done", false}}};
    // Items join with "\n" in order; "  eggs" keeps its leading spaces, done flags are dropped and
    // the checklist goes empty.
    QTest::newRow("checklist to text: items become lines")
        << fullNote({{"checklist", items}}) << 1 << "milk\n  eggs" << QJsonArray();
    // The loaded body stays first, and the items follow it as lines.
    QTest::newRow("checklist to text after a loaded body")
        << fullNote({{"body", "kept"}, {"checklist", items}}) << 1 << "kept\nmilk\n  eggs"
        << QJsonArray();
    // Two switches bring back the original body, no-break space included, and leave no checklist.
    QTest::newRow("text to checklist and back")
        << fullNote({{"body", "a\u00a0b\nc"}}) << 2 << "a\u00a0b\nc" << QJsonArray();
    QTest::newRow("empty text to checklist") << fullNote({}) << 1 << "" << QJsonArray();
}

void EditorRoundTrip::modeSwitchSaved()
{
    QFETCH(QJsonObject, note);
    QFETCH(int, switches);
    QFETCH(QString, body);
    QFETCH(QJsonArray, checklist);

    const QJsonObject sent = savedAfter(note, [&](QDialog* dialog) {
        // Each click on the checkbox switches mode once.
        for (int i = 0; i < switches; ++i)
            child<QCheckBox>(dialog, "checklistBox")->click();
    });
    QVERIFY2(!sent.contains("failed"), qPrintable(sent.value("failed").toString()));
    QCOMPARE(sent.value("body").toString(), body);
    QCOMPARE(sent.value("checklist").toArray(), checklist);
}

void EditorRoundTrip::composerKeepsCharacters()
{
    BoardHarness h;
    // No notes are loaded, so nothing but the composer's request follows the clear.
    h.open(QJsonArray());
    h.server.clearRequests();
    // Trimming removes the leading no-break space and the trailing space; the inner no-break
    // spaces stay.
    h.find<QLineEdit>("newTitleEdit")->setText(QStringLiteral("\u00a0Prix\u00a0: 10\u00a0€ "));
    h.find<QPlainTextEdit>("newBodyEdit")
        ->setPlainText(QStringLiteral(" \n\u00a0a\u00a0b\u2028c\td\n\n \u00a0"));
    h.find<QPushButton>("addNoteButton")->click();

    QVERIFY(h.server.requests().size() >= 1);
    // The body sent holds exactly these two keys.
    QCOMPARE(jsonObject(h.server.requests().at(0).body),
             (QJsonObject{{"title", QStringLiteral("Prix\u00a0: 10\u00a0€")},
                          {"body", QStringLiteral("a\u00a0b\u2028c\td")}}));
}

QTEST_MAIN(EditorRoundTrip)
#include "tst_editor_roundtrip.moc"
