// The update check and the download link on the wire, with the message boxes answered through
// the message seam and the browser caught by a URL handler.
#include "net/apiclient.h"
#include "ui/messages.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"
#include "account/updatecheck.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <memory>

// Receives what would be opened in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public slots:
    // Registered for http and https through QDesktopServices, so any URL the check opens lands in
    // urls instead of a browser; it has to be a slot because the handler is invoked by the name
    // "open".
    void open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

class TestUpdateCheck : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answerToVersion_data();
    void answerToVersion();
    void silentServiceIsAFailedCheck();
    void yesFetchesAndOpensTheLink_data();
    void yesFetchesAndOpensTheLink();
    void silentDownloadIsAMissingLink();
    void windowClosedWhileAsking();
    void checksDoNotExcludeEachOther();

private:
    // Every check here runs for the app named notes with the window as parent, which is why
    // request targets carry app=notes and every message parent is the window.
    void check(const QString& running = QStringLiteral("0.1.0"))
    {
        startUpdateCheck(window.get(), QStringLiteral("notes"), running);
    }
    // Runs the event loop until every request of the check has been handled.
    bool settle()
    {
        // The check counts as finished when the window has no QNetworkAccessManager child left, or
        // when the window itself is gone; after 5 s without that, settle returns false and the
        // caller's QVERIFY fails.
        return QTest::qWaitFor(
            [this] { return !window || window->findChildren<QNetworkAccessManager*>().isEmpty(); },
            5000);
    }
    // Builds a 200 JSON reply whose version field holds any JSON value, so rows can send text, a
    // number or an empty string.
    static ScriptedReply version(const QJsonValue& value)
    {
        return ScriptedReply::json(200, QJsonObject{{QStringLiteral("version"), value}});
    }

    // server is parented to the test object but is still deleted in cleanup, together with state
    // and browser, so each test function starts from new objects.
    RecordingServer* server = nullptr;
    ClientTestState* state = nullptr;
    std::unique_ptr<QWidget> window;
    UrlCatcher* browser = nullptr;
    QStringList messages; // kind|title|text
    // The parent passed to each message box, in order, so tests can check that every box belonged
    // to the window.
    QList<QWidget*> parents;
    // Every message box returns this value, so true means Yes to an update offer.
    bool answerYes = false;
    // Called from inside the message handler while a question is open, so a test can act in the
    // middle of the dialog.
    std::function<void()> whileAsking;
};

// Runs before each test function; the token tok-1 set here is what every Authorization check
// expects.
void TestUpdateCheck::init()
{
    server = new RecordingServer(this);
    QVERIFY(server->listen());
    state = new ClientTestState(server->origin());
    Session::token = QStringLiteral("tok-1");
    window = std::make_unique<QWidget>();
    browser = new UrlCatcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), browser, "open");
    messages.clear();
    parents.clear();
    answerYes = false;
    whileAsking = {};
    setMessageHandler(
        [this](QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
            // The name is picked by int(kind) from this array, and the expected strings in the
            // data rows use the same three names.
            const char* names[] = {"warning", "information", "question"};
            messages.append(QString::fromLatin1(names[int(kind)]) + QLatin1Char('|') + title +
                            QLatin1Char('|') + text);
            parents.append(parent);
            // The hook runs before the answer is returned, so windowClosedWhileAsking can destroy
            // the window while the check still waits for Yes.
            if (kind == MessageKind::Question && whileAsking)
                whileAsking();
            return answerYes;
        });
}

// The URL handlers are unset before browser is deleted, so QDesktopServices is not left holding a
// deleted receiver.
void TestUpdateCheck::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    delete browser;
    window.reset();
    delete state;
    delete server;
}

