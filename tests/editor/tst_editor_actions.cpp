// What the editor's buttons send, and what becomes of the dialog and the board: Save, Archive,
// Unarchive, Delete and Cancel on the wire, and every edit kept when a request fails.
#include "support/editorharness.h"
#include "notes/palette.h"

#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTcpServer>

// Each test opens a board through BoardHarness, whose scripted server records every request, then
// drives the editor inside editNote; the harness records questions and warnings, answers questions
// by answerYes, and only discardQuestionBox shows a real box.
class EditorActions : public QObject {
    Q_OBJECT

private slots:
    void saveBody_data();
    void saveBody();
    void archiveFlipsOnlyTheFlag_data();
    void archiveFlipsOnlyTheFlag();
    void deleteAsksFirst();
    void closingSendsNothing_data();
    void closingSendsNothing();
    void discardQuestionBox();
    void ctrlSSaves();
    void failedRequestKeepsEveryEdit_data();
    void failedRequestKeepsEveryEdit();
    void oneRequestPerClick();
    void typingDuringAHeldSave();
    void windowGoneDuringTheWait();
};

namespace {

// Every successful action is followed by a GET of kReloadTarget, reloading the unarchived notes; a
// failed one sends none.
const QString kNoteTarget = QStringLiteral("/api/notes/n1");
const QString kReloadTarget = QStringLiteral("/api/notes?archived=false");

// Action picks the button, the expected method and the message in failedRequestKeepsEveryEdit.
enum class Action { Save, Archive, Delete };

// A port on which nothing listens: connections are refused.
QString refusingOrigin()
{
    // Port 0 lets the system pick a free port; the probe closes when it goes out of scope on
    // return, so nothing listens on the port in the origin.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

// Fills the open editor: title, labels, and either the body or, in checklist mode, the rows
// given as "text|x" (done) or "text|".
void fillEditor(QDialog* dialog, const QString& title, const QString& labels, bool checklist,
                const QString& body, const QStringList& rows)
{
    child<QLineEdit>(dialog, "titleEdit")->setText(title);
    child<QLineEdit>(dialog, "labelsEdit")->setText(labels);
    auto* box = child<QCheckBox>(dialog, "checklistBox");
    // The box is clicked, not set, so its toggle switches the editor between body and rows;
    // clicking only on a mismatch keeps a mode that already matches.
    if (box->isChecked() != checklist)
        box->click();
    if (!checklist) {
        child<QPlainTextEdit>(dialog, "bodyEdit")->setPlainText(body);
        return;
    }
    // New rows come only from the add button; rows already there are reused, and extra ones are
    // left as they are.
    for (int i = rowWidgets(dialog).size(); i < rows.size(); ++i)
        child<QPushButton>(dialog, "addItemButton")->click();
    const QList<QWidget*> widgets = rowWidgets(dialog);
    for (int i = 0; i < rows.size(); ++i) {
        // "milk|x" splits into text "milk" and done, "eggs|" into "eggs" and not done; each entry
        // needs the bar, since parts.at(1) must exist.
        const QStringList parts = rows.at(i).split(QLatin1Char('|'));
        child<QLineEdit>(widgets.at(i), "rowText")->setText(parts.at(0));
        child<QCheckBox>(widgets.at(i), "rowDone")->setChecked(parts.at(1) == QLatin1String("x"));
    }
}

void click(QDialog* dialog, const char* button)
{
    // A real mouse click, so a disabled button ignores it as it would a user's click.
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

} // namespace

void EditorActions::saveBody_data()
{
    QTest::addColumn<QByteArray>("note");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("labels");
    QTest::addColumn<bool>("checklist");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QByteArray>("sent");

    // The plain note has fields the editor never sends back: the bodies expected below hold only
    // title, color, pinned, labels, body and checklist.
    const QByteArray plain(R"({"id": "n1", "color": "#E0F2FE", "pinned": true,
                               "archived": false, "updated_at": "x", "extra": 1})");
    // listed has no color or pinned, so its sent bodies fall back to "" and false.
    const QByteArray listed(R"({"id": "n1", "checklist": [{"text": "old", "done": true}],
                                "body": "old body"})");

