// Two devices, one note: the editor changes a note only as it opened it (If-Match with the
// note's "rev"), asks when the note was changed elsewhere meanwhile, and does what the answer
// says; against a service without revisions every request goes as it always did.
#include "support/editorharness.h"

#include "net/apiclient.h"

#include <QPlainTextEdit>

// A Qt Test case: each private slot runs as one test, and a slot ending in _data fills the rows
// its namesake runs once per row.
class EditorConflict : public QObject {
    Q_OBJECT

private slots:
    void revisionSentAsIfMatch_data();
    void revisionSentAsIfMatch();
    void withoutRevisionsRequestsAreUnchanged_data();
    void withoutRevisionsRequestsAreUnchanged();
    void pinSendsNoRevision();
    void noteWaitingForItsPinDoesNotOpen();
    void conflictChoices_data();
    void conflictChoices();
    void keepBothRetryGoesToTheNewNote();
    void deleteConflict_data();
    void deleteConflict();
};

namespace {

// The only text the conflict asker may receive when a save or archive meets a changed note.
const QString kChanged =
    QStringLiteral("This note was changed on another device after you opened it.");
// The second question a delete that met a changed note must ask; the first is the usual delete
// confirmation.
const QString kDeleteChanged = QStringLiteral(
    "This note was changed on another device after you opened it. Delete it anyway?");
// The list request the board sends after a change went through; expected lines add a space because
// conditionalLines appends an empty If-Match part.
const QString kReload = QStringLiteral("GET /api/notes?archived=false");

// Builds note n1 as the board lists it; extra is spliced in before the closing brace, so it must
// be one JSON member with no trailing comma, and an empty extra gives a note with no "rev" at all.
QJsonObject openedNote(const QByteArray& extra = {})
{
    QByteArray json = R"({"id": "n1", "title": "old", "body": "old body", "color": "",
                          "labels": ["x"], "pinned": false, "archived": false)";
    if (!extra.isEmpty())
        json += ", " + extra;
    return jsonObject(json + '}');
}

// A 412 answer carrying the server's current copy of n1 with the given rev; the next request to n1
// is expected to carry that rev, e.g. conflictReply(9) is followed by If-Match "9".
ScriptedReply conflictReply(int rev)
{
    return ScriptedReply::json(
        412, QJsonObject{{"detail", "This note was changed elsewhere."},
                         {"note", QJsonObject{{"id", "n1"}, {"title", "theirs"}, {"rev", rev}}}});
}

// Clicks the push button found by object name under the dialog, as a real mouse press would.
void click(QDialog* dialog, const char* button)
{
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

// The edits every conflict test makes: every field the editor has.
void editEverything(QDialog* dialog)
{
    child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("mine"));
    child<QLineEdit>(dialog, "labelsEdit")->setText(QStringLiteral("a, b"));
    child<QCheckBox>(dialog, "pinnedBox")->setChecked(true);
    // The sixth swatch; everythingEdited expects its colour, so changing this index means changing
    // that colour too.
    QTest::mouseClick(swatches(dialog).at(5), Qt::LeftButton);
    // The checklist box is switched on before rows are read, so rowWidgets returns checklist rows;
    // the built note then has an empty body and one checklist item.
    child<QCheckBox>(dialog, "checklistBox")->click();
    const QList<QWidget*> rows = rowWidgets(dialog);
    child<QLineEdit>(rows.at(0), "rowText")->setText(QStringLiteral("milk"));
    child<QCheckBox>(rows.at(0), "rowDone")->setChecked(true);
}

// The built note that editEverything leads to.
QJsonObject everythingEdited()
{
    // Compared as whole JSON objects, so every key the editor builds must be here and no other;
    // "archived" is left out and added only for archive rows.
    return QJsonObject{{"title", "mine"},
                       {"color", "#E0F2FE"},
                       {"pinned", true},
                       {"labels", QJsonArray{"a", "b"}},
                       {"body", ""},
                       {"checklist", QJsonArray{QJsonObject{{"text", "milk"}, {"done", true}}}}};
}

// "METHOD target If-Match" per request, the last part empty when none was sent.
QStringList conditionalLines(const RecordingServer& server)
{
    // A request with no If-Match yields a line ending in a space, e.g. "POST /api/notes ".
    QStringList lines;
    for (const RecordedRequest& request : server.requests())
        lines.append(QString::fromLatin1(request.method + ' ' + request.target + ' ' +
                                         request.header("If-Match")));
    return lines;
}

} // namespace