void TestUpdateCheck::answerToVersion_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QString>("message");

    // arg fills %1 with the offered version and %2 with the running one; the offer shows the
    // cleaned version, so " V0.2.0 " appears as 0.2.0.
    const QString offer =
        QStringLiteral("question|Tesselo|Update available: v%1 (you have v%2).\n\nDownload now?");
    const QString latest =
        QStringLiteral("information|Tesselo|You're on the latest version (v%1).");
    const QString failed = QStringLiteral("warning|Tesselo|Couldn't check for updates right now.");
    const QString unreadable = QStringLiteral(
        "warning|Tesselo|Couldn't read the version the service offers, so no update is offered.");
    const QString v010 = QStringLiteral("0.1.0");
    const auto row = [](const char* name, const QString& running, const ScriptedReply& reply,
                        const QString& message) {
        QTest::newRow(name) << running << reply << message;
    };
    row("same version", v010, version(QStringLiteral("0.1.0")), latest.arg(v010));
    row("newer", v010, version(QStringLiteral("0.2.0")), offer.arg("0.2.0", v010));
    row("older is not offered", v010, version(QStringLiteral("0.0.9")), latest.arg(v010));
    row("v prefix, same", v010, version(QStringLiteral("v0.1.0")), latest.arg(v010));
    row("v prefix and spaces, newer", v010, version(QStringLiteral(" V0.2.0 ")),
        offer.arg("0.2.0", v010));
    row("trailing space", v010, version(QStringLiteral("0.1.0 ")), latest.arg(v010));
    row("fewer numbers, same", v010, version(QStringLiteral("0.1")), latest.arg(v010));
    row("leading zeros, same", v010, version(QStringLiteral("0.01.00")), latest.arg(v010));
    row("more numbers, newer", v010, version(QStringLiteral("0.1.0.1")),
        offer.arg("0.1.0.1", v010));
    row("0.10 after 0.9", QStringLiteral("0.9.1"), version(QStringLiteral("0.10.0")),
        offer.arg("0.10.0", "0.9.1"));
    row("0.9 before 0.10", QStringLiteral("0.10.0"), version(QStringLiteral("0.9.1")),
        latest.arg("0.10.0"));
    // The row expects an offer even though the last part has more digits than a 64-bit integer
    // holds.
    row("longer than any integer", v010, version(QStringLiteral("0.1.123456789012345678901234")),
        offer.arg("0.1.123456789012345678901234", v010));
    row("suffix", v010, version(QStringLiteral("0.2.0-beta")), unreadable);
    row("words", v010, version(QStringLiteral("latest")), unreadable);
    row("empty number", v010, version(QStringLiteral("0..2")), unreadable);
    row("markup", v010, version(QStringLiteral("<b>9</b>")), unreadable);
    row("a number", v010, version(1), failed);
    row("empty text", v010, version(QString()), failed);
    row("empty object", v010, ScriptedReply::json(200, {}), failed);
    row("error page", v010, ScriptedReply::raw(502, "<html>Bad gateway</html>", "text/html"),
        failed);
    // A 500 reply that still carries a version is expected to be read like a 200 one, giving the
    // latest-version message rather than the failure warning.
    row("error with a version", v010,
        ScriptedReply::raw(500, R"({"version":"0.1.0"})", "application/json"), latest.arg(v010));
}

// Every answer, with No to an offer: nothing more is asked of the service.
void TestUpdateCheck::answerToVersion()
{
    QFETCH(QString, running);
    QFETCH(ScriptedReply, reply);
    QFETCH(QString, message);

    // Only one reply is queued; the single-request check below shows that neither No nor an error
    // asks the service for anything more.
    server->enqueue(reply);
    check(running);
    QVERIFY(settle());

    QCOMPARE(messages, QStringList{message});
    QCOMPARE(parents, QList<QWidget*>{window.get()});
    QCOMPARE(server->requests().size(), 1);
    const RecordedRequest& request = server->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/api/updates?client=qt&app=notes"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(browser->urls.isEmpty());
}

void TestUpdateCheck::silentServiceIsAFailedCheck()
{
    // The short transfer timeout makes the held reply fail well within the 10 s wait.
    ApiClient::setTransferTimeoutMs(300);
    server->enqueue(ScriptedReply::held());
    check();
    QVERIFY(QTest::qWaitFor([this] { return !messages.isEmpty(); }, 10000));
    QCOMPARE(messages,
             QStringList{QStringLiteral("warning|Tesselo|Couldn't check for updates right now.")});
    QVERIFY(settle());
    // The held reply is released only after the check has given up, so its late answer finds no
    // request still waiting.
    server->releaseHeld();
}

void TestUpdateCheck::yesFetchesAndOpensTheLink_data()
{
    QTest::addColumn<QString>("apiSuffix"); // appended to the fixture's origin in TESSELO_API
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QString>("opened"); // after the origin; null: the missing-link warning

    auto link = [](const QJsonValue& url) {
        return ScriptedReply::json(200, QJsonObject{{QStringLiteral("url"), url}});
    };
    // opened is relative to the server origin, not to the API base, so the path-prefix rows spell
    // out the prefix themselves.
    QTest::newRow("leading slash") << "" << link("/downloads/larkpad-notes-0.2.0.tar.gz")
                                   << "/downloads/larkpad-notes-0.2.0.tar.gz";
    QTest::newRow("trailing slash in TESSELO_API")
        << "/" << link("/downloads/a.tar.gz") << "/downloads/a.tar.gz";
    QTest::newRow("path prefix, leading slash")
        << "/svc" << link("/downloads/a.tar.gz") << "/svc/downloads/a.tar.gz";
    // The link is appended to the base text as it is, so without a leading slash "downloads" runs
    // into the prefix, giving /svcdownloads/a.tar.gz.
    QTest::newRow("path prefix, no leading slash")
        << "/svc" << link("downloads/a.tar.gz") << "/svcdownloads/a.tar.gz";
    QTest::newRow("query kept") << "" << link("/d/a.tar.gz?sig=1%2B2") << "/d/a.tar.gz?sig=1%2B2";
    // Without a prefix the same link would follow the port directly, so it is refused and the
    // missing-link warning is expected.
    QTest::newRow("no leading slash after the port")
        << "" << link("downloads/a.tar.gz") << QString();
    // Links whose text would change the host or port after the origin (an @, a dot, a colon) are
    // refused; behind the /svc prefix the @ falls inside the path and the link opens.
    QTest::newRow("user info leads elsewhere") << "" << link("@other.example/x") << QString();
    QTest::newRow("host suffix leads elsewhere") << "" << link(".other.example/x") << QString();
    QTest::newRow("another port") << "" << link(":1/x") << QString();
    QTest::newRow("prefix then user info")
        << "/svc" << link("@other.example/x") << "/svc@other.example/x";
    QTest::newRow("empty url") << "" << link(QString()) << QString();
    QTest::newRow("url a number") << "" << link(7) << QString();
    QTest::newRow("no url") << "" << ScriptedReply::json(200, {}) << QString();
    QTest::newRow("error page") << "" << ScriptedReply::raw(500, "<html>x</html>", "text/html")
                                << QString();
}

