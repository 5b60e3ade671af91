// Edits that cannot go to the note they were made on: the note was deleted on another device
// (Save or Archive answered 404), or changed there and the user keeps both. The edits become a
// new note, a POST of the title and text and a PUT of the rest; when that second request
// fails, the new note is finished by the next save or taken away when the user leaves.
#include "support/editorharness.h"

#include "editor/noteeditor.h"

#include <QMessageBox>

class EditorDeleted : public QObject {
    Q_OBJECT

private slots:
    void deletedSavesAsNew_data();
    void deletedSavesAsNew();
    void deletedBackToEditing();
    void deletedQuestionBox();
    void unfinishedCopy_data();
    void unfinishedCopy();
    void unfinishedCopySignedOut_data();
    void unfinishedCopySignedOut();
};

namespace {

const QString kDeleted = QStringLiteral("Larkpad|This note was deleted on another device.");
const QString kUnfinished = QStringLiteral(
    "Larkpad|A new note was made with your title and text, but the rest of your edits (colour, "
    "labels, pin, checklist) could not be added to it. Check your connection and save again to "
    "finish it; discarding your changes removes the new note.");
const QString kUnfinishedSignedOut = QStringLiteral(
    "Larkpad|A new note was made with your title and text, but you are not signed in, so the "
    "rest of your edits (colour, labels, pin, checklist) were not added to it. Save again to "
    "sign in and finish it; discarding your changes removes the new note.");
const QString kNotRemoved =
    QStringLiteral("Larkpad|The new note made with your title and text could not be removed. It "
                   "stays on your board.");
const QByteArray kBearer = "Bearer tok-1";

QJsonObject openedNote(bool archived, bool withRevision)
{
    QJsonObject note = jsonObject(R"({"id": "n1", "title": "old", "body": "old body",
                                      "color": "", "labels": ["x"], "pinned": false})");
    note.insert("archived", archived);
    if (withRevision)
        note.insert("rev", 7);
    return note;
}

ScriptedReply notFound()
{
    return ScriptedReply::json(404, QJsonObject{{"detail", "No such note."}});
}

ScriptedReply created(bool withRevision)
{
    QJsonObject note{{"id", "n2"}, {"title", "mine"}, {"body", ""}};
    if (withRevision)
        note.insert("rev", 1);
    return ScriptedReply::json(201, note);
}

ScriptedReply conflict()
{
    return ScriptedReply::json(
        412, QJsonObject{{"detail", "This note was changed elsewhere."},
                         {"note", QJsonObject{{"id", "n1"}, {"title", "theirs"}, {"rev", 9}}}});
}

ScriptedReply failure()
{
    return ScriptedReply::raw(500, "<html>down</html>", "text/html");
}

void click(QDialog* dialog, const char* button)
{
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

// Every field the editor has: title, colour, labels, pin, and a checklist instead of the text.
void editEverything(QDialog* dialog)
{
    child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("mine"));
    child<QLineEdit>(dialog, "labelsEdit")->setText(QStringLiteral("a, b"));
    child<QCheckBox>(dialog, "pinnedBox")->setChecked(true);
    QTest::mouseClick(swatches(dialog).at(5), Qt::LeftButton);
    child<QCheckBox>(dialog, "checklistBox")->click();
    const QList<QWidget*> rows = rowWidgets(dialog);
    child<QLineEdit>(rows.at(0), "rowText")->setText(QStringLiteral("milk"));
    child<QCheckBox>(rows.at(0), "rowDone")->setChecked(true);
}

QJsonObject everythingEdited()
{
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
    QStringList lines;
    for (const RecordedRequest& request : server.requests())
        lines.append(QString::fromLatin1(request.method + ' ' + request.target + ' ' +
                                         request.header("If-Match")));
    return lines;
}

// Every request carries the session's token; those with a body send it as JSON, and only
// those.
void checkHeaders(const RecordingServer& server)
{
    for (const RecordedRequest& request : server.requests()) {
        QCOMPARE(request.header("Authorization"), kBearer);
        const bool withBody = request.method == "PUT" || request.method == "POST";
        QCOMPARE(request.header("Content-Type"),
                 withBody ? QByteArray("application/json") : QByteArray());
        QCOMPARE(request.body.isEmpty(), !withBody);
        QVERIFY(!request.hasHeader("If-None-Match") || request.method == "GET");
    }
}

const QString kReload = QStringLiteral("GET /api/notes?archived=false ");

} // namespace

Q_DECLARE_METATYPE(ScriptedReply)

