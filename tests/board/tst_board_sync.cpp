// The board stays current with changes made on another device: it looks again every period
// while shown and when the user comes back from another application, asks with the list's tag,
// leaves the board alone when nothing changed, and draws a changed list without losing the
// search or the place the user scrolled to. It never looks while the user is busy, and a
// failed look says nothing.
#include "support/editorharness.h"
#include "notes/notecache.h"
#include "account/signout.h"

#include <QApplication>
#include <QDialog>
#include <QScrollBar>
#include <QTcpServer>

class BoardSync : public QObject {
    Q_OBJECT

private slots:
    void unchangedListIsNoFailure();
    void reloadAsksWithTheListTag_data();
    void reloadAsksWithTheListTag();
    void nothingNewLeavesTheBoardAlone_data();
    void nothingNewLeavesTheBoardAlone();
    void changedListKeepsSearchPlaceAndFocus();
    void noReloadWhileBusy_data();
    void noReloadWhileBusy();
    void comingBackReloadsAtMostOncePerGap();
    void noLookWhileSigningOut_data();
    void noLookWhileSigningOut();
};

namespace {

const int kPeriodMs = 60;
const int kLongMs = BoardHarness::kNoReloadMs;
const QByteArray kList = "/api/notes?archived=false";

QJsonArray notesTitled(const QString& prefix, int count)
{
    QJsonArray notes;
    for (int i = 0; i < count; ++i)
        notes.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)},
                                 {"title", QStringLiteral("%1 %2").arg(prefix).arg(i)},
                                 {"body", QStringLiteral("line\nline\nline")},
                                 {"rev", 1}});
    return notes;
}

ScriptedReply taggedList(const QJsonArray& notes, const QByteArray& tag)
{
    ScriptedReply reply = listReply(notes);
    return tag.isEmpty() ? reply : reply.withHeader("ETag", tag);
}

// Lets the board's period pass a few times.
void letPeriodsPass()
{
    QTest::qWait(kPeriodMs * 5);
}

} // namespace

Q_DECLARE_METATYPE(ScriptedReply)

void BoardSync::unchangedListIsNoFailure()
{
    BoardHarness h;
    h.server.enqueue(taggedList(notesTitled(QStringLiteral("note"), 1), "\"t-1\""));
    h.server.enqueue(ScriptedReply::raw(304, {}, {}).withHeader("ETag", "\"t-1\""));
    ApiClient api;
    ApiClient::Outcome outcome;
    QCOMPARE(api.listNotes(false, &outcome).size(), 1);
    QVERIFY(outcome.ok());
    QCOMPARE(outcome.entityTag, QByteArray("\"t-1\""));
    QVERIFY(api.listNotes(false, &outcome, "\"t-1\"").isEmpty());
    QCOMPARE(outcome.httpStatus, 304);
    QCOMPARE(outcome.networkError, QNetworkReply::NoError);
    QCOMPARE(h.server.requests().at(1).header("If-None-Match"), QByteArray("\"t-1\""));
}

void BoardSync::reloadAsksWithTheListTag_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("tagged list") << QByteArray("\"t-1\"");
    QTest::newRow("a service without tags") << QByteArray();
}

void BoardSync::reloadAsksWithTheListTag()
{
    QFETCH(QByteArray, tag);

    BoardHarness h;
    ReloadSchedule::setTimings(kPeriodMs, kLongMs, kLongMs);
    h.server.setDefaultReply(ScriptedReply::raw(304, {}, {}));
    RecordingBoard* board = h.open(taggedList(notesTitled(QStringLiteral("note"), 3), tag));
    board->show();
    QVERIFY(QTest::qWaitForWindowExposed(board));
    QVERIFY(h.server.waitForRequests(2));

    const RecordedRequest first = h.server.requests().at(0);
    const RecordedRequest again = h.server.requests().at(1);
    QCOMPARE(again.method + ' ' + again.target, "GET " + kList);
    if (tag.isEmpty())
        QCOMPARE(again.headers, first.headers); // byte for byte the board's usual request
    else
        QCOMPARE(again.header("If-None-Match"), tag);
    QCOMPARE(again.hasHeader("If-None-Match"), !tag.isEmpty());
    QVERIFY(!again.hasHeader("If-Match"));
}

void BoardSync::nothingNewLeavesTheBoardAlone_data()
{
    QTest::addColumn<ScriptedReply>("reply");

    const QJsonArray notes = notesTitled(QStringLiteral("note"), 5);
    QTest::newRow("304") << ScriptedReply::raw(304, {}, {}).withHeader("ETag", "\"t-1\"");
    QTest::newRow("the same list, no tags") << listReply(notes);
    QTest::newRow("a server error") << ScriptedReply::raw(500, "<html>down</html>", "text/html");
    QTest::newRow("session expired") << ScriptedReply::json(401, {{"detail", "Sign in."}});
    QTest::newRow("not a list") << ScriptedReply::json(200, {{"notes", QJsonObject{}}});
}

