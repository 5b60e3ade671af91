// The editor as it opens and while the user edits, before anything is sent: how the widgets are
// filled from a note, the swatches, the checklist rows and the switch between text and rows.
#include "support/editorharness.h"
#include "notes/palette.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPlainTextEdit>

// Each private slot runs as one test; the helper below opens the editor on a fresh board and fails
// the test if any request reaches the server while the editor is open. Everything checked here
// therefore happens in the widgets alone.
class EditorOpen : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a raw JSON note with the widget state it should open to. In rows, "milk|x"
    // goes with done true and "eggs|" with done absent; "+" is the add-item button's place among
    // the rows. "ringed" lists the swatch indexes expected to carry the ring.
    void fill_data();
    void fill();
    void dialogLayout();
    void swatchClickMovesTheRing();
    void addItemGoesBelowTheButton();
    void enteringChecklistModeAddsOneRowOnlyWhenThereAreNone();
    void removingTheMiddleRow();
    void modeSwitchMovesTheContent_data();
    void modeSwitchMovesTheContent();
    void returnInAFieldPressesNothing();
    void tabWalksEveryControl();

private:
    // Opens the editor for note on a fresh board and runs interact inside it.
    void withEditor(const QJsonObject& note, const std::function<void(QDialog*)>& interact)
    {
        // The harness lives only for this call, so each test gets its own board and server.
        BoardHarness h;
        RecordingBoard* board = h.open(QJsonArray{note});
        // Requests made by open() while loading the board are cleared here, so the check below
        // counts only what the editor itself sent.
        h.server.clearRequests();
        editNote(board, note, interact);
        // On failure the message names every request that was sent, joined with commas.
        QVERIFY2(h.server.requests().isEmpty(), qPrintable(requestLines(h.server).join(", ")));
    }
};