    // Title and body go out exactly as typed, surrounding spaces and blank lines included.
    QTest::newRow("text as typed")
        << plain << "  Trip  "
        << "" << false << "  line one\n\nline two \n"
        << QStringList{} << QByteArray(R"({"title": "  Trip  ", "color": "#E0F2FE",
                                        "pinned": true, "labels": [],
                                        "body": "  line one\n\nline two \n", "checklist": []})");
    // The expected body is built with QJsonDocument, so the no-break spaces, line separator and
    // tab are compared as the same characters the editor holds.
    QTest::newRow("typed text keeps no-break spaces, line separators and tabs")
        << plain << "T"
        << "" << false << QStringLiteral("Prix\u00a0: 10\u00a0€\u2028b\tc\n") << QStringList{}
        << QJsonDocument(QJsonObject{{"title", "T"},
                                     {"color", "#E0F2FE"},
                                     {"pinned", true},
                                     {"labels", QJsonArray()},
                                     {"body", QStringLiteral("Prix\u00a0: 10\u00a0€\u2028b\tc\n")},
                                     {"checklist", QJsonArray()}})
               .toJson();
    // Labels split at commas and are trimmed; empty pieces go, but the repeated "work" stays, in
    // typed order.
    QTest::newRow("labels trimmed, empty ones dropped")
        << plain << "T"
        << "work,, home ,work, " << false << "" << QStringList{}
        << QByteArray(R"({"title": "T", "color": "#E0F2FE", "pinned": true,
                          "labels": ["work", "home", "work"], "body": "", "checklist": []})");
    // Rows are trimmed; a row empty after trimming is dropped even when ticked, as "   |x" shows.
    QTest::newRow("rows trimmed, empty ones dropped")
        << plain << ""
        << "" << true << "" << QStringList{"  milk  |x", "|", "   |x", "eggs|"}
        << QByteArray(R"({"title": "", "color": "#E0F2FE", "pinned": true, "labels": [],
                          "body": "", "checklist": [{"text": "milk", "done": true},
                                                    {"text": "eggs", "done": false}]})");
    // Only empty rows still send a checklist key, as an empty array.
    QTest::newRow("only empty rows") << plain << ""
                                     << "" << true << "" << QStringList{"|", " |x"}
                                     << QByteArray(R"({"title": "", "color": "#E0F2FE",
                                          "pinned": true, "labels": [], "body": "",
                                          "checklist": []})");
    // Saving in text mode sends an empty checklist, so the loaded rows are dropped.
    QTest::newRow("checklist note saved as text")
        << listed << ""
        << "" << false << "new body\n"
        << QStringList{} << QByteArray(R"({"title": "", "color": "", "pinned": false, "labels": [],
                          "body": "new body\n", "checklist": []})");
    // 40000 characters is more than QLineEdit's default maxLength of 32767, so title, labels and
    // row text must get past that limit to go out whole.
    const QString longText(40000, QLatin1Char('t'));
    QTest::newRow("texts longer than a line edit's default limit")
        << QByteArray(R"({"id": "n1"})") << longText << longText << true << ""
        << QStringList{longText + "|x"}
        << QJsonDocument(QJsonObject{{"title", longText},
                                     {"color", ""},
                                     {"pinned", false},
                                     {"labels", QJsonArray{longText}},
                                     {"body", ""},
                                     {"checklist",
                                      QJsonArray{QJsonObject{{"text", longText}, {"done", true}}}}})
               .toJson();
    // In checklist mode the loaded body goes back unchanged; the second row keeps its inner double
    // space and loses the trailing one.
    QTest::newRow("checklist note, loaded body sent back untouched")
        << listed << ""
        << "" << true << "" << QStringList{"old|x", "inner  space |"}
        << QByteArray(R"({"title": "", "color": "", "pinned": false, "labels": [],
                          "body": "old body",
                          "checklist": [{"text": "old", "done": true},
                                        {"text": "inner  space", "done": false}]})");
}