void EditorDeleted::deletedSavesAsNew_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("openedArchived");
    QTest::addColumn<bool>("revisions");
    QTest::addColumn<QJsonValue>("archivedAfter"); // in the second request; undefined: absent

    QTest::newRow("save") << "saveButton" << false << true << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("archive") << "archiveButton" << false << true << QJsonValue(true);
    QTest::newRow("save an archived note") << "saveButton" << true << true << QJsonValue(true);
    QTest::newRow("unarchive") << "archiveButton" << true << true << QJsonValue(false);
    QTest::newRow("save, service without revisions")
        << "saveButton" << false << false << QJsonValue(QJsonValue::Undefined);
}

void EditorDeleted::deletedSavesAsNew()
{
    QFETCH(QString, button);
    QFETCH(bool, openedArchived);
    QFETCH(bool, revisions);
    QFETCH(QJsonValue, archivedAfter);

    BoardHarness h;
    h.answerYes = true; // "Save as a new note"
    const QJsonObject note = openedNote(openedArchived, revisions);
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(notFound());
    h.server.enqueue(created(revisions));
    h.server.enqueue(ScriptedReply::json(200, QJsonObject{{"id", "n2"}, {"rev", 2}}));
    const QWidget* editor = nullptr; // compared only: the dialog is gone once the test looks

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editor = dialog;
        editEverything(dialog);
        click(dialog, qPrintable(button));
    });

    QVERIFY(!leftOpen);
    QCOMPARE(h.questions, QStringList{kDeleted});
    QCOMPARE(h.questionParents.size(), 1);
    QVERIFY(editor && h.questionParents.at(0) == editor);
    QVERIFY(h.warnings.isEmpty());
    const QString opened = revisions ? QStringLiteral("\"7\"") : QString();
    const QString fresh = revisions ? QStringLiteral("\"1\"") : QString();
    QCOMPARE(conditionalLines(h.server),
             (QStringList{"PUT /api/notes/n1 " + opened, "POST /api/notes ",
                          "PUT /api/notes/n2 " + fresh, kReload}));
    checkHeaders(h.server);

    // The change asked for went to the deleted note whole; the new note is made of the title
    // and text, then given everything else typed, archived as the action asked.
    QJsonObject edited = everythingEdited();
    if (button == QLatin1String("archiveButton"))
        edited.insert("archived", !openedArchived);
    QCOMPARE(jsonObject(h.server.requests().at(0).body), edited);
    QCOMPARE(jsonObject(h.server.requests().at(1).body),
             (QJsonObject{{"title", "mine"}, {"body", ""}}));
    QJsonObject rest = everythingEdited();
    rest.remove("title");
    rest.remove("body");
    if (!archivedAfter.isUndefined())
        rest.insert("archived", archivedAfter);
    QCOMPARE(jsonObject(h.server.requests().at(2).body), rest);
}

void EditorDeleted::deletedBackToEditing()
{
    // "Back to editing" keeps the editor open with everything typed; the next save asks again.
    BoardHarness h;
    const QJsonObject note = openedNote(false, true);
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(notFound());
    h.server.enqueue(notFound());
    h.server.enqueue(created(true));
    h.server.enqueue(ScriptedReply::json(200, QJsonObject{{"id", "n2"}, {"rev", 2}}));

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editEverything(dialog);
        click(dialog, "saveButton");
        QVERIFY(dialog->isVisible());
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->text(), QStringLiteral("a, b"));
        QVERIFY(child<QCheckBox>(dialog, "pinnedBox")->isChecked());
        QCOMPARE(ringedSwatches(dialog), QList<int>{5});
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "milk|x"}));
        QVERIFY(child<QPushButton>(dialog, "saveButton")->isEnabled());
        QCOMPARE(conditionalLines(h.server), QStringList{"PUT /api/notes/n1 \"7\""});
        QVERIFY(h.warnings.isEmpty());

        h.answerYes = true;
        click(dialog, "saveButton");
    });

    QVERIFY(!leftOpen);
    QCOMPARE(h.questions, (QStringList{kDeleted, kDeleted}));
    QVERIFY(h.warnings.isEmpty());
    QCOMPARE(conditionalLines(h.server),
             (QStringList{"PUT /api/notes/n1 \"7\"", "PUT /api/notes/n1 \"7\"", "POST /api/notes ",
                          "PUT /api/notes/n2 \"1\"", kReload}));
    checkHeaders(h.server);
}

