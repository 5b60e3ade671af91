// The board with a local store: changes made while the service cannot be reached are kept,
// marked and counted, and sent in order, once each, when it is back.
#include "notes/activestore.h"
#include "notes/waitingtexts.h"
#include "support/boardharness.h"

#include <QLabel>
#include <QRegularExpression>
#include <QUuid>

namespace {

const QString kAccount = QStringLiteral("ann@example.org");

QJsonObject note(const QString& id, const QString& title, int rev)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("body"), QStringLiteral("Text of ") + title},
                       {QStringLiteral("rev"), rev}};
}

QFrame* cardTitled(BoardHarness& h, const QString& title)
{
    for (QFrame* card : h.cards())
        if (card->accessibleName() == title)
            return card;
    return nullptr;
}

bool markedNotSent(QFrame* card)
{
    return card && card->findChild<QLabel*>(QStringLiteral("notSentYetMark")) &&
           card->accessibleDescription() == notSentYetText();
}

// A board of the account, its local store open, showing first.
RecordingBoard* openWithStore(BoardHarness& h, const QJsonArray& first)
{
    h.state.store.keepsCacheKey = true;
    Session::email = kAccount;
    if (!openLocalStore(kAccount))
        return nullptr;
    return h.openShown(first);
}

void typeNote(RecordingBoard* board, const QString& title)
{
    board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->setText(title);
    board->addNote();
}

const RecordedRequest* findRequest(const RecordingServer& server, const QByteArray& method,
                                   const QByteArray& target, int nth = 0)
{
    for (const RecordedRequest& request : server.requests())
        if (request.method == method && request.target == target && nth-- == 0)
            return &request;
    return nullptr;
}

} // namespace

class TestBoardLocalStore : public QObject {
    Q_OBJECT

private slots:
    void offlineChangesAreKeptMarkedAndSentOnce();
    void refusedChangesStayAsWithoutStore_data();
    void refusedChangesStayAsWithoutStore();
    void expiredSessionAsksToSendWhatWaits();
    void engineRedrawsAreConnected();
};

void TestBoardLocalStore::offlineChangesAreKeptMarkedAndSentOnce()
{
    BoardHarness h;
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1), note("n2", "Ideas", 4)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 2);

    // The service goes away: a gateway answers 503 to everything.
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("Train note"));
    QVERIFY(h.warnings.isEmpty());
    QVERIFY(board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->text().isEmpty());
    QTRY_VERIFY(markedNotSent(cardTitled(h, QStringLiteral("Train note"))));
    const RecordedRequest* firstPost = findRequest(h.server, "POST", "/api/notes");
    QVERIFY(firstPost);
    const QByteArray key = firstPost->header("Idempotency-Key");
    QVERIFY(!QUuid::fromString(QLatin1String(key)).isNull());

    // Known to be away now: the pin is kept at once, without a request.
    const qsizetype sent = h.server.requests().size();
    QPushButton* pin = cardTitled(h, QStringLiteral("Groceries"))
                           ->findChild<QPushButton*>(QStringLiteral("pinButton"));
    pin->click();
    QTRY_VERIFY(markedNotSent(cardTitled(h, QStringLiteral("Groceries"))));
    QVERIFY(h.warnings.isEmpty());
    QVERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Ideas"))));
    auto* banner = board->findChild<QLabel*>(QStringLiteral("offlineBanner"));
    QVERIFY(banner);
    QTRY_VERIFY(banner->isVisible());
    QTRY_VERIFY(banner->text().endsWith(
        QStringLiteral("2 changes will be sent when the service is back.")));
    for (qsizetype i = sent; i < h.server.requests().size(); ++i)
        QVERIFY(h.server.requests().at(i).method == "GET"); // no change went meanwhile

    // Back: the lists come first, then the changes in the order they were made.
    h.server.clearRequests();
    QJsonObject created = note("n3", "Train note", 1);
    created.insert(QStringLiteral("body"), QString());
    QJsonObject pinned = note("n1", "Groceries", 2);
    pinned.insert(QStringLiteral("pinned"), true);
    h.server.enqueue(listReply({note("n1", "Groceries", 1), note("n2", "Ideas", 4)}));
    h.server.enqueue(listReply({}));
    h.server.enqueue(ScriptedReply::json(201, created));
    h.server.enqueue(ScriptedReply::json(200, pinned));
    h.server.setDefaultReply(listReply({pinned, created, note("n2", "Ideas", 4)}));
    board->refresh();
    QTRY_COMPARE(board->noteStore().waitingCount(), 0);

    QList<QByteArray> order;
    for (const RecordedRequest& request : h.server.requests())
        order.append(request.method + ' ' + request.target);
    QCOMPARE(order.mid(0, 4), (QList<QByteArray>{"GET /api/notes?archived=false",
                                                 "GET /api/notes?archived=true",
                                                 "POST /api/notes", "PUT /api/notes/n1"}));
    const RecordedRequest* post = findRequest(h.server, "POST", "/api/notes");
    // The same key as the first attempt: a creation the service did get is not made twice.
    QCOMPARE(post->header("Idempotency-Key"), key);
    QCOMPARE(jsonObject(post->body).value(QStringLiteral("title")).toString(),
             QStringLiteral("Train note"));
    const RecordedRequest* put = findRequest(h.server, "PUT", "/api/notes/n1");
    QCOMPARE(put->header("If-Match"), QByteArray("\"1\""));
    QCOMPARE(jsonObject(put->body).value(QStringLiteral("pinned")).toBool(), true);
    QTRY_VERIFY(cardTitled(h, QStringLiteral("Train note")));
    QTRY_VERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Train note"))));
    QVERIFY(!markedNotSent(cardTitled(h, QStringLiteral("Groceries"))));
    QVERIFY(!banner->isVisible());
    QVERIFY(localStore()->outbox().isEmpty());
}