void EditorActions::saveBody()
{
    QFETCH(QByteArray, note);
    QFETCH(QString, title);
    QFETCH(QString, labels);
    QFETCH(bool, checklist);
    QFETCH(QString, body);
    QFETCH(QStringList, rows);
    QFETCH(QByteArray, sent);

    BoardHarness h;
    RecordingBoard* board = h.open(QJsonArray{jsonObject(note)});
    // Requests from opening the board are cleared, so only the editor's are checked.
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::json(200, jsonObject(note)));

    // editNote opens the editor on the note, runs the callback with the dialog, and returns
    // whether the dialog is still open afterward.
    const bool leftOpen = editNote(board, jsonObject(note), [&](QDialog* dialog) {
        fillEditor(dialog, title, labels, checklist, body, rows);
        click(dialog, "saveButton");
    });

    QVERIFY(!leftOpen);
    QCOMPARE(requestLines(h.server),
             (QStringList{QStringLiteral("PUT ") + kNoteTarget, "GET " + kReloadTarget}));
    const RecordedRequest& put = h.server.requests().at(0);
    // Bodies are compared as parsed objects, so key order and spacing do not matter.
    QCOMPARE(jsonObject(put.body), jsonObject(sent));
    QCOMPARE(put.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(put.header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(h.warnings.isEmpty());
}

void EditorActions::archiveFlipsOnlyTheFlag_data()
{
    QTest::addColumn<QByteArray>("note");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("sent");

    // The button reads Archive or Unarchive by the note's flag, and sent is the opposite of that
    // flag.
    QTest::newRow("archive") << QByteArray(R"({"id": "n1", "archived": false})") << "Archive"
                             << true;
    QTest::newRow("no flag is not archived") << QByteArray(R"({"id": "n1"})") << "Archive" << true;
    QTest::newRow("unarchive") << QByteArray(R"({"id": "n1", "archived": true})") << "Unarchive"
                               << false;
}

void EditorActions::archiveFlipsOnlyTheFlag()
{
    QFETCH(QByteArray, note);
    QFETCH(QString, button);
    QFETCH(bool, sent);

    BoardHarness h;
    RecordingBoard* board = h.open(QJsonArray{jsonObject(note)});
    h.server.clearRequests();
    editNote(board, jsonObject(note), [&](QDialog* dialog) {
        QCOMPARE(child<QPushButton>(dialog, "archiveButton")->text(), button);
        // The edits made before go with it.
        fillEditor(dialog, QStringLiteral("edited"), QStringLiteral("a"), false,
                   QStringLiteral("b"), {});
        // Swatch 5 is clicked; the expected body below gives its color as "#E0F2FE".
        QTest::mouseClick(swatches(dialog).at(5), Qt::LeftButton);
        click(dialog, "archiveButton");
    });

    QCOMPARE(requestLines(h.server),
             (QStringList{QStringLiteral("PUT ") + kNoteTarget, "GET " + kReloadTarget}));
    // The PUT is a whole save with the flag flipped: the typed fields and the color go too, and
    // pinned is false as the note has none.
    QJsonObject expected{{"title", "edited"}, {"color", "#E0F2FE"},
                         {"pinned", false},   {"labels", QJsonArray{"a"}},
                         {"body", "b"},       {"checklist", QJsonArray()},
                         {"archived", sent}};
    QCOMPARE(jsonObject(h.server.requests().at(0).body), expected);
}

void EditorActions::deleteAsksFirst()
{
    BoardHarness h;
    // An id with a slash and a space, to show it is percent-encoded into one path segment.
    const QJsonObject note{{"id", "a/b c"}, {"title", "x"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    // A 204 with no body answers the DELETE.
    h.server.enqueue(ScriptedReply::raw(204, QByteArray(), QByteArray()));

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("edited"));
        // Answered No: the editor stays open with the edit, and nothing is sent.
        h.answerYes = false;
        click(dialog, "deleteButton");
        // Each question is recorded as its title and text joined by a bar.
        QCOMPARE(h.questions, QStringList{"Larkpad|Delete this note?"});
        // The question is parented to the editor, not the board.
        QCOMPARE(h.questionParents.at(0), dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("edited"));
        QVERIFY(h.server.requests().isEmpty());

        h.answerYes = true;
        click(dialog, "deleteButton");
    });

    QVERIFY(!leftOpen);
    // The id travels as one path segment.
    QCOMPARE(requestLines(h.server),
             (QStringList{"DELETE /api/notes/a%2Fb%20c", "GET " + kReloadTarget}));
    // The DELETE has no body but still carries the Authorization header.
    QCOMPARE(h.server.requests().at(0).body, QByteArray());
    QCOMPARE(h.server.requests().at(0).header("Authorization"), QByteArray("Bearer tok-1"));
}