void EditorOpen::fill_data()
{
    QTest::addColumn<QByteArray>("note");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("checklistMode");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("labels");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("archiveText");
    QTest::addColumn<QList<int>>("ringed");

    // "#FDE7E9" rings swatch 1, and an empty checklist keeps text mode with only the add button
    // listed.
    QTest::newRow("every key") << QByteArray(R"({"id": "n1", "title": "Plan", "body": "text",
                                   "checklist": [], "color": "#FDE7E9", "labels": ["work", "home"],
                                   "pinned": true, "archived": false})")
                               << "Plan"
                               << "text" << false << QStringList{"+"} << "work, home" << true
                               << "Archive" << QList<int>{1};
    // Missing keys give empty fields, and no colour rings swatch 0, the "No colour" one.
    QTest::newRow("only an id") << QByteArray(R"({"id": "n1"})") << ""
                                << "" << false << QStringList{"+"} << "" << false << "Archive"
                                << QList<int>{0};
    // Keys of the wrong JSON type count as absent: a numeric title gives empty text, the string
    // "true" does not pin, and 1 does not archive.
    QTest::newRow("ill-typed keys")
        << QByteArray(R"({"id": 7, "title": 5, "body": ["x"], "checklist": "milk", "color": 12,
                          "labels": "work", "pinned": "true", "archived": 1})")
        << ""
        << "" << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{0};
    // A note with both a body and a checklist opens in checklist mode, while the body editor still
    // holds "kept" behind the hidden side.
    QTest::newRow("checklist, body kept aside")
        << QByteArray(R"({"id": "n1", "body": "kept", "checklist": [
                          {"text": "milk", "done": true}, {"text": "eggs"}]})")
        << ""
        << "kept" << true << QStringList{"milk|x", "eggs|", "+"} << "" << false << "Archive"
        << QList<int>{0};
    // Items that are not objects still get a row each, with empty text; {"done": true} gives a
    // checked empty row, "|x".
    QTest::newRow("checklist items that are no objects")
        << QByteArray(R"({"id": "n1", "checklist": [1, {"done": true}, "x"]})") << ""
        << "" << true << QStringList{"|", "|x", "|", "+"} << "" << false << "Archive"
        << QList<int>{0};
    // Non-string labels keep their places as empty entries, so ["a", 3, "b", null] reads "a, , b,
    // ".
    QTest::newRow("labels with non-strings")
        << QByteArray(R"({"id": "n1", "labels": ["a", 3, "b", null]})") << ""
        << "" << false << QStringList{"+"} << "a, , b, " << false << "Archive" << QList<int>{0};
    // A colour outside the palette rings no swatch at all, not swatch 0.
    QTest::newRow("colour outside the palette")
        << QByteArray(R"({"id": "n1", "color": "#123456"})") << ""
        << "" << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{};
    // Matching is exact and case-sensitive: "#fde7e9" rings nothing, though "#FDE7E9" rings swatch
    // 1.
    QTest::newRow("palette colour in lower case")
        << QByteArray(R"({"id": "n1", "color": "#fde7e9"})") << ""
        << "" << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{};
    // The last palette entry rings index 7, the eighth of the eight names checked in dialogLayout.
    QTest::newRow("last palette colour")
        << QByteArray(R"({"id": "n1", "color": "#F1F5F9"})") << ""
        << "" << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{7};
    // Only the archived flag changes the archive button's text, to "Unarchive".
    QTest::newRow("archived") << QByteArray(R"({"id": "n1", "archived": true})") << ""
                              << "" << false << QStringList{"+"} << "" << false << "Unarchive"
                              << QList<int>{0};
    // 40000 characters is more than QLineEdit's default maximum length of 32767, so this row
    // proves the title is shown whole rather than cut.
    const QString longTitle(40000, QLatin1Char('t'));
    QTest::newRow("a title longer than a line edit's default limit")
        << QJsonDocument(QJsonObject{{"id", "n1"}, {"title", longTitle}}).toJson() << longTitle
        << "" << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{0};
    // Markup and leading or trailing spaces come through as typed: nothing is trimmed or read as
    // rich text.
    QTest::newRow("markup and spaces as typed")
        << QByteArray(R"({"id": "n1", "title": "  <b>A & B</b> ", "body": "\n<i>x</i>\n"})")
        << "  <b>A & B</b> "
        << "\n<i>x</i>\n"
        << false << QStringList{"+"} << "" << false << "Archive" << QList<int>{0};
}

void EditorOpen::fill()
{
    QFETCH(QByteArray, note);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(bool, checklistMode);
    QFETCH(QStringList, rows);
    QFETCH(QString, labels);
    QFETCH(bool, pinned);
    QFETCH(QString, archiveText);
    QFETCH(QList<int>, ringed);

    // This stays false if interact never runs, which would otherwise let every check inside it be
    // skipped and the test pass.
    bool seen = false;
    withEditor(jsonObject(note), [&](QDialog* dialog) {
        seen = true;
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->text(), title);
        QCOMPARE(child<QPlainTextEdit>(dialog, "bodyEdit")->toPlainText(), body);
        QCOMPARE(child<QCheckBox>(dialog, "checklistBox")->isChecked(), checklistMode);
        // isVisibleTo(dialog) tests visibility relative to the dialog, so the answer does not
        // depend on whether the dialog itself is on screen.
        QCOMPARE(child<QWidget>(dialog, "checklistArea")->isVisibleTo(dialog), checklistMode);
        QCOMPARE(child<QPlainTextEdit>(dialog, "bodyEdit")->isVisibleTo(dialog), !checklistMode);
        QCOMPARE(checklistLayout(dialog), rows);
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->text(), labels);
        QCOMPARE(child<QCheckBox>(dialog, "pinnedBox")->isChecked(), pinned);
        QCOMPARE(child<QPushButton>(dialog, "archiveButton")->text(), archiveText);
        QCOMPARE(ringedSwatches(dialog), ringed);
        // Assistive tools see the ringed swatch as the checked one.
        const QList<QToolButton*> all = swatches(dialog);
        // For every swatch, checked must equal ringed, so exactly the ringed ones are checked;
        // with no ring, none is.
        for (int i = 0; i < all.size(); ++i)
            QCOMPARE(all.at(i)->isChecked(), ringed.contains(i));
    });
    QVERIFY(seen);
}