void EditorDeleted::deletedQuestionBox()
{
    // The real box: its two answers, "Save as a new note" the default (Return) and Escape
    // going back to editing.
    ClientTestState state;
    QWidget parent;
    parent.show();
    QStringList buttons;
    QString defaultButton;
    QString boxName;
    QList<Qt::Key> keys = {Qt::Key_Escape, Qt::Key_Return};
    auto* poll = new QTimer(&parent);
    const QDeadlineTimer deadline(10000);
    QObject::connect(poll, &QTimer::timeout, &parent, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box && !deadline.hasExpired())
            return;
        if (!box || keys.isEmpty()) {
            poll->stop();
            return;
        }
        if (buttons.isEmpty()) {
            for (QAbstractButton* button : box->buttons())
                buttons.append(button->text() + QLatin1Char('|') + button->objectName());
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            boxName = box->objectName();
        }
        const Qt::Key key = keys.takeFirst();
        QTimer::singleShot(0, box, [box, key] { QTest::keyClick(box, key); });
    });
    poll->start(10);

    const QString text = QStringLiteral("This note was deleted on another device.");
    QVERIFY(!askSaveAsNew(&parent, QStringLiteral("Larkpad"), text));
    QVERIFY(askSaveAsNew(&parent, QStringLiteral("Larkpad"), text));
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Back to editing|backToEditingButton",
                                   "Save as a new note|saveAsNewButton"}));
    QCOMPARE(defaultButton, QStringLiteral("Save as a new note"));
    QCOMPARE(boxName, QStringLiteral("deletedElsewhereBox"));
}

void EditorDeleted::unfinishedCopy_data()
{
    QTest::addColumn<bool>("viaConflict"); // keep both; else a deleted note saved as new
    QTest::addColumn<bool>("openedArchived");
    QTest::addColumn<QStringList>("steps"); // after the failed second request, in order
    QTest::addColumn<QList<ScriptedReply>>("replies"); // to the steps' requests
    QTest::addColumn<QStringList>("sent");  // after the first three requests
    QTest::addColumn<QStringList>("warnings");

    const ScriptedReply ok = ScriptedReply::json(200, QJsonObject{{"id", "n2"}, {"rev", 2}});
    const ScriptedReply gone = ScriptedReply::raw(204, {}, {});
    const QString retry = QStringLiteral("PUT /api/notes/n2 \"1\"");
    const QString removal = QStringLiteral("DELETE /api/notes/n2 \"1\"");

    for (const bool viaConflict : {true, false}) {
        const char* how = viaConflict ? "keep both" : "deleted";
        QTest::addRow("%s, save again", how)
            << viaConflict << false << QStringList{"save"} << QList<ScriptedReply>{ok}
            << QStringList{retry, kReload} << QStringList{kUnfinished};
        QTest::addRow("%s, cancel", how)
            << viaConflict << false << QStringList{"cancel"} << QList<ScriptedReply>{gone}
            << QStringList{removal} << QStringList{kUnfinished};
        QTest::addRow("%s, escape", how)
            << viaConflict << false << QStringList{"escape"} << QList<ScriptedReply>{gone}
            << QStringList{removal} << QStringList{kUnfinished};
        QTest::addRow("%s, edits undone, cancel", how)
            << viaConflict << false << QStringList{"undo", "cancel"}
            << QList<ScriptedReply>{gone} << QStringList{removal} << QStringList{kUnfinished};
        QTest::addRow("%s, save again fails, then cancel", how)
            << viaConflict << false << QStringList{"save", "cancel"}
            << QList<ScriptedReply>{failure(), gone} << QStringList{retry, removal}
            << QStringList{kUnfinished, kUnfinished};
        QTest::addRow("%s, cancel, removal fails", how)
            << viaConflict << false << QStringList{"cancel"} << QList<ScriptedReply>{failure()}
            << QStringList{removal, kReload} << QStringList{kUnfinished, kNotRemoved};
        QTest::addRow("%s, cancel, already gone", how)
            << viaConflict << false << QStringList{"cancel"}
            << QList<ScriptedReply>{notFound()} << QStringList{removal}
            << QStringList{kUnfinished};
    }
    QTest::addRow("deleted archived note, save again")
        << false << true << QStringList{"save"} << QList<ScriptedReply>{ok}
        << QStringList{retry, kReload} << QStringList{kUnfinished};
}