void EditorActions::closingSendsNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("discard"); // the answer to the question, when asked

    // Three ways of closing, each tried unchanged, changed and kept, and changed and discarded;
    // discard only matters when a question is asked.
    for (const char* how : {"cancel", "escape", "close"}) {
        QTest::addRow("%s, unchanged", how) << how << false << false;
        QTest::addRow("%s, changed, keep editing", how) << how << true << false;
        QTest::addRow("%s, changed, discard", how) << how << true << true;
    }
}

void EditorActions::closingSendsNothing()
{
    QFETCH(QString, how);
    QFETCH(bool, edited);
    QFETCH(bool, discard);

    BoardHarness h;
    h.answerYes = discard;
    const QJsonObject note{{"id", "n1"}, {"color", "#FDE7E9"}, {"body", "text"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    bool stillOpen = false;
    editNote(board, note, [&](QDialog* dialog) {
        if (edited) {
            // Several kinds of edit at once: the title, checklist mode with a ticked row, and a
            // swatch.
            fillEditor(dialog, QStringLiteral("edited"), QString(), true, QString(), {"a|x"});
            QTest::mouseClick(swatches(dialog).at(0), Qt::LeftButton);
        } else {
            // Typed and taken back: nothing to lose.
            QTest::keyClicks(child<QLineEdit>(dialog, "titleEdit"), QStringLiteral("x"));
            QTest::keyClick(child<QLineEdit>(dialog, "titleEdit"), Qt::Key_Backspace);
        }
        // The Cancel button, Escape in a field and closing the window must all take the same path.
        if (how == QLatin1String("cancel"))
            click(dialog, "cancelButton");
        else if (how == QLatin1String("escape"))
            QTest::keyClick(child<QLineEdit>(dialog, "titleEdit"), Qt::Key_Escape);
        else
            dialog->close();
        // Read inside the callback, while the dialog still exists.
        stillOpen = dialog->isVisible();
        if (stillOpen) {
            QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("edited"));
            // The layout lists the add button first, then each row as text|done.
            QCOMPARE(checklistLayout(dialog), (QStringList{"+", "a|x"}));
        }
    });
    // With edits the question is asked exactly once; without, never.
    QCOMPARE(h.questions,
             edited ? QStringList{"Larkpad|Discard your changes to this note?"} : QStringList{});
    // Still open only when edited and the answer was to keep editing.
    QCOMPARE(stillOpen, edited && !discard);
    QVERIFY(h.server.requests().isEmpty());
    QVERIFY(h.warnings.isEmpty());
}

void EditorActions::discardQuestionBox()
{
    // The real box: its two answers, and Escape on it keeps editing.
    ClientTestState state;
    // A shown parent gives the box a window to be modal over.
    QWidget parent;
    parent.show();
    QStringList buttons;
    // askDiscard blocks in its box's own loop, so a timer on the parent polls every 10 ms for the
    // active modal box, and the 5000 ms deadline ends the polling.
    auto* poll = new QTimer(&parent);
    const QDeadlineTimer deadline(5000);
    QObject::connect(poll, &QTimer::timeout, &parent, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box && !deadline.hasExpired())
            return;
        poll->stop();
        if (!box)
            return;
        for (QAbstractButton* button : box->buttons())
            buttons.append(button->text());
        // Escape is posted to run after this slot returns, from the box's loop, so it reaches the
        // box as an ordinary key press.
        QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Escape); });
    });
    poll->start(10);
    const bool discard = askDiscard(&parent, QStringLiteral("Larkpad"),
                                    QStringLiteral("Discard your changes to this note?"));
    // Escape answers as Keep editing.
    QVERIFY(!discard);
    // Sorted, as QMessageBox orders its buttons by the platform's style.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Discard", "Keep editing"}));
}