// Registers ScriptedReply with the meta-type system, which QTest::addColumn needs before
// QList<ScriptedReply> can be a data column.
Q_DECLARE_METATYPE(ScriptedReply)

void EditorConflict::revisionSentAsIfMatch_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("button");
    // The expected header is the rev in double quotes, the entity-tag form.
    QTest::addColumn<QByteArray>("ifMatch"); // empty: no such header

    const QList<QPair<const char*, QString>> buttons = {
        {"save", QStringLiteral("saveButton")},
        {"archive", QStringLiteral("archiveButton")},
        {"delete", QStringLiteral("deleteButton")}};
    // Six rows per button: only a whole-number rev yields a header, e.g. 7 gives "7"; a rev sent
    // as text, a fraction or null gives none.
    for (const auto& [name, button] : buttons) {
        QTest::addRow("%s, rev 7", name)
            << QByteArray(R"("rev": 7)") << button << QByteArray("\"7\"");
        QTest::addRow("%s, rev 1", name)
            << QByteArray(R"("rev": 1)") << button << QByteArray("\"1\"");
        QTest::addRow("%s, no rev", name) << QByteArray() << button << QByteArray();
        QTest::addRow("%s, rev as text", name)
            << QByteArray(R"("rev": "7")") << button << QByteArray();
        QTest::addRow("%s, rev not whole", name)
            << QByteArray(R"("rev": 7.5)") << button << QByteArray();
        QTest::addRow("%s, rev null", name)
            << QByteArray(R"("rev": null)") << button << QByteArray();
    }
}

void EditorConflict::revisionSentAsIfMatch()
{
    QFETCH(QByteArray, extra);
    QFETCH(QString, button);
    QFETCH(QByteArray, ifMatch);

    BoardHarness h;
    // Delete asks for confirmation first; answering yes lets the DELETE go out like the other
    // buttons' requests.
    h.answerYes = true;
    const QJsonObject note = openedNote(extra);
    RecordingBoard* board = h.open(QJsonArray{note});
    // Drops the initial list load, so index 0 is the change and index 1 the reload that follows
    // it.
    h.server.clearRequests();
    editNote(board, note, [&](QDialog* dialog) { click(dialog, qPrintable(button)); });

    QCOMPARE(h.server.requests().size(), 2);
    const RecordedRequest& sent = h.server.requests().at(0);
    QCOMPARE(sent.header("If-Match"), ifMatch);
    QCOMPARE(sent.hasHeader("If-Match"), !ifMatch.isEmpty());
    // Only If-Match is used; a stray If-None-Match would change what the service checks.
    QVERIFY(!sent.hasHeader("If-None-Match"));
}

void EditorConflict::withoutRevisionsRequestsAreUnchanged_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("method");

    QTest::newRow("save") << QStringLiteral("saveButton") << QByteArray("PUT");
    QTest::newRow("archive") << QStringLiteral("archiveButton") << QByteArray("PUT");
    QTest::newRow("delete") << QStringLiteral("deleteButton") << QByteArray("DELETE");
}

// Builds the same change through ApiClient directly and requires the editor's request to match it
// exactly when the note has no rev.
void EditorConflict::withoutRevisionsRequestsAreUnchanged()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, method);

    // A note without "rev", as a service without revisions lists it.
    BoardHarness h;
    h.answerYes = true;
    const QJsonObject note = openedNote();
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    editNote(board, note, [&](QDialog* dialog) { click(dialog, qPrintable(button)); });
    QCOMPARE(h.server.requests().size(), 2);
    // Copies, not references: clearRequests below empties the list these came from.
    const RecordedRequest sent = h.server.requests().at(0);
    const RecordedRequest reload = h.server.requests().at(1);

    // The same requests as the plain calls make: the same bytes, header for header.
    h.server.clearRequests();
    ApiClient api;
    // The editor's own body is reused, so only method, target and headers can differ.
    const QJsonObject body = jsonObject(sent.body);
    // Only PUT carries a body; DELETE passes none.
    api.reqObj(method.constData(), ApiClient::notePath(QStringLiteral("n1")),
               method == "PUT" ? &body : nullptr);
    // Stands in for the reload the editor triggered; its target must equal kReload's.
    api.listNotes(false);
    QCOMPARE(h.server.requests().size(), 2);
    const RecordedRequest& plain = h.server.requests().at(0);
    QCOMPARE(sent.method + ' ' + sent.target, plain.method + ' ' + plain.target);
    QCOMPARE(sent.headers, plain.headers);
    QCOMPARE(sent.body, plain.body);
    QCOMPARE(reload.target, h.server.requests().at(1).target);
    QCOMPARE(reload.headers, h.server.requests().at(1).headers);
}