void EditorOpen::dialogLayout()
{
    // One checklist item is loaded so that a row's widgets exist to inspect.
    withEditor(jsonObject(R"({"id": "n1", "checklist": [{"text": "a"}]})"), [](QDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Note"));
        QCOMPARE(dialog->size(), QSize(520, 620));
        QVERIFY(dialog->isModal());
        // The editor is parented to the main window, not shown as a top-level window of its own.
        QVERIFY(dialog->parentWidget()->inherits("MainWindow"));

        // The main column, top to bottom.
        auto* column = qobject_cast<QVBoxLayout*>(dialog->layout());
        // Each column item is named for comparison: a label by its text, any other widget by its
        // object name, a nested layout as "row of N", and anything else as "stretch".
        QStringList order;
        for (int i = 0; i < column->count(); ++i) {
            QLayoutItem* item = column->itemAt(i);
            if (QWidget* widget = item->widget())
                order.append(qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text()
                                                           : widget->objectName());
            else if (item->layout())
                order.append(QStringLiteral("row of %1").arg(item->layout()->count()));
            else
                order.append(QStringLiteral("stretch"));
        }
        // The bar saying the note changed elsewhere heads it, hidden until then.
        QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("changedElsewhereBar"))->isVisible());
        // The five items of the last row are the buttons checked below; "row of 9" is the colour
        // row.
        QCOMPARE(order, (QStringList{"This note was changed on another device.", "titleEdit",
                                     "checklistBox", "bodyEdit", "checklistArea",
                                     "Color", "row of 9", "Labels (comma separated)", "labelsEdit",
                                     "pinnedBox", "stretch", "row of 5"}));

        auto* title = child<QLineEdit>(dialog, "titleEdit");
        QCOMPARE(title->placeholderText(), QStringLiteral("Title"));
        QCOMPARE(title->styleSheet(), QStringLiteral("font-size:16px;font-weight:600;"));
        auto* body = child<QPlainTextEdit>(dialog, "bodyEdit");
        QCOMPARE(body->placeholderText(), QStringLiteral("Note text"));
        QCOMPARE(body->minimumHeight(), 160);
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->placeholderText(), QString());

        // The button row: archive, Delete, stretch, Cancel, Save.
        QLayout* buttons = column->itemAt(column->count() - 1)->layout();
        // The button row is the column's last item, and its order is checked by index.
        QCOMPARE(buttons->itemAt(0)->widget()->objectName(), QStringLiteral("archiveButton"));
        QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QStringLiteral("deleteButton"));
        // The spacer at index 2 splits archive and delete on the left from cancel and save on the
        // right.
        QVERIFY(buttons->itemAt(2)->spacerItem());
        QCOMPARE(buttons->itemAt(3)->widget()->objectName(), QStringLiteral("cancelButton"));
        QCOMPARE(buttons->itemAt(4)->widget()->objectName(), QStringLiteral("saveButton"));
        QCOMPARE(child<QPushButton>(dialog, "deleteButton")->styleSheet(),
                 QStringLiteral("color:#c0362c;"));
        QCOMPARE(child<QPushButton>(dialog, "saveButton")->styleSheet(),
                 QStringLiteral("background:#F59E0B;color:white;padding:6px 14px;"
                                "font-weight:600;border-radius:6px;"));

        // Swatches: one per palette value, in order, with the palette value as "hex".
        const QList<QToolButton*> all = swatches(dialog);
        // Exactly one swatch exists per palette entry, so index i in a swatch list maps to
        // kPalette.at(i).
        QCOMPARE(all.size(), kPalette.size());
        const QStringList names{"No colour", "Red",  "Orange", "Yellow",
                                "Green",     "Blue", "Purple", "Grey"};
        // The loop checks the "hex" property, the spoken name, the 30×30 size and the hand cursor
        // for every swatch.
        for (int i = 0; i < all.size(); ++i) {
            QCOMPARE(all.at(i)->property("hex").toString(), kPalette.at(i));
            QCOMPARE(all.at(i)->accessibleName(), names.at(i));
            QCOMPARE(all.at(i)->size(), QSize(30, 30));
            QCOMPARE(all.at(i)->cursor().shape(), Qt::PointingHandCursor);
        }
        // Swatch 0 is ringed here, since the note has no colour, so it gets the amber border;
        // unringed swatch 2 gets the grey one. A radius of 15px on a 30px button draws a circle.
        QCOMPARE(all.at(0)->styleSheet(),
                 QStringLiteral("QToolButton{background:#ffffff;border:2px solid "
                                "#F59E0B;border-radius:15px;}"));
        QCOMPARE(all.at(2)->styleSheet(),
                 QStringLiteral("QToolButton{background:#FFF3D6;border:2px solid "
                                "#dddace;border-radius:15px;}"));

        // A row: done box, text, remove button, each named for screen readers.
        QWidget* row = rowWidgets(dialog).at(0);
        QCOMPARE(child<QCheckBox>(row, "rowDone")->accessibleName(), QStringLiteral("Done"));
        QCOMPARE(child<QCheckBox>(row, "rowDone")->text(), QString());
        QCOMPARE(child<QLineEdit>(row, "rowText")->accessibleName(),
                 QStringLiteral("Checklist item"));
        QCOMPARE(child<QLineEdit>(row, "rowText")->placeholderText(), QString());
        auto* remove = child<QPushButton>(row, "removeRowButton");
        QCOMPARE(remove->text(), QStringLiteral("×"));
        QCOMPARE(remove->accessibleName(), QStringLiteral("Remove item"));
        QCOMPARE(remove->width(), 28);
        // The remove button's colour is read from its palette, not a style sheet, so the palette's
        // ButtonText is what is compared.
        QCOMPARE(remove->palette().color(QPalette::ButtonText), QColor(QStringLiteral("#b0362c")));
        QCOMPARE(child<QPushButton>(dialog, "addItemButton")->styleSheet(),
                 QStringLiteral("color:#5a5a5a;"));
        QCOMPARE(child<QLineEdit>(dialog, "titleEdit")->accessibleName(), QStringLiteral("Title"));
        QCOMPARE(child<QPlainTextEdit>(dialog, "bodyEdit")->accessibleName(),
                 QStringLiteral("Note text"));
        QCOMPARE(child<QLineEdit>(dialog, "labelsEdit")->accessibleName(),
                 QStringLiteral("Labels"));
    });
}