void EditorActions::ctrlSSaves()
{
    BoardHarness h;
    const QJsonObject note{{"id", "n1"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        auto* title = child<QLineEdit>(dialog, "titleEdit");
        // Focus is on the title, so the typed keys and the shortcut reach the dialog through it.
        title->setFocus();
        QTest::keyClicks(title, QStringLiteral("Typed"));
        // Ctrl+S from a text field saves as the Save button does.
        QTest::keyClick(title, Qt::Key_S, Qt::ControlModifier);
    });
    QVERIFY(!leftOpen);
    QCOMPARE(requestLines(h.server),
             (QStringList{QStringLiteral("PUT ") + kNoteTarget, "GET " + kReloadTarget}));
    QCOMPARE(jsonObject(h.server.requests().at(0).body).value("title").toString(),
             QStringLiteral("Typed"));
}

// Registering Action lets the QTest columns and QFETCH carry it.
Q_DECLARE_METATYPE(Action)

void EditorActions::failedRequestKeepsEveryEdit_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("failure"); // "refused", "timeout" or an HTTP status
    QTest::addColumn<QString>("message"); // empty: counts as done

    const QString save =
        QStringLiteral("Larkpad|Couldn't save the note. Check your connection and try again.");
    const QString remove =
        QStringLiteral("Larkpad|Couldn't delete the note. Check your connection and try again.");
    // A 401 shows kNotSentText in place of the connection message, for save, archive and delete
    // alike.
    const QString expired = QStringLiteral("Larkpad|") + kNotSentText;

    QTest::newRow("save, refused") << Action::Save << "refused" << save;
    QTest::newRow("save, no answer in time") << Action::Save << "timeout" << save;
    QTest::newRow("save, 500") << Action::Save << "500" << save;
    QTest::newRow("save, 404") << Action::Save << "404" << save;
    QTest::newRow("save, 401") << Action::Save << "401" << expired;
    QTest::newRow("archive, refused") << Action::Archive << "refused" << save;
    QTest::newRow("archive, 500") << Action::Archive << "500" << save;
    QTest::newRow("archive, 401") << Action::Archive << "401" << expired;
    QTest::newRow("delete, refused") << Action::Delete << "refused" << remove;
    QTest::newRow("delete, no answer in time") << Action::Delete << "timeout" << remove;
    QTest::newRow("delete, 500") << Action::Delete << "500" << remove;
    QTest::newRow("delete, 401") << Action::Delete << "401" << expired;
    // Deleting a note the server no longer has counts as done, so the editor closes on the first
    // click.
    QTest::newRow("delete, 404 is done") << Action::Delete << "404" << QString();
}

