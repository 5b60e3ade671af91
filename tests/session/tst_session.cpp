// The service base URL rule, the authorized request and the stored token.
#include "session/session.h"
#include "support/testenv.h"

#include <QSettings>
#include <QTest>

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void serviceUrl_data();
    void serviceUrl();
    void authReq_data();
    void authReq();
    void legacyTokenIsMovedOutOfSettings_data();
    void legacyTokenIsMovedOutOfSettings();
    void forgetRemovesBothCopies();
};

// Each row gives the TESSELO_API value, the path passed to serviceUrl and the whole URL expected
// back; the path is appended as typed.
void TestSession::serviceUrl_data()
{
    QTest::addColumn<QString>("api"); // "<unset>" leaves TESSELO_API unset
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("default origin") << "<unset>"
                                    << "/api/notes"
                                    << "https://api.tesselo.com/api/notes";
    QTest::newRow("plain origin") << "http://127.0.0.1:8080"
                                  << "/api/notes"
                                  << "http://127.0.0.1:8080/api/notes";
    QTest::newRow("one trailing slash") << "http://h.example/"
                                        << "/api/notes"
                                        << "http://h.example/api/notes";
    QTest::newRow("two trailing slashes, one removed") << "http://h.example//"
                                                       << "/api/notes"
                                                       << "http://h.example//api/notes";
    QTest::newRow("path prefix kept") << "https://h.example/notes-svc"
                                      << "/api/me"
                                      << "https://h.example/notes-svc/api/me";
    QTest::newRow("query kept as typed") << "https://h.example"
                                         << "/api/notes?archived=true"
                                         << "https://h.example/api/notes?archived=true";
    // An empty TESSELO_API is used as the origin instead of falling back to the default, so the
    // result is the bare path.
    QTest::newRow("empty variable counts as set") << ""
                                                  << "/api/me"
                                                  << "/api/me";
}

void TestSession::serviceUrl()
{
    QFETCH(QString, api);
    QFETCH(QString, path);
    QFETCH(QString, expected);

    ClientTestState state;
    // For the "<unset>" row nothing is put, so the default origin is expected from whatever
    // environment the ClientTestState leaves.
    if (api != QLatin1String("<unset>"))
        qputenv("TESSELO_API", api.toUtf8());

    // The qualifier reaches the free function, because inside this class the slot named serviceUrl
    // would hide it.
    QCOMPARE(::serviceUrl(path).toString(), expected);
}

void TestSession::authReq_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("header"); // empty: no Authorization header at all

    // A null token must yield no Authorization header at all, not an empty "Bearer " one.
    QTest::newRow("no token") << QString() << QByteArray();
    QTest::newRow("ascii") << "abc123" << QByteArray("Bearer abc123");
    // The header carries the token's UTF-8 bytes unchanged after "Bearer ".
    QTest::newRow("non-ascii as utf-8")
        << QString::fromUtf8("t\xc3\xa9k") << QByteArray("Bearer t\xc3\xa9k");
}

void TestSession::authReq()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, header);

    ClientTestState state;
    Session::token = token;
    const QUrl url(QStringLiteral("https://h.example/api/me"));
    const QNetworkRequest request = Session::authReq(url);

    QCOMPARE(request.url(), url);
    // Presence of the header and its bytes are checked apart, since rawHeader returns an empty
    // array both when the header is missing and when it is empty.
    QCOMPARE(request.hasRawHeader("Authorization"), !header.isEmpty());
    QCOMPARE(request.rawHeader("Authorization"), header);
    // Nothing else: no content type, no other header.
    QCOMPARE(request.rawHeaderList().size(), header.isEmpty() ? 0 : 1);
    QVERIFY(!request.header(QNetworkRequest::ContentTypeHeader).isValid());
}

void TestSession::legacyTokenIsMovedOutOfSettings_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("legacy");
    QTest::addColumn<bool>("storeAvailable");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("storedAfter");

    // Each row gives the secure store's token, the clear-text token in QSettings, whether the
    // store accepts writes, what loadStoredToken returns, and what the store holds afterwards.
    QTest::newRow("nothing anywhere") << ""
                                      << "" << true << ""
                                      << "";
    QTest::newRow("store wins, legacy removed") << "new"
                                                << "old" << true << "new"
                                                << "new";
    QTest::newRow("legacy moved") << ""
                                  << "old" << true << "old"
                                  << "old";
    // When the store refuses, the legacy token is still returned for this run but is not kept
    // anywhere.
    QTest::newRow("legacy used in memory when store refuses") << ""
                                                              << "old" << false << "old"
                                                              << "";
}

void TestSession::legacyTokenIsMovedOutOfSettings()
{
    QFETCH(QString, stored);
    QFETCH(QString, legacy);
    QFETCH(bool, storeAvailable);
    QFETCH(QString, expected);
    QFETCH(QString, storedAfter);

    ClientTestState state;
    state.store.stored = stored;
    state.store.available = storeAvailable;
    // The legacy key is written only for non-empty values, so empty rows test a settings file with
    // no "token" key at all.
    if (!legacy.isEmpty())
        QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
            .setValue(QStringLiteral("token"), legacy);

    QCOMPARE(loadStoredToken(), expected);
    // An unavailable store counts as empty whatever its field holds, which is why the refusing row
    // expects "".
    QCOMPARE(state.store.available ? state.store.stored : QString(), storedAfter);

    // No clear-text copy stays, whatever the store holds.
    const QSettings settings(QStringLiteral("Tesselo"), QStringLiteral("Notes"));
    // The clear-text key is gone in every row, including when the store refused the move.
    QVERIFY(!settings.contains(QStringLiteral("token")));
}

void TestSession::forgetRemovesBothCopies()
{
    ClientTestState state;
    state.store.stored = QStringLiteral("tok");
    // Both the store and the clear-text settings hold a token before forgetting, so both removals
    // are checked.
    QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
        .setValue(QStringLiteral("token"), QStringLiteral("old"));
    // An unrelated key is stored alongside so the test can show forgetting removes only "token"
    // and not the whole settings group.
    QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"))
        .setValue(QStringLiteral("accent"), QStringLiteral("#2F6FED"));

    forgetStoredToken();

    QVERIFY(state.store.stored.isEmpty());
    const QSettings settings(QStringLiteral("Tesselo"), QStringLiteral("Notes"));
    QVERIFY(!settings.contains(QStringLiteral("token")));
    QCOMPARE(settings.value(QStringLiteral("accent")).toString(), QStringLiteral("#2F6FED"));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