void BoardSync::nothingNewLeavesTheBoardAlone()
{
    QFETCH(ScriptedReply, reply);

    BoardHarness h;
    ReloadSchedule::setTimings(kPeriodMs, kLongMs, kLongMs);
    h.server.setDefaultReply(reply);
    RecordingBoard* board = h.openShown(notesTitled(QStringLiteral("note"), 5));
    QVERIFY(board);
    // A look of its own never asks for the password: it may come while the user types in
    // another application.
    int signInsAsked = 0;
    ApiClient::setReauthenticator([&signInsAsked](QWidget*) -> QDialog* {
        ++signInsAsked;
        return nullptr;
    });
    const QList<QFrame*> before = h.cards();
    h.server.clearRequests();
    QVERIFY(h.server.waitForRequests(2));
    ApiClient::setReauthenticator({});
    QCOMPARE(signInsAsked, 0);

    // The same card widgets: nothing was laid out again; nothing was said.
    QCOMPARE(h.cards(), before);
    QCOMPARE(h.shownIds(), (QStringList{"n0", "n1", "n2", "n3", "n4"}));
    QCOMPARE(h.message(), QString());
    QVERIFY(h.warnings.isEmpty());
    for (const RecordedRequest& request : h.server.requests())
        QCOMPARE(request.method + ' ' + request.target, "GET " + kList);
}

void BoardSync::changedListKeepsSearchPlaceAndFocus()
{
    BoardHarness h;
    ReloadSchedule::setTimings(kLongMs, kLongMs, kLongMs);
    const QJsonArray before = notesTitled(QStringLiteral("keep"), 90);
    RecordingBoard* board = h.openShown(before);
    QVERIFY(board);
    board->resize(1080, 600);
    Board* area = h.boardArea();
    h.search()->setText(QStringLiteral("keep"));

    // Scrolled down to the row of n30, a little into it.
    const auto cardOf = [&h](const QString& id) -> QFrame* {
        for (QFrame* card : h.cards())
            if (card->property("noteId").toString() == id)
                return card;
        return nullptr;
    };
    QVERIFY(cardOf(QStringLiteral("n0")) && cardOf(QStringLiteral("n3")));
    const int rowHeight = cardOf(QStringLiteral("n3"))->y() - cardOf(QStringLiteral("n0"))->y();
    area->verticalScrollBar()->setValue(10 * rowHeight + 20);
    QFrame* anchor = cardOf(QStringLiteral("n30"));
    QVERIFY(anchor);
    const int shownAt = anchor->y() - area->verticalScrollBar()->value();
    QApplication::setActiveWindow(board);
    cardOf(QStringLiteral("n31"))->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(cardOf(QStringLiteral("n31"))->hasFocus());

    // Elsewhere: a row of notes added at the top and one that the search hides, one changed.
    QJsonArray after = before;
    after.prepend(QJsonObject{{"id", "new-hidden"}, {"title", "other"}, {"rev", 1}});
    for (int i = 0; i < 3; ++i)
        after.prepend(QJsonObject{{"id", QStringLiteral("new%1").arg(i)},
                                  {"title", QStringLiteral("keep new")},
                                  {"rev", 1}});
    QJsonObject changed = after.at(40).toObject();
    changed.insert("title", QStringLiteral("keep, changed"));
    changed.insert("rev", 2);
    after.replace(40, changed);
    h.server.enqueue(taggedList(after, "\"t-2\""));
    h.server.clearRequests();
    board->reloadInBackground();

    QCOMPARE(h.server.requests().size(), 1);
    QCOMPARE(h.search()->text(), QStringLiteral("keep"));
    QCOMPARE(area->shownCount(), 93);
    anchor = cardOf(QStringLiteral("n30"));
    QVERIFY(anchor);
    QCOMPARE(anchor->y() - area->verticalScrollBar()->value(), shownAt);
    QVERIFY(cardOf(QStringLiteral("n31"))->hasFocus());
    QVERIFY(h.warnings.isEmpty());

    // The next look asks with the new tag.
    board->reloadInBackground();
    QCOMPARE(h.server.requests().at(1).header("If-None-Match"), QByteArray("\"t-2\""));
}

void BoardSync::noReloadWhileBusy_data()
{
    QTest::addColumn<QString>("busy");
    QTest::newRow("the editor is open") << QStringLiteral("editor");
    QTest::newRow("a message is open") << QStringLiteral("message");
    QTest::newRow("a request waits") << QStringLiteral("request");
    QTest::newRow("the window is hidden") << QStringLiteral("hidden");
}

