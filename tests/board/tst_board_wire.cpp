// What the board sends to the service: list, create and pin requests, and nothing for a search.
#include "support/boardharness.h"

// Each slot checks the requests that the recording server received, and for failures the warnings
// and widgets the board leaves behind.
class BoardWire : public QObject {
    Q_OBJECT

private slots:
    void listRequestPerView();
    void createBody_data();
    void createBody();
    void failedCreateKeepsFields_data();
    void failedCreateKeepsFields();
    void pinBody_data();
    void pinBody();
    void failedPinSaysSo_data();
    void failedPinSaysSo();
    void pinWaitsForItsAnswer();
    void searchSendsNothing();
};

namespace {

// The pinned flag varies across the three notes: missing, false and true.
const char* const kThreeNotes = R"([
    {"id": "n1", "title": "Groceries", "body": "milk"},
    {"id": "n2", "title": "Trip", "pinned": false},
    {"id": "n3", "title": "Ideas", "pinned": true}
])";

// archived is the literal text appended to the query, "true" or "false"; a list GET carries the
// bearer token and no body.
void checkListRequest(const RecordedRequest& request, const char* archived)
{
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/api/notes?archived=") + archived);
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(request.body.isEmpty());
}

} // namespace

void BoardWire::listRequestPerView()
{
    BoardHarness h;
    h.open(jsonArray(kThreeNotes));
    QCOMPARE(h.server.requests().size(), 1);
    checkListRequest(h.server.requests().at(0), "false");
    QWidget* composer = h.find<QWidget>("composer");
    QVERIFY(composer->isVisibleTo(h.board));

    // The search is set before switching, so the text check below shows that the switch to
    // Archived clears it.
    h.search()->setText(QStringLiteral("gro"));
    h.clickArchived();
    // Each view switch sends exactly one new list request.
    QCOMPARE(h.server.requests().size(), 2);
    checkListRequest(h.server.requests().at(1), "true");
    QCOMPARE(h.search()->text(), QString());
    QVERIFY(!composer->isVisibleTo(h.board));

    h.clickArchived();
    QCOMPARE(h.server.requests().size(), 3);
    checkListRequest(h.server.requests().at(2), "false");
    QVERIFY(composer->isVisibleTo(h.board));
}

void BoardWire::createBody_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("sentTitle");
    QTest::addColumn<QString>("sentBody");

    // Title and body are trimmed only at their ends; for example, "  step 1\n\nstep 2\n " is sent
    // as "step 1\n\nstep 2". When both fields are empty or white space, nothing is sent.
    QTest::newRow("padded title, no text") << QStringLiteral("  Groceries ") << QString() << true
                                           << QStringLiteral("Groceries") << QString();
    QTest::newRow("text between line breaks, no title")
        << QString() << QStringLiteral("\n\nmilk\n") << true << QString() << QStringLiteral("milk");
    QTest::newRow("inner line breaks kept")
        << QStringLiteral("\tPlan ") << QStringLiteral("  step 1\n\nstep 2\n ") << true
        << QStringLiteral("Plan") << QStringLiteral("step 1\n\nstep 2");
    QTest::newRow("white space only")
        << QStringLiteral("  ") << QStringLiteral(" \n\t ") << false << QString() << QString();
    QTest::newRow("both empty") << QString() << QString() << false << QString() << QString();
}