// A pin toggled on the card sends only {"pinned": true} and no If-Match, even though the note has
// rev 7.
void EditorConflict::pinSendsNoRevision()
{
    BoardHarness h;
    const QJsonObject note = openedNote(R"("rev": 7)");
    RecordingBoard* board = h.open(QJsonArray{note});
    QVERIFY(board);
    h.server.clearRequests();
    h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"))->click();

    QCOMPARE(conditionalLines(h.server),
             (QStringList{QStringLiteral("PUT /api/notes/n1 "), kReload + QLatin1Char(' ')}));
    QCOMPARE(jsonObject(h.server.requests().at(0).body), (QJsonObject{{"pinned", true}}));
}

void EditorConflict::noteWaitingForItsPinDoesNotOpen()
{
    // Opened while its pin is on the way, the editor would hold the note as it was before the
    // pin: saved, it would meet the pin as a change made elsewhere, or undo it without a word.
    BoardHarness h;
    const QJsonObject note = openedNote(R"("rev": 7)");
    RecordingBoard* board = h.openShown(QJsonArray{note});
    QVERIFY(board);
    const QPointer<QFrame> card = h.cards().at(0);
    h.server.clearRequests();
    // The pin's PUT is held unanswered so the card can be clicked while the pin is still on the
    // way.
    h.server.enqueue(ScriptedReply::held());
    QJsonObject pinned = note;
    pinned.insert("pinned", true);
    pinned.insert("rev", 8);
    // After the pin, every list request returns the pinned note at rev 8, so the rebuilt card
    // holds that copy.
    h.server.setDefaultReply(listReply(QJsonArray{pinned}));
    whileHeld(
        h.server,
        [&] {
            // The QPointer guards the click: once a reload has rebuilt the cards, the old card may
            // already be gone.
            if (card)
                QTest::mouseClick(card, Qt::LeftButton);
        },
        {}, ScriptedReply::json(200, pinned));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("pinButton")), Qt::LeftButton);
    // Waits until the held pin request has been answered.
    QTRY_COMPARE(h.server.heldCount(), 0);
    // The click made while the pin was pending must not have opened the editor.
    QVERIFY(board->opened.isEmpty());

    // Once the pin is done, the card opens the note as it is now.
    QTRY_COMPARE(h.cards().size(), 1);
    QTest::mouseClick(h.cards().at(0), Qt::LeftButton);
    QCOMPARE(board->opened, QList<QJsonObject>{pinned});
}

void EditorConflict::conflictChoices_data()
{
    QTest::addColumn<QString>("button");
    // Choice values go in as ints and the asker hands them out in order, one per question.
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<QList<ScriptedReply>>("replies");
    QTest::addColumn<QStringList>("sent"); // "METHOD target If-Match"
    QTest::addColumn<bool>("closed");

    const ScriptedReply ok = ScriptedReply::json(200, QJsonObject{{"id", "n1"}});
    const ScriptedReply created =
        ScriptedReply::json(201, QJsonObject{{"id", "n2"}, {"title", "mine"}, {"rev", 1}});
    // Keep both expects a POST, then a PUT to the new note carrying that note's rev; Overwrite
    // expects the same change again with the rev from the 412.
    const int keep = int(ConflictChoice::KeepBoth);
    const int overwrite = int(ConflictChoice::Overwrite);
    const int back = int(ConflictChoice::BackToEditing);

    for (const QString& button : {QStringLiteral("saveButton"), QStringLiteral("archiveButton")}) {
        // Strips "Button", giving "save" or "archive" for the row names.
        const QByteArray name = button.chopped(6).toLatin1();
        // Keep both: the 412 is followed by a POST that creates n2 at rev 1 without If-Match, then
        // a PUT to n2 with "1", then the reload.
        QTest::addRow("%s, keep both", name.constData())
            << button << QList<int>{keep} << QList<ScriptedReply>{conflictReply(9), created, ok}
            << QStringList{"PUT /api/notes/n1 \"7\"", "POST /api/notes ", "PUT /api/notes/n2 \"1\"",
                           kReload + ' '}
            << true;
        QTest::addRow("%s, overwrite", name.constData())
            << button << QList<int>{overwrite} << QList<ScriptedReply>{conflictReply(9), ok}
            << QStringList{"PUT /api/notes/n1 \"7\"", "PUT /api/notes/n1 \"9\"", kReload + ' '}
            << true;
        // Each 412 brings a newer rev and each overwrite uses the latest, 9 and then 12.
        QTest::addRow("%s, overwrite a note changed again", name.constData())
            << button << QList<int>{overwrite, overwrite}
            << QList<ScriptedReply>{conflictReply(9), conflictReply(12), ok}
            << QStringList{"PUT /api/notes/n1 \"7\"", "PUT /api/notes/n1 \"9\"",
                           "PUT /api/notes/n1 \"12\"", kReload + ' '}
            << true;
        // Back to editing sends nothing more and leaves the editor open, so no reload follows.
        QTest::addRow("%s, back to editing", name.constData())
            << button << QList<int>{back} << QList<ScriptedReply>{conflictReply(9)}
            << QStringList{"PUT /api/notes/n1 \"7\""} << false;
        QTest::addRow("%s, overwrite, then back to editing", name.constData())
            << button << QList<int>{overwrite, back}
            << QList<ScriptedReply>{conflictReply(9), conflictReply(12)}
            << QStringList{"PUT /api/notes/n1 \"7\"", "PUT /api/notes/n1 \"9\""} << false;
    }
}