void EditorActions::failedRequestKeepsEveryEdit()
{
    QFETCH(Action, action);
    QFETCH(QString, failure);
    QFETCH(QString, message);

    BoardHarness h;
    h.answerYes = true;
    const QJsonObject note{{"id", "n1"}, {"title", "old"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();

    const char* button = action == Action::Save      ? "saveButton"
                         : action == Action::Archive ? "archiveButton"
                                                     : "deleteButton";
    const QString method =
        action == Action::Delete ? QStringLiteral("DELETE ") : QStringLiteral("PUT ");
    if (failure == QLatin1String("refused")) {
        // The API origin is taken from this environment variable, pointed here at a port with no
        // listener; the retry points it back at the harness server.
        qputenv("TESSELO_API", refusingOrigin().toUtf8());
    } else if (failure == QLatin1String("timeout")) {
        // The transfer timeout is cut to 300 ms, so a held reply counts as no answer without a
        // long wait.
        ApiClient::setTransferTimeoutMs(300);
        h.server.enqueue(ScriptedReply::held());
    } else {
        // A status given as a number is answered with that status and a detail body.
        h.server.enqueue(ScriptedReply::json(failure.toInt(), {{"detail", "no"}}));
    }

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        fillEditor(dialog, QStringLiteral("edited title"), QStringLiteral("a, b"), true, QString(),
                   {"milk|x", "eggs|"});
        QTest::mouseClick(swatches(dialog).at(2), Qt::LeftButton);
        click(dialog, button);
        // An empty message means the first click succeeded and the editor closed, so nothing is
        // left to check inside.
        if (message.isEmpty())
            return;

        // Still open, every edit in place, told why, the buttons back, no reload.
        QVERIFY(dialog->isVisible());
        QCOMPARE(h.warnings, QStringList{message});
        // The warning is parented to the editor.
        QCOMPARE(h.warningParents.at(0), dialog);
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("edited title"));
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->text(), QStringLiteral("a, b"));
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "milk|x", "eggs|"}));
        // Only the clicked swatch, index 2, is ringed.
        QCOMPARE(ringedSwatches(dialog), QList<int>{2});
        for (const char* name : {"saveButton", "archiveButton", "deleteButton", "cancelButton"})
            QVERIFY2(child<QPushButton>(dialog, name)->isEnabled(), name);
        // No reload GET follows a failure.
        for (const QString& line : requestLines(h.server))
            QVERIFY2(!line.startsWith(QLatin1String("GET")), qPrintable(line));

        // The retry, once the service answers, goes through and closes the editor.
        qputenv("TESSELO_API", h.server.origin().toUtf8());
        // A held request is released so the server can answer the retry.
        if (failure == QLatin1String("timeout"))
            h.server.releaseHeld();
        // Clearing here leaves only the retry's requests for the checks after editNote.
        h.server.clearRequests();
        h.server.enqueue(ScriptedReply::json(200, note));
        click(dialog, button);
        // The successful retry adds no warning.
        QCOMPARE(h.warnings.size(), 1);
    });

    QVERIFY(!leftOpen);
    QStringList lines = requestLines(h.server);
    QCOMPARE(lines, (QStringList{method + kNoteTarget, "GET " + kReloadTarget}));
    if (action != Action::Delete) {
        const QJsonObject sent = jsonObject(h.server.requests().at(0).body);
        QCOMPARE(sent.value("title").toString(), QStringLiteral("edited title"));
        // The color sent is palette entry 2, the swatch clicked.
        QCOMPARE(sent.value("color").toString(), kPalette.at(2));
        // Both rows, "milk" and "eggs", go in the checklist.
        QCOMPARE(sent.value("checklist").toArray().size(), 2);
    }
}

void EditorActions::oneRequestPerClick()
{
    // While the save waits, every way of sending again or leaving is refused.
    BoardHarness h;
    h.answerYes = true;
    const QJsonObject note{{"id", "n1"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    // held leaves the PUT unanswered, so the checks in whileHeld run while it waits.
    h.server.enqueue(ScriptedReply::held());

    bool checkedMeanwhile = false;
    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        // The callback runs while the PUT is held, and the 200 reply given last is what lets the
        // save finish and the editor close.
        whileHeld(
            h.server,
            [&] {
                for (const char* name :
                     {"saveButton", "archiveButton", "deleteButton", "cancelButton"}) {
                    // Each button must be disabled, and clicking it anyway must send nothing more.
                    QVERIFY2(!child<QPushButton>(dialog, name)->isEnabled(), name);
                    QTest::mouseClick(child<QPushButton>(dialog, name), Qt::LeftButton);
                }
                // Ctrl+S, Escape and closing the window are tried as well; none sends or closes.
                QTest::keyClick(child<QLineEdit>(dialog, "titleEdit"), Qt::Key_S,
                                Qt::ControlModifier);
                QTest::keyClick(child<QLineEdit>(dialog, "titleEdit"), Qt::Key_Escape);
                dialog->close();
                // close() is refused while the request waits.
                QVERIFY(dialog->isVisible());
                checkedMeanwhile = true;
            },
            {}, ScriptedReply::json(200, note));
        // The first click of a double click; the second arrives while the request waits.
        click(dialog, "saveButton");
    });

    QVERIFY(checkedMeanwhile);
    QVERIFY(!leftOpen);
    QCOMPARE(requestLines(h.server),
             (QStringList{QStringLiteral("PUT ") + kNoteTarget, "GET " + kReloadTarget}));
    // Cancel, Escape and close during the wait raised no discard question.
    QVERIFY(h.questions.isEmpty());
}