void TestUpdateCheck::yesFetchesAndOpensTheLink()
{
    QFETCH(QString, apiSuffix);
    QFETCH(ScriptedReply, reply);
    QFETCH(QString, opened);

    // The API base comes from the environment: the server origin plus the row's suffix, so every
    // prefix case still reaches the same recording server.
    qputenv("TESSELO_API", (server->origin() + apiSuffix).toUtf8());
    answerYes = true;
    // The first reply offers 0.2.0, so the Yes answer leads to the download request, which
    // receives the row's reply.
    server->enqueue(version(QStringLiteral("0.2.0")));
    server->enqueue(reply);
    check();
    QVERIFY(
        QTest::qWaitFor([this] { return messages.size() > 1 || !browser->urls.isEmpty(); }, 5000));
    QVERIFY(settle());

    QCOMPARE(server->requests().size(), 2);
    // A lone trailing slash on the base adds nothing to request paths, so it counts as an empty
    // prefix here.
    const QString prefix = apiSuffix == QLatin1String("/") ? QString() : apiSuffix;
    QCOMPARE(server->requests().at(0).target,
             (prefix + QStringLiteral("/api/updates?client=qt&app=notes")).toUtf8());
    const RecordedRequest& post = server->requests().at(1);
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.target, (prefix + QStringLiteral("/api/download/qt/notes")).toUtf8());
    QVERIFY(post.body.isEmpty());
    QVERIFY(!post.hasHeader("Content-Type"));
    QCOMPARE(post.header("Authorization"), QByteArray("Bearer tok-1"));

    if (opened.isNull()) {
        QVERIFY(browser->urls.isEmpty());
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(1),
                 QStringLiteral("warning|Tesselo|Couldn't get the download link right now."));
        QCOMPARE(parents.at(1), window.get());
    } else {
        QCOMPARE(messages.size(), 1);
        QCOMPARE(browser->urls, QList<QUrl>{QUrl(server->origin() + opened, QUrl::TolerantMode)});
    }
}

// With the short timeout, a held download reply has to end in the missing-link warning as the
// second message, with nothing opened.
void TestUpdateCheck::silentDownloadIsAMissingLink()
{
    ApiClient::setTransferTimeoutMs(300);
    answerYes = true;
    server->enqueue(version(QStringLiteral("0.2.0")));
    server->enqueue(ScriptedReply::held());
    check();
    QVERIFY(QTest::qWaitFor([this] { return messages.size() == 2; }, 10000));
    QCOMPARE(messages.at(1),
             QStringLiteral("warning|Tesselo|Couldn't get the download link right now."));
    QVERIFY(browser->urls.isEmpty());
    QVERIFY(settle());
    server->releaseHeld();
}

// The main window goes while the question is open: Yes then sends nothing and nothing breaks.
void TestUpdateCheck::windowClosedWhileAsking()
{
    answerYes = true;
    // Destroys the window from inside the question handler; the 50 ms wait gives any stray request
    // time to arrive, and the single request, the version check, shows Yes sent nothing.
    whileAsking = [this] { window.reset(); };
    server->enqueue(version(QStringLiteral("0.2.0")));
    check();
    QVERIFY(QTest::qWaitFor([this] { return !window; }, 5000));
    QTest::qWait(50);
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(messages.size(), 1);
}

// Two checks started back to back each send their own request and each show a message; the second
// reply's empty version gives the failure warning.
void TestUpdateCheck::checksDoNotExcludeEachOther()
{
    server->enqueue(version(QStringLiteral("0.1.0")));
    server->enqueue(version(QString()));
    check();
    check();
    QVERIFY(settle());
    QCOMPARE(server->requests().size(), 2);
    QCOMPARE(messages.size(), 2);
}

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