void EditorConflict::conflictChoices()
{
    QFETCH(QString, button);
    QFETCH(QList<int>, choices);
    QFETCH(QList<ScriptedReply>, replies);
    QFETCH(QStringList, sent);
    QFETCH(bool, closed);

    BoardHarness h;
    const QJsonObject note = openedNote(R"("rev": 7)");
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    for (const ScriptedReply& reply : std::as_const(replies))
        h.server.enqueue(reply);
    QStringList asked;
    QList<bool> overEditor;
    QPointer<QDialog> editor;
    QList<int> answers = choices;
    // Replaces the conflict dialog; once the scripted answers run out it returns BackToEditing, so
    // a row with too few answers ends instead of retrying for ever.
    setConflictAsker([&](QWidget* parent, const QString& text) {
        asked.append(text);
        // Records whether each question was parented to the editor; editor is set inside the edit
        // lambda before any click.
        overEditor.append(parent && parent == editor.data());
        return ConflictChoice(answers.isEmpty() ? int(ConflictChoice::BackToEditing)
                                                : answers.takeFirst());
    });

    // editNote reports whether the editor was still open when the lambda returned.
    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editor = dialog;
        editEverything(dialog);
        click(dialog, qPrintable(button));
        if (closed)
            return;
        // Back to editing: the editor stays with every edit, and nothing was said but the
        // question.
        QVERIFY(dialog->isVisible());
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->text(), QStringLiteral("a, b"));
        QVERIFY(child<QCheckBox>(dialog, "pinnedBox")->isChecked());
        QCOMPARE(ringedSwatches(dialog), QList<int>{5});
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "milk|x"}));
        QVERIFY(child<QPushButton>(dialog, "saveButton")->isEnabled());
    });

    QCOMPARE(leftOpen, !closed);
    QCOMPARE(conditionalLines(h.server), sent);
    // One question per scripted choice, each with the same text.
    QCOMPARE(asked, QStringList(choices.size(), kChanged));
    QCOMPARE(overEditor, QList<bool>(choices.size(), true));
    // A handled conflict raises no warning message.
    QVERIFY(h.warnings.isEmpty());

    // Every change to n1 carries the whole edit; keep both creates it from the title and text,
    // then gives the new note the rest.
    QJsonObject edited = everythingEdited();
    // Archive sends the whole edit plus "archived": true in every change to n1.
    if (button == QLatin1String("archiveButton"))
        edited.insert("archived", true);
    for (const RecordedRequest& request : h.server.requests()) {
        const QJsonObject body = jsonObject(request.body);
        if (request.target == "/api/notes/n1") {
            QCOMPARE(body, edited);
        } else if (request.method == "POST") {
            // The POST of keep both carries only the title and the body.
            QCOMPARE(body, (QJsonObject{{"title", "mine"}, {"body", ""}}));
        } else if (request.target == "/api/notes/n2") {
            // The follow-up PUT to n2 carries every edited field except title and body.
            QJsonObject rest = edited;
            rest.remove("title");
            rest.remove("body");
            QCOMPARE(body, rest);
        }
    }
}