void BoardWire::createBody()
{
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(bool, sent);

    BoardHarness h;
    h.open(QJsonArray());
    auto* newTitle = h.find<QLineEdit>("newTitleEdit");
    auto* newBody = h.find<QPlainTextEdit>("newBodyEdit");
    newTitle->setText(title);
    newBody->setPlainText(body);
    h.server.clearRequests();
    // Only the create is queued; the list request that follows it is answered by whatever the
    // harness gives by default.
    h.server.enqueue(ScriptedReply::json(201, jsonObject(R"({"id": "new"})")));

    h.find<QPushButton>("addNoteButton")->click();

    // When nothing is sent, both fields keep exactly what was typed, untrimmed.
    if (!sent) {
        QVERIFY(h.server.requests().isEmpty());
        QCOMPARE(newTitle->text(), title);
        QCOMPARE(newBody->toPlainText(), body);
        return;
    }
    QFETCH(QString, sentTitle);
    QFETCH(QString, sentBody);
    // A create sends one POST followed by one list reload, in that order.
    QCOMPARE(h.server.requests().size(), 2);
    const RecordedRequest& create = h.server.requests().at(0);
    QCOMPARE(create.method, QByteArray("POST"));
    QCOMPARE(create.target, QByteArray("/api/notes"));
    QCOMPARE(create.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(create.header("Authorization"), QByteArray("Bearer tok-1"));
    const QJsonObject expected{{QStringLiteral("title"), sentTitle},
                               {QStringLiteral("body"), sentBody}};
    QCOMPARE(jsonObject(create.body), expected);
    checkListRequest(h.server.requests().at(1), "false");
    // After a create succeeds, both composer fields are empty again.
    QCOMPARE(newTitle->text(), QString());
    QCOMPARE(newBody->toPlainText(), QString());
    QVERIFY(h.warnings.isEmpty());
}

void BoardWire::failedCreateKeepsFields_data()
{
    // A status of 0 means no server answers: the service address is pointed at a local port with
    // no listener.
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("replyBody");

    QTest::newRow("server error") << 500 << QByteArray("<html>oops</html>");
    QTest::newRow("session expired") << 401 << QByteArray(R"({"detail": "expired"})");
    QTest::newRow("no connection") << 0 << QByteArray();
}

void BoardWire::failedCreateKeepsFields()
{
    QFETCH(int, status);
    QFETCH(QByteArray, replyBody);

    BoardHarness h;
    RecordingBoard* board = h.open(jsonArray(kThreeNotes));
    auto* newTitle = h.find<QLineEdit>("newTitleEdit");
    auto* newBody = h.find<QPlainTextEdit>("newBodyEdit");
    newTitle->setText(QStringLiteral(" Call the plumber "));
    newBody->setPlainText(QStringLiteral("before Friday\n"));
    if (status == 0)
        qputenv("TESSELO_API", QByteArrayLiteral("http://127.0.0.1:1"));
    else
        h.server.enqueue(ScriptedReply::raw(status, replyBody, "text/html"));

    h.find<QPushButton>("addNoteButton")->click();

    // After a failed create, both fields keep the untrimmed text, so the user can try again.
    QCOMPARE(newTitle->text(), QStringLiteral(" Call the plumber "));
    QCOMPARE(newBody->toPlainText(), QStringLiteral("before Friday\n"));
    const QString failed =
        QStringLiteral("Couldn't add the note. Check your connection and try again.");
    // Each warning is recorded as "title|text"; a 401 uses kNotSentText, and every other failure
    // uses the connection message.
    QCOMPARE(h.warnings,
             QStringList{QStringLiteral("Larkpad|") + (status == 401 ? kNotSentText : failed)});
    // The warning is parented to the board window.
    QCOMPARE(h.warningParents.value(0), board);
    QVERIFY(h.find<QWidget>("composerFrame")->isEnabled());
}

void BoardWire::pinBody_data()
{
    QTest::addColumn<QByteArray>("pinnedJson");
    QTest::addColumn<bool>("sentFlag");

    // The request sends the opposite of the card's flag; a value that is not a boolean counts as
    // unpinned, so true is sent.
    QTest::newRow("unpinned") << QByteArray("false") << true;
    QTest::newRow("pinned") << QByteArray("true") << false;
    QTest::newRow("not a flag") << QByteArray(R"("yes")") << true;
}

void BoardWire::pinBody()
{
    QFETCH(QByteArray, pinnedJson);
    QFETCH(bool, sentFlag);

    BoardHarness h;
    const QByteArray notes = R"([{"id": "n1", "title": "One", "pinned": true},
        {"id": "n2", "title": "Two", "body": "b", "labels": ["x"], "pinned": )" +
                             pinnedJson + R"(},
        {"id": "n3", "title": "Three"}])";
    h.open(jsonArray(notes.constData()));
    h.server.clearRequests();

    // This is the card of n2, whose pinned value comes from the data row.
    h.cards().at(1)->findChild<QPushButton*>(QStringLiteral("pinButton"))->click();

    QCOMPARE(h.server.requests().size(), 2);
    const RecordedRequest& pin = h.server.requests().at(0);
    QCOMPARE(pin.method, QByteArray("PUT"));
    QCOMPARE(pin.target, QByteArray("/api/notes/n2"));
    QCOMPARE(pin.header("Authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(jsonObject(pin.body), QJsonObject({{QStringLiteral("pinned"), sentFlag}}));
    checkListRequest(h.server.requests().at(1), "false");
    // The click on pin must not also open the note in the editor.
    QVERIFY(h.board->opened.isEmpty());
}

void BoardWire::failedPinSaysSo_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("503") << 503;
    QTest::newRow("500") << 500;
    QTest::newRow("404") << 404;
}

