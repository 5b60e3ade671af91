// The change feed in this process, on the store the run is for: tombstones pruned between the
// check of a cursor and the read of its changes never go missing from an answer.

#include "servicefixture.h"

#include "api/changefeed.h"
#include "api/crypto.h"
#include "http/httpserver.h"
#include "store/store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <optional>
#include <thread>

class TestServiceChangeFeed : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void prunedBeforeTheReadAnswersGone_data();
    void prunedBeforeTheReadAnswersGone();

private:
    QTemporaryDir m_dir;
    DatabaseAddress m_address;
    int m_accounts = 0;
};

void TestServiceChangeFeed::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString noServer;
    const QString db = newDatabase(m_dir.path(), QStringLiteral("notes.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QString error;
    QVERIFY2(DatabaseAddress::parse(db, &m_address, &error), qPrintable(error));
}

void TestServiceChangeFeed::prunedBeforeTheReadAnswersGone_data()
{
    QTest::addColumn<int>("wait");
    QTest::addColumn<bool>("prune");
    QTest::addColumn<int>("status");
    QTest::newRow("not pruned: the deletion comes") << 0 << false << 200;
    QTest::newRow("pruned, answered at once") << 0 << true << 410;
    QTest::newRow("pruned, held") << 1 << true << 410;
}

// A cursor from before a deletion passes its check; the deletion's tombstone is pruned before
// the changes are read. The client must hear 410 and load its lists again: an answer without
// the deletion would keep the deleted note on its board.
void TestServiceChangeFeed::prunedBeforeTheReadAnswersGone()
{
    QFETCH(int, wait);
    QFETCH(bool, prune);
    QFETCH(int, status);

    Store store;
    QVERIFY2(store.open(m_address), qPrintable(store.lastError()));
    Store::Account account;
    account.email = QStringLiteral("pruned-%1@example.test").arg(++m_accounts);
    qint64 id = 0;
    QCOMPARE(store.addAccount(account, "hash", &id), Store::Result::Ok);
    const QByteArray digest = Crypto::tokenDigest(Crypto::newToken().toLatin1());
    QCOMPARE(store.addToken(digest, id, "hash", Store::emailKey(account.email)),
             Store::Result::Ok);
    Note note;
    note.title = QStringLiteral("deleted soon");
    QCOMPARE(store.insertNote(id, &note), Store::Result::Ok);
    const QByteArray cursor = ChangeFeed::currentCursor(&store, id);
    QVERIFY(!cursor.isEmpty());
    QCOMPARE(store.deleteNote(id, note.id), Store::Result::Ok);

    // Each thread that reads has its own connection, as in the service.
    QMutex storesLock;
    std::map<std::thread::id, std::unique_ptr<Store>> stores;
    const auto storeOf = [&]() -> Store* {
        QMutexLocker locked(&storesLock);
        std::unique_ptr<Store>& s = stores[std::this_thread::get_id()];
        if (!s) {
            s = std::make_unique<Store>();
            s->open(m_address);
        }
        return s.get();
    };
    HttpServer server(
        HttpServer::Limits(), [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [](const HttpRequest&, const HttpServer::Done&) {});
    ChangeFeed feed(
        &server, storeOf, [] { return HttpServer::jsonError(500, QStringLiteral("store")); },
        [](const QByteArray&) {});
    int pruned = -1;
    bool once = prune;
    feed.setBeforeRead([&] {
        if (!once)
            return;
        once = false;
        // Another connection prunes every tombstone, this one included.
        QVERIFY(store.pruneTombstones(QDateTime::currentMSecsSinceEpoch() + 60000, &pruned));
    });

    HttpRequest request;
    request.method = "GET";
    request.path = "/api/notes/changes";
    request.query = "since=" + cursor + "&wait=" + QByteArray::number(wait);
    QMutex lock;
    std::optional<HttpResponse> later;
    QSemaphore answered;
    HttpResponse now = feed.open(request, id, digest, [&](HttpResponse r) {
        QMutexLocker locked(&lock);
        later = std::move(r);
        answered.release();
    });
    if (now.status == 0) {
        QVERIFY(answered.tryAcquire(1, 10000));
        QMutexLocker locked(&lock);
        now = *later;
    }
    feed.closeAll();
    feed.waitForChecks();
    if (prune)
        QVERIFY(pruned > 0);
    QCOMPARE(now.status, status);
    if (status == 200) {
        const QJsonObject body = QJsonDocument::fromJson(now.body).object();
        QCOMPARE(body.value(QStringLiteral("deleted")).toArray(), QJsonArray{note.id});
    }
}

QTEST_MAIN(TestServiceChangeFeed)
#include "tst_service_changefeed.moc"