void EditorConflict::keepBothRetryGoesToTheNewNote()
{
    // Keep both made the new note, but giving it the rest failed: the user is told so, and
    // Save again completes the new note and never makes a third one or touches the other.
    BoardHarness h;
    const QJsonObject note = openedNote(R"("rev": 7)");
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(conflictReply(9));
    h.server.enqueue(ScriptedReply::json(201, QJsonObject{{"id", "n2"}, {"rev", 1}}));
    // The follow-up PUT to n2 fails with a non-JSON 500, leaving n2 only half-built.
    h.server.enqueue(ScriptedReply::raw(500, "<html>down</html>", "text/html"));
    // Answers the second Save, which goes to n2 rather than n1.
    h.server.enqueue(ScriptedReply::json(200, QJsonObject{{"id", "n2"}, {"rev", 2}}));
    int asked = 0;
    setConflictAsker([&](QWidget*, const QString&) {
        ++asked;
        return ConflictChoice::KeepBoth;
    });

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editEverything(dialog);
        click(dialog, "saveButton");
        QVERIFY(dialog->isVisible());
        // The failure is reported as one warning, with the editor kept open and the edits intact.
        QCOMPARE(h.warnings,
                 QStringList{"Larkpad|A new note was made with your title and text, but the rest "
                             "of your edits (colour, labels, pin, checklist) could not be added "
                             "to it. Check your connection and save again to finish it; "
                             "discarding your changes removes the new note."});
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        // Saving again must reuse n2 with its rev "1", since the failed PUT left that rev
        // unchanged, and must not POST again.
        click(dialog, "saveButton");
    });

    QVERIFY(!leftOpen);
    // The retry goes to n2 alone, so no second conflict question is asked.
    QCOMPARE(asked, 1);
    QCOMPARE(conditionalLines(h.server),
             (QStringList{"PUT /api/notes/n1 \"7\"", "POST /api/notes ", "PUT /api/notes/n2 \"1\"",
                          "PUT /api/notes/n2 \"1\"", kReload + ' '}));
    // The retry carries the whole edit, title and body included, unlike the first PUT to n2, which
    // carried only the rest.
    QCOMPARE(jsonObject(h.server.requests().at(3).body), everythingEdited());
}

void EditorConflict::deleteConflict_data()
{
    QTest::addColumn<bool>("anyway");
    QTest::addColumn<QStringList>("sent");

    // Delete anyway repeats the DELETE with the rev from the 412, then reloads; keep it stops
    // after the first DELETE.
    QTest::newRow("delete anyway")
        << true
        << QStringList{"DELETE /api/notes/n1 \"7\"", "DELETE /api/notes/n1 \"9\"", kReload + ' '};
    QTest::newRow("keep it") << false << QStringList{"DELETE /api/notes/n1 \"7\""};
}

void EditorConflict::deleteConflict()
{
    QFETCH(bool, anyway);
    QFETCH(QStringList, sent);

    BoardHarness h;
    const QJsonObject note = openedNote(R"("rev": 7)");
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(conflictReply(9));
    // The answer to the repeated DELETE; the keep-it row never asks for it.
    h.server.enqueue(ScriptedReply::raw(204, {}, {}));
    // The first question is the usual one, answered Yes; the second decides.
    QStringList questions;
    QList<bool> overEditor;
    QPointer<QDialog> editor;
    // Only questions are recorded and answered: the first, the usual confirmation, always gets
    // yes, and the second follows the row's anyway value.
    setMessageHandler([&](QWidget* parent, MessageKind kind, const QString&, const QString& text) {
        if (kind != MessageKind::Question)
            return false;
        questions.append(text);
        overEditor.append(parent && parent == editor.data());
        return questions.size() == 1 || anyway;
    });

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editor = dialog;
        child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("mine"));
        click(dialog, "deleteButton");
        if (!anyway) {
            QVERIFY(dialog->isVisible());
            QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        }
    });

    QCOMPARE(leftOpen, !anyway);
    // Both questions are asked in every row, whatever the second answer.
    QCOMPARE(questions, (QStringList{QStringLiteral("Delete this note?"), kDeleteChanged}));
    QCOMPARE(overEditor, (QList<bool>{true, true}));
    QCOMPARE(conditionalLines(h.server), sent);
}

// QTEST_MAIN supplies main and runs every slot; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_MAIN(EditorConflict)
#include "tst_editor_conflict.moc"
