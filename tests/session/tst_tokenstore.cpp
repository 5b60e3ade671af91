// The credential store: a real Secret Service, none at all, and one that never answers.
// The wrapper scripts beside this file set up each case; a case skips outside its setup.
#include "notes/notecache.h"
#include "session/session.h"
#include "support/testenv.h"
#include "session/tokenstore.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>

namespace {

// What the Secret Service holds for the client, as another program on the bus sees it.
QString secretToolLookup(const QString& service, const QString& user = QStringLiteral("token"))
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                               service, QStringLiteral("user"), user});
    if (!tool.waitForFinished(10000))
        return QStringLiteral("<secret-tool hung>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// True when some file under dir contains needle: the token must never reach a file in clear.
bool anyFileContains(const QString& dir, const QByteArray& needle)
{
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            return true;
    }
    return false;
}

} // namespace

class TestTokenStore : public QObject {
    Q_OBJECT

private slots:
    void realSecretService();
    void noStoreAtAll();
    void silentStoreTimesOut();
    void silentStoreWaitedForOnce();
};

void TestTokenStore::realSecretService()
{
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_KEYRING"))
        QSKIP("needs the private keyring session of with-keyring.sh");

    ClientTestState state;
    setTokenStore(nullptr); // the platform's store, not the in-memory one
    const QString token = QStringLiteral("tok-%1-\u00e9").arg(QDateTime::currentMSecsSinceEpoch());

    QVERIFY(tokenStore().read().isEmpty());
    QVERIFY(tokenStore().write(token));
    QCOMPARE(tokenStore().read(), token);
    QCOMPARE(secretToolLookup(QStringLiteral("Larkpad")), token);
    QCOMPARE(KeychainTokenStore().read(), token); // a later run finds it

    // The secret reached neither a settings file nor any other file in clear.
    QVERIFY(!anyFileContains(QDir::homePath(), token.toUtf8()));

    // A legacy settings token is moved into the store and leaves the settings.
    QVERIFY(tokenStore().remove());
    QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
        .setValue(QStringLiteral("token"), QStringLiteral("legacy-tok"));
    QCOMPARE(loadStoredToken(), QStringLiteral("legacy-tok"));
    QCOMPARE(secretToolLookup(QStringLiteral("Larkpad")), QStringLiteral("legacy-tok"));
    QVERIFY(!QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
                 .contains(QStringLiteral("token")));

    forgetStoredToken();
    QVERIFY(tokenStore().read().isEmpty());
    QVERIFY(secretToolLookup(QStringLiteral("Larkpad")).isEmpty());
    QVERIFY(tokenStore().remove()); // removing nothing is fine

    // The note cache's key lives beside the token, in the store and in no file.
    QCOMPARE(tokenStore().readCacheKey(), std::optional<QByteArray>(QByteArray()));
    const QByteArray key = NoteCache::makeKey();
    QVERIFY(tokenStore().writeCacheKey(key));
    QCOMPARE(KeychainTokenStore().readCacheKey(), std::optional<QByteArray>(key));
    QCOMPARE(
        QByteArray::fromBase64(
            secretToolLookup(QStringLiteral("Larkpad"), QStringLiteral("cacheKey")).toLatin1()),
        key);
    QVERIFY(!anyFileContains(QDir::homePath(), key));
    QVERIFY(!anyFileContains(QDir::homePath(), key.toBase64()));
    QVERIFY(tokenStore().removeCacheKey());
    QCOMPARE(tokenStore().readCacheKey(), std::optional<QByteArray>(QByteArray()));
}

void TestTokenStore::noStoreAtAll()
{
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS") != "disabled:")
        QSKIP("needs DBUS_SESSION_BUS_ADDRESS=disabled:");

    ClientTestState state;
    KeychainTokenStore store;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(store.read().isEmpty());
    QVERIFY(!store.write(QStringLiteral("tok")));
    QVERIFY(!store.remove());
    QVERIFY(!store.readCacheKey());
    QVERIFY(!store.writeCacheKey(NoteCache::makeKey()));
    QVERIFY2(clock.elapsed() < 15000, "a missing store must fail, not wait");

    // Without a store there is no note cache at all.
    setTokenStore(&store);
    QVERIFY(!openNoteCache(QStringLiteral("tok")));
    QVERIFY(!noteCache());

    // Start-up still finds a legacy token for this run, and the clear-text copy is gone.
    QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
        .setValue(QStringLiteral("token"), QStringLiteral("legacy-tok"));
    QCOMPARE(loadStoredToken(), QStringLiteral("legacy-tok"));
    QVERIFY(!QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
                 .contains(QStringLiteral("token")));
}

void TestTokenStore::silentStoreTimesOut()
{
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_SILENT_STORE"))
        QSKIP("needs the silent store session of with-silent-store.sh");

    KeychainTokenStore store(QStringLiteral("Larkpad"), 300);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(store.read().isEmpty());
    QVERIFY(!store.write(QStringLiteral("tok")));
    // Generous: each call gives up after 300 ms instead of the bus's own 25 s.
    QVERIFY2(clock.elapsed() < 15000, "a silent store must not hold up start-up or sign-in");
}

void TestTokenStore::silentStoreWaitedForOnce()
{
    if (!qEnvironmentVariableIsSet("LARKPAD_TEST_SILENT_STORE"))
        QSKIP("needs the silent store session of with-silent-store.sh");

    // A locked keyring whose prompt nobody answers: the first request waits its time-out, and
    // from then on the store counts as absent for the run, every call failing at once.
    constexpr int kTimeoutMs = 1500;
    KeychainTokenStore store(QStringLiteral("Larkpad"), kTimeoutMs);
    QVERIFY(!store.unanswered());
    QVERIFY(!store.takeUnansweredNotice());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(store.read().isEmpty());
    QVERIFY2(clock.elapsed() >= kTimeoutMs - 100, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(store.unanswered());

    clock.restart();
    QVERIFY(!store.write(QStringLiteral("tok")));
    QVERIFY(!store.readCacheKey());
    QVERIFY(!store.writeCacheKey(NoteCache::makeKey()));
    QVERIFY(!store.remove());
    QVERIFY(!store.removeCacheKey());
    QVERIFY(store.read().isEmpty());
    // Six calls that each waited would take six time-outs; together they stay within one.
    QVERIFY2(clock.elapsed() < kTimeoutMs, qPrintable(QString::number(clock.elapsed())));

    // The user is told once.
    QVERIFY(store.takeUnansweredNotice());
    QVERIFY(!store.takeUnansweredNotice());
    QVERIFY(store.unanswered());
}

QTEST_GUILESS_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