void BoardSync::noReloadWhileBusy()
{
    QFETCH(QString, busy);

    BoardHarness h;
    ReloadSchedule::setTimings(kPeriodMs, kLongMs, kLongMs);
    RecordingBoard* board = h.openShown(notesTitled(QStringLiteral("note"), 2));
    QVERIFY(board);
    h.server.clearRequests();

    if (busy == QLatin1String("editor")) {
        board->realEditor = true;
        editNote(board, notesTitled(QStringLiteral("note"), 1).at(0).toObject(),
                 [](QDialog*) { letPeriodsPass(); });
        QVERIFY(h.server.requests().isEmpty());
    } else if (busy == QLatin1String("message")) {
        QDialog message(board);
        message.setWindowModality(Qt::ApplicationModal);
        message.show();
        letPeriodsPass();
        QVERIFY(h.server.requests().isEmpty());
    } else if (busy == QLatin1String("request")) {
        // A pin waits for its answer: the board does not look meanwhile.
        h.server.enqueue(ScriptedReply::held());
        qsizetype meanwhile = -1;
        whileHeld(
            h.server,
            [&] {
                letPeriodsPass();
                meanwhile = h.server.requests().size();
            },
            {}, ScriptedReply());
        h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"))->click();
        QCOMPARE(meanwhile, 1);
    } else {
        board->hide();
        letPeriodsPass();
        QVERIFY(h.server.requests().isEmpty());
    }
}

void BoardSync::comingBackReloadsAtMostOncePerGap()
{
    const int gapMs = 400;
    const int awayMs = 100;
    BoardHarness h;
    ReloadSchedule::setTimings(kLongMs, gapMs, awayMs);
    RecordingBoard* board = h.openShown(notesTitled(QStringLiteral("note"), 2));
    QVERIFY(board);
    h.server.clearRequests();
    const auto goAwayAndBack = [](int awayForMs) {
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        QTest::qWait(awayForMs);
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTest::qWait(50);
    };

    // Just loaded: no look yet.
    goAwayAndBack(awayMs + 20);
    QCOMPARE(h.server.requests().size(), 0);
    QTest::qWait(gapMs);
    // A moment's inactivity (a dialog of the board closing) is not a return.
    goAwayAndBack(0);
    QCOMPARE(h.server.requests().size(), 0);
    goAwayAndBack(awayMs + 20);
    QCOMPARE(h.server.requests().size(), 1);
    // Within the gap again: nothing more.
    goAwayAndBack(awayMs + 20);
    QCOMPARE(h.server.requests().size(), 1);
    QTest::qWait(gapMs);
    goAwayAndBack(awayMs + 20);
    QCOMPARE(h.server.requests().size(), 2);
}

void BoardSync::noLookWhileSigningOut_data()
{
    QTest::addColumn<bool>("offline");
    QTest::newRow("the period") << false;
    QTest::newRow("offline, the retry") << true;
}

void BoardSync::noLookWhileSigningOut()
{
    // While sign-out waits for the service to end the session, no look of the board's own may
    // go out on that session: it would hold the sign-out in a wait of its own, or ask for a
    // password that the sign-out then forgets without ending its session.
    QFETCH(bool, offline);

    BoardHarness h;
    RecordingBoard* board = nullptr;
    if (offline) {
        h.state.store.keepsCacheKey = true;
        QVERIFY(openNoteCache(Session::token));
        noteCache()->write(
            {notesTitled(QStringLiteral("cached"), 2), {}, QDateTime::currentDateTimeUtc()});
        noteCache()->waitForWrites();
        const QByteArray live = qgetenv("TESSELO_API");
        {
            QTcpServer probe; // nothing listens here once it is gone
            probe.listen(QHostAddress::LocalHost);
            qputenv("TESSELO_API",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(probe.serverPort()));
        }
        h.board = board = new RecordingBoard(nullptr);
        board->show();
        QTRY_VERIFY(h.find<QLabel>("offlineBanner")->isVisible());
        h.find<QTimer>("offlineRetry")->setInterval(kPeriodMs);
        qputenv("TESSELO_API", live);
    } else {
        ReloadSchedule::setTimings(kPeriodMs, kLongMs, kLongMs);
        board = h.openShown(notesTitled(QStringLiteral("note"), 2));
        QVERIFY(board);
    }
    QStringList restarts;
    setRestartHandler([&restarts](const QString& program) { restarts.append(program); });
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::held());
    whileHeld(
        h.server, [] { QTest::qWait(kPeriodMs * 5); }, {}, ScriptedReply::raw(204, {}, {}));
    signOut(board);
    setRestartHandler({});

    QCOMPARE(requestLines(h.server), QStringList{QStringLiteral("POST /api/auth/logout")});
    QCOMPARE(restarts.size(), 1);
}

QTEST_MAIN(BoardSync)
#include "tst_board_sync.moc"