// The note starts with a colour outside the palette, so no swatch is ringed before the first
// click.
void EditorOpen::swatchClickMovesTheRing()
{
    withEditor(jsonObject(R"({"id": "n1", "color": "#123456"})"), [](QDialog* dialog) {
        const QList<QToolButton*> all = swatches(dialog);
        QCOMPARE(ringedSwatches(dialog), QList<int>{});
        QTest::mouseClick(all.at(3), Qt::LeftButton);
        QCOMPARE(ringedSwatches(dialog), QList<int>{3});
        // Clicking the ringed one again keeps it selected.
        QTest::mouseClick(all.at(3), Qt::LeftButton);
        QCOMPARE(ringedSwatches(dialog), QList<int>{3});
        // The ringed swatch also stays checked, so a second click does not uncheck it as a plain
        // checkable button would.
        QVERIFY(all.at(3)->isChecked());
        QTest::mouseClick(all.at(0), Qt::LeftButton);
        QCOMPARE(ringedSwatches(dialog), QList<int>{0});
        QCOMPARE(all.at(0)->styleSheet(),
                 QStringLiteral("QToolButton{background:#ffffff;border:2px solid "
                                "#F59E0B;border-radius:15px;}"));

        // An assistive tool toggles a swatch: it is selected as by a click, and toggling the
        // selected one leaves it selected.
        for (int i : {5, 5}) {
            // The swatch is reached through Qt's accessibility interface, as a screen reader would
            // reach it.
            QAccessibleInterface* swatch = QAccessible::queryAccessibleInterface(all.at(i));
            QVERIFY(swatch->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::toggleAction()));
            swatch->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            QCOMPARE(ringedSwatches(dialog), QList<int>{5});
            QVERIFY(all.at(5)->isChecked());
            QVERIFY(!all.at(0)->isChecked());
        }
    });
}