void EditorDeleted::unfinishedCopy()
{
    QFETCH(bool, viaConflict);
    QFETCH(bool, openedArchived);
    QFETCH(QStringList, steps);
    QFETCH(QList<ScriptedReply>, replies);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, warnings);

    BoardHarness h;
    h.answerYes = true; // "Save as a new note", and "Discard" when leaving
    const QJsonObject note = openedNote(openedArchived, true);
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(viaConflict ? conflict() : notFound());
    h.server.enqueue(created(true));
    h.server.enqueue(failure());
    for (const ScriptedReply& reply : std::as_const(replies))
        h.server.enqueue(reply);
    setConflictAsker([](QWidget*, const QString&) { return ConflictChoice::KeepBoth; });
    const bool undoing = steps.contains(QStringLiteral("undo"));
    // Undone edits leave the discard question out; the new note goes all the same.
    const QStringList discardQuestion =
        undoing ? QStringList() : QStringList{"Larkpad|Discard your changes to this note?"};
    QStringList questionsLeaving;

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        if (undoing)
            child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("mine"));
        else
            editEverything(dialog);
        click(dialog, "saveButton");
        // The user reads what happened: a new note exists, without the rest of the edits.
        QVERIFY(dialog->isVisible());
        QCOMPARE(h.warnings, QStringList{kUnfinished});
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        const qsizetype asked = h.questions.size();
        for (const QString& step : std::as_const(steps)) {
            if (!dialog)
                break;
            if (step == QLatin1String("save"))
                click(dialog, "saveButton");
            else if (step == QLatin1String("cancel"))
                click(dialog, "cancelButton");
            else if (step == QLatin1String("escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (step == QLatin1String("undo"))
                child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("old"));
        }
        questionsLeaving = h.questions.mid(asked);
    });

    QVERIFY(!leftOpen);
    QCOMPARE(h.warnings, warnings);
    const bool left = steps.last() != QLatin1String("save");
    QCOMPARE(questionsLeaving, left ? discardQuestion : QStringList());
    QStringList expected{"PUT /api/notes/n1 \"7\"", "POST /api/notes ", "PUT /api/notes/n2 \"1\""};
    expected += sent;
    QCOMPARE(conditionalLines(h.server), expected);
    checkHeaders(h.server);

    // Saving again finishes the new note with everything as it is typed now, and nothing
    // else is made; the other note is never touched again.
    QJsonObject edited = undoing ? noteSavedUnedited(note) : everythingEdited();
    if (undoing)
        edited.insert("title", "mine");
    for (int i = 3; i < h.server.requests().size(); ++i) {
        const RecordedRequest& request = h.server.requests().at(i);
        if (request.method != "PUT")
            continue;
        QJsonObject whole = edited;
        if (openedArchived)
            whole.insert("archived", true);
        QCOMPARE(jsonObject(request.body), whole);
    }
}

void EditorDeleted::unfinishedCopySignedOut_data()
{
    QTest::addColumn<bool>("viaConflict"); // keep both; else a deleted note saved as new
    QTest::newRow("keep both") << true;
    QTest::newRow("deleted") << false;
}

void EditorDeleted::unfinishedCopySignedOut()
{
    // The session ends between the new note's two requests and the user does not sign in
    // again: the user reads that a new note exists, not that nothing was sent.
    QFETCH(bool, viaConflict);

    BoardHarness h;
    h.answerYes = true; // "Save as a new note"
    const QJsonObject note = openedNote(false, true);
    RecordingBoard* board = h.open(QJsonArray{note});
    h.server.clearRequests();
    h.server.enqueue(viaConflict ? conflict() : notFound());
    h.server.enqueue(created(true));
    h.server.enqueue(ScriptedReply::json(401, QJsonObject{{"detail", "Not signed in."}}));
    h.server.enqueue(ScriptedReply::json(200, QJsonObject{{"id", "n2"}, {"rev", 2}}));
    setConflictAsker([](QWidget*, const QString&) { return ConflictChoice::KeepBoth; });
    int signInsAsked = 0;
    ApiClient::setReauthenticator([&signInsAsked](QWidget*) -> QDialog* {
        ++signInsAsked;
        return nullptr; // the user closes the sign-in
    });

    const bool leftOpen = editNote(board, note, [&](QDialog* dialog) {
        editEverything(dialog);
        click(dialog, "saveButton");
        QVERIFY(dialog->isVisible());
        QCOMPARE(h.warnings, QStringList{kUnfinishedSignedOut});
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), QStringLiteral("mine"));
        // Saving again finishes the new note; nothing else is made.
        click(dialog, "saveButton");
    });
    ApiClient::setReauthenticator({});

    QVERIFY(!leftOpen);
    QCOMPARE(signInsAsked, 1);
    QCOMPARE(h.warnings, QStringList{kUnfinishedSignedOut});
    QCOMPARE(conditionalLines(h.server),
             (QStringList{"PUT /api/notes/n1 \"7\"", "POST /api/notes ", "PUT /api/notes/n2 \"1\"",
                          "PUT /api/notes/n2 \"1\"", kReload}));
    checkHeaders(h.server);
}

QTEST_MAIN(EditorDeleted)
#include "tst_editor_deleted.moc"