void BoardWire::failedPinSaysSo()
{
    QFETCH(int, status);

    BoardHarness h;
    h.open(jsonArray(R"([{"id": "n1", "title": "One"}])"));
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::json(status, {{"detail", "no"}}));
    auto* pin = h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"));
    pin->click();

    // No reload: the card stays as it was, its button ready for another try.
    QCOMPARE(h.server.requests().size(), 1);
    // Only the pin message is shown, whatever the status is.
    QCOMPARE(h.warnings,
             QStringList{QStringLiteral(
                 "Larkpad|Couldn't pin the note. Check your connection and try again.")});
    // It is the same button object, so the card was not rebuilt; it still reads "Pin" and can be
    // clicked again.
    QCOMPARE(h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton")), pin);
    QCOMPARE(pin->text(), QStringLiteral("Pin"));
    QVERIFY(pin->isEnabled());
}

void BoardWire::pinWaitsForItsAnswer()
{
    // A double click on a slow pin sends one request.
    BoardHarness h;
    const QJsonArray notes = jsonArray(R"([{"id": "n1", "title": "One"}])");
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    h.server.clearRequests();
    // The held PUT keeps the first click's request waiting, so the second click happens while it
    // is still open.
    h.server.enqueue(ScriptedReply::held());
    QPointer<QPushButton> pin =
        h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"));
    bool checked = false;
    whileHeld(
        h.server,
        [&] {
            // While the PUT waits, the button is disabled, so this second click sends nothing.
            QVERIFY(!pin->isEnabled());
            QTest::mouseClick(pin, Qt::LeftButton);
            checked = true;
        },
        {}, ScriptedReply::json(200, {{"id", "n1"}, {"pinned", true}}));
    // This first click sends the PUT; the function above runs while the PUT is held.
    QTest::mouseClick(pin, Qt::LeftButton);

    QVERIFY(checked);
    // One PUT and the reload that follows it: the click made while the PUT waited added nothing.
    QCOMPARE(h.server.requests().size(), 2);
    QCOMPARE(h.server.requests().at(0).method, QByteArray("PUT"));
    checkListRequest(h.server.requests().at(1), "false");
}

void BoardWire::searchSendsNothing()
{
    BoardHarness h;
    h.open(jsonArray(kThreeNotes));
    h.server.clearRequests();

    // "gro" matches only "Groceries"; two backspaces leave "g", and adding "x" makes "gx", which
    // matches no note.
    QTest::keyClicks(h.search(), QStringLiteral("gro"));
    QCOMPARE(h.shownIds(), QStringList{QStringLiteral("n1")});
    QTest::keyClick(h.search(), Qt::Key_Backspace);
    QTest::keyClick(h.search(), Qt::Key_Backspace);
    QTest::keyClicks(h.search(), QStringLiteral("x"));
    QCOMPARE(h.shownIds(), QStringList());
    h.search()->clear();
    QCOMPARE(h.shownIds(),
             (QStringList{QStringLiteral("n1"), QStringLiteral("n2"), QStringLiteral("n3")}));

    // Filtering happens on the board alone, so no request goes out for any of these keys.
    QVERIFY(h.server.requests().isEmpty());
}

QTEST_MAIN(BoardWire)
#include "tst_board_wire.moc"