// Two loaded items come before the button; each of three clicks adds an empty row after "+", in
// click order.
void EditorOpen::addItemGoesBelowTheButton()
{
    withEditor(
        jsonObject(R"({"id": "n1", "checklist": [{"text": "milk", "done": true},
                                                         {"text": "eggs"}]})"),
        [](QDialog* dialog) {
            auto* add = child<QPushButton>(dialog, "addItemButton");
            for (int i = 0; i < 3; ++i)
                QTest::mouseClick(add, Qt::LeftButton);
            QCOMPARE(checklistLayout(dialog), (QStringList{"milk|x", "eggs|", "+", "|", "|", "|"}));
        });
}

// Starting with no rows, the first switch into checklist mode adds one empty row after the button.
void EditorOpen::enteringChecklistModeAddsOneRowOnlyWhenThereAreNone()
{
    withEditor(jsonObject(R"({"id": "n1"})"), [](QDialog* dialog) {
        auto* box = child<QCheckBox>(dialog, "checklistBox");
        QCOMPARE(checklistLayout(dialog), QStringList{"+"});

        box->click();
        QVERIFY(child<QWidget>(dialog, "checklistArea")->isVisibleTo(dialog));
        QVERIFY(!child<QPlainTextEdit>(dialog, "bodyEdit")->isVisibleTo(dialog));
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "|"}));

        // Leaving and entering again while a row exists adds nothing, so the list stays at one
        // row.
        box->click();
        box->click();
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "|"}));

        // Removing every row leaves the button; the next entry adds one row again.
        QTest::mouseClick(child<QPushButton>(rowWidgets(dialog).at(0), "removeRowButton"),
                          Qt::LeftButton);
        // With the only row removed, the list holds just the button, and re-entering the mode adds
        // a single row again.
        QCOMPARE(checklistLayout(dialog), QStringList{"+"});
        box->click();
        box->click();
        QCOMPARE(checklistLayout(dialog), (QStringList{"+", "|"}));
    });
}

// Removing the middle row keeps the others in their order; the size check shows the row widget is
// gone, not merely hidden.
void EditorOpen::removingTheMiddleRow()
{
    withEditor(jsonObject(R"({"id": "n1", "checklist": [{"text": "a"}, {"text": "b"},
                                                         {"text": "c", "done": true}]})"),
               [](QDialog* dialog) {
                   QTest::mouseClick(
                       child<QPushButton>(rowWidgets(dialog).at(1), "removeRowButton"),
                       Qt::LeftButton);
                   QCOMPARE(checklistLayout(dialog), (QStringList{"a|", "c|x", "+"}));
                   QCOMPARE(rowWidgets(dialog).size(), 2);
               });
}

// "switches" counts clicks on the checklist box; "body" and "rows" are the expected state after
// the last one.
void EditorOpen::modeSwitchMovesTheContent_data()
{
    QTest::addColumn<QByteArray>("note");
    QTest::addColumn<QString>("typedBody"); // replaces the body first, when not null
    QTest::addColumn<int>("switches");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("rows");

    // Lines become items: the empty line and the whitespace-only line are dropped, and kept lines
    // keep their spaces, e.g. "  eggs ".
    QTest::newRow("lines become items") << QByteArray(R"({"id": "n1"})") << "milk\n\n  eggs \n \n"
                                        << 1 << "" << QStringList{"+", "milk|", "  eggs |"};
    // Items become lines joined by "\n": the whitespace-only item is dropped and the done flag is
    // lost.
    QTest::newRow("items become lines")
        << QByteArray(R"({"id": "n1", "checklist": [{"text": "milk", "done": true},
                                                     {"text": " "}, {"text": "eggs"}]})")
        << QString() << 1 << "milk\neggs" << QStringList{"+"};
    // A body loaded with a checklist is kept, and switching to text appends the items after it:
    // "kept" plus "a" gives "kept\na".
    QTest::newRow("items go after a loaded body")
        << QByteArray(R"({"id": "n1", "body": "kept", "checklist": [{"text": "a"}]})") << QString()
        << 1 << "kept\na" << QStringList{"+"};
    // Two switches, to rows and back, give the original body again.
    QTest::newRow("there and back") << QByteArray(R"({"id": "n1", "body": "line one\nline two"})")
                                    << QString() << 2 << "line one\nline two" << QStringList{"+"};
    // An empty body switched to checklist mode gives one empty row, as entering with no rows does.
    QTest::newRow("an empty body gives one empty row")
        << QByteArray(R"({"id": "n1", "body": ""})") << QString() << 1 << ""
        << QStringList{"+", "|"};
}