void TestBoardLocalStore::refusedChangesStayAsWithoutStore_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("bad request") << 400;
    QTest::newRow("forbidden") << 403;
    QTest::newRow("too large") << 413;
    QTest::newRow("server error") << 500;
}

void TestBoardLocalStore::refusedChangesStayAsWithoutStore()
{
    QFETCH(int, status);
    BoardHarness h;
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    h.server.enqueue(ScriptedReply::json(status, {{QStringLiteral("detail"), QStringLiteral("no")}}));
    typeNote(board, QStringLiteral("Refused"));
    // The composer keeps the text and says why; nothing is kept to be sent later.
    QCOMPARE(board->findChild<QLineEdit*>(QStringLiteral("newTitleEdit"))->text(),
             QStringLiteral("Refused"));
    QTRY_COMPARE(h.warnings.size(), 1);
    QCOMPARE(board->noteStore().waitingCount(), 0);
    QVERIFY(localStore()->outbox().isEmpty());
}

void TestBoardLocalStore::expiredSessionAsksToSendWhatWaits()
{
    BoardHarness h;
    int asked = 0;
    ApiClient::setReauthenticator([&asked](QWidget*) {
        ++asked;
        return nullptr;
    });
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("Waiting"));
    QTRY_COMPARE(board->noteStore().waitingCount(), 1);

    // Back, but the session is over: the engine's pass never asks for the password.
    h.server.setDefaultReply(ScriptedReply::json(401, {}));
    board->noteStore().sendWaiting();
    auto* banner = board->findChild<QFrame*>(QStringLiteral("sessionBanner"));
    QTRY_VERIFY(banner->isVisible());
    QCOMPARE(banner->findChild<QLabel*>(QStringLiteral("sessionBannerText"))->text(),
             QStringLiteral("Sign in to send the 1 change that is waiting."));
    QCOMPARE(asked, 0);
    QCOMPARE(board->noteStore().waitingCount(), 1);
}

void TestBoardLocalStore::engineRedrawsAreConnected()
{
    // A connection the toolkit refuses says so only in a warning, and the board would wait for
    // the end of a pass to show what the engine confirmed during it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("QObject::connect")));
    BoardHarness h;
    RecordingBoard* board = openWithStore(h, {note("n1", "Groceries", 1)});
    QVERIFY(board);
    QTRY_COMPARE(h.cards().size(), 1);
    h.server.setDefaultReply(ScriptedReply::json(503, {}));
    typeNote(board, QStringLiteral("First"));
    QTRY_COMPARE(board->noteStore().waitingCount(), 1);
}

QTEST_MAIN(TestBoardLocalStore)
#include "tst_board_localstore.moc"