void EditorActions::typingDuringAHeldSave()
{
    // While the save waits nothing takes typing; when it fails, everything is back as it was
    // at the click, editable, with the focus where it was.
    BoardHarness h;
    const QJsonObject note{{"id", "n1"}, {"title", "old"}, {"body", "text"}};
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::held());

    bool typedMeanwhile = false;
    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        auto* title = child<QLineEdit>(dialog, "titleEdit");
        auto* body = child<QPlainTextEdit>(dialog, "bodyEdit");
        auto* labels = child<QLineEdit>(dialog, "labelsEdit");
        title->setText(QStringLiteral("saved title"));
        // Focus is put in the body so the test can check it comes back there.
        body->setFocus();
        whileHeld(
            h.server,
            [&] {
                // Every field is disabled during the wait.
                for (QWidget* field : QList<QWidget*>{title, body, labels})
                    QVERIFY2(!field->isEnabled(), qPrintable(field->objectName()));
                // Typing into disabled fields, toggling the checklist box and clicking a swatch
                // must change nothing.
                QTest::keyClicks(body, QStringLiteral("typed during the wait"));
                QTest::keyClicks(title, QStringLiteral("!"));
                QTest::keyClicks(labels, QStringLiteral("x"));
                child<QCheckBox>(dialog, "checklistBox")->click();
                QTest::mouseClick(swatches(dialog).at(3), Qt::LeftButton);
                typedMeanwhile = true;
            },
            {}, ScriptedReply::json(503, {}));
        // The save is sent by Ctrl+S from the body, where focus is.
        QTest::keyClick(body, Qt::Key_S, Qt::ControlModifier);

        QVERIFY(dialog->isVisible());
        // Values are those at the click: the new title, the loaded body, no labels, text mode, the
        // first swatch ringed.
        QCOMPARE(title->text(), QStringLiteral("saved title"));
        QCOMPARE(body->toPlainText(), QStringLiteral("text"));
        QCOMPARE(labels->text(), QString());
        QVERIFY(!child<QCheckBox>(dialog, "checklistBox")->isChecked());
        QCOMPARE(ringedSwatches(dialog), QList<int>{0});
        for (QWidget* field : QList<QWidget*>{title, body, labels})
            QVERIFY2(field->isEnabled(), qPrintable(field->objectName()));
        // Focus returns to the body.
        QCOMPARE(QApplication::focusWidget(), body);
    });

    QVERIFY(typedMeanwhile);
    // The failed save leaves the editor open when the callback ends.
    QVERIFY(leftOpen);
    // The PUT carried the body as it was at the click.
    QCOMPARE(jsonObject(h.server.requests().at(0).body).value("body").toString(),
             QStringLiteral("text"));
}

void EditorActions::windowGoneDuringTheWait()
{
    // The board is destroyed while the editor opened from its card waits for the save.
    BoardHarness h;
    const QJsonArray notes{QJsonObject{{"id", "n1"}, {"title", "x"}}};
    // openShown shows the board, so its cards take real mouse events.
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::held());

    bool saved = false;
    // Queued with 0 delay: sendEvent below opens the editor and waits in it, and this runs from
    // that wait, with the editor active.
    QTimer::singleShot(0, &h.server, [&] {
        QDialog* dialog = activeEditor();
        QVERIFY(dialog);
        whileHeld(
            h.server, [&] { delete h.board.data(); }, {}, ScriptedReply::json(200, {}));
        click(dialog, "saveButton");
        saved = true;
    });
    // The real path: a release on the card opens the editor through the event filter.
    QFrame* card = h.cards().at(0);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), card->mapToGlobal(QPointF(5, 5)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    board->realEditor = true;
    // sendEvent delivers the release at once and returns only after the editor is gone.
    QCoreApplication::sendEvent(card, &release);

    QVERIFY(saved);
    // h.board tracks the board and reads null once it is deleted.
    QVERIFY(h.board.isNull());
    // Only the PUT: with the board gone, no reload follows.
    QCOMPARE(requestLines(h.server), QStringList{QStringLiteral("PUT ") + kNoteTarget});
}

QTEST_MAIN(EditorActions)
#include "tst_editor_actions.moc"