void EditorOpen::modeSwitchMovesTheContent()
{
    QFETCH(QByteArray, note);
    QFETCH(QString, typedBody);
    QFETCH(int, switches);
    QFETCH(QString, body);
    QFETCH(QStringList, rows);

    withEditor(jsonObject(note), [&](QDialog* dialog) {
        auto* box = child<QCheckBox>(dialog, "checklistBox");
        auto* bodyEdit = child<QPlainTextEdit>(dialog, "bodyEdit");
        // A null string means type nothing; an empty but non-null string would still replace the
        // body.
        if (!typedBody.isNull())
            bodyEdit->setPlainText(typedBody);
        for (int i = 0; i < switches; ++i)
            box->click();
        // Whatever the mode, the side not shown holds nothing.
        QCOMPARE(bodyEdit->toPlainText(), body);
        QCOMPARE(checklistLayout(dialog), rows);
        QCOMPARE(child<QWidget>(dialog, "checklistArea")->isVisibleTo(dialog), box->isChecked());
        QCOMPARE(bodyEdit->isVisibleTo(dialog), !box->isChecked());
    });
}

void EditorOpen::returnInAFieldPressesNothing()
{
    // Return in a line edit of a dialog presses its default button; the editor has none, so
    // Return in the title never removes the first row nor sends anything.
    withEditor(jsonObject(R"({"id": "n1", "checklist": [{"text": "a"}, {"text": "b"}]})"),
               [](QDialog* dialog) {
                   // Focus is set first so that Return goes to the field, as it would for a user
                   // typing there.
                   for (const char* name : {"titleEdit", "labelsEdit"}) {
                       child<QLineEdit>(dialog, name)->setFocus();
                       QTest::keyClick(child<QLineEdit>(dialog, name), Qt::Key_Return);
                   }
                   // Return in a row's text is checked too, since a row sits inside the checklist
                   // area rather than directly in the dialog.
                   QTest::keyClick(child<QLineEdit>(rowWidgets(dialog).at(0), "rowText"),
                                   Qt::Key_Return);
                   QVERIFY(dialog->isVisible());
                   // The same two rows after all three keys show that no row was removed or added.
                   QCOMPARE(checklistLayout(dialog), (QStringList{"a|", "b|", "+"}));
               });
}

void EditorOpen::tabWalksEveryControl()
{
    // From the title, Tab reaches every kind of control, the body included, and leaves it.
    withEditor(jsonObject(R"({"id": "n1", "body": "text"})"), [](QDialog* dialog) {
        child<QLineEdit>(dialog, "titleEdit")->setFocus();
        QStringList reached;
        // Thirty Tabs are more than the controls listed, so focus has room to pass all of them;
        // names are recorded once each, and all swatches share the name "swatch".
        for (int i = 0; i < 30; ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (!reached.contains(focus->objectName()))
                reached.append(focus->objectName());
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        for (const char* name :
             {"titleEdit", "checklistBox", "bodyEdit", "swatch", "labelsEdit", "pinnedBox",
              "archiveButton", "deleteButton", "cancelButton", "saveButton"})
            QVERIFY2(reached.contains(QLatin1String(name)), name);
        // The unchanged body shows that Tab moved focus out of it instead of being typed into it.
        QCOMPARE(child<QPlainTextEdit>(dialog, "bodyEdit")->toPlainText(), QStringLiteral("text"));
    });
}

// QTEST_MAIN supplies main(), which runs every private slot; the moc include provides the
// meta-object for the Q_OBJECT class declared in this file.
QTEST_MAIN(EditorOpen)
#include "tst_editor_open.moc"
