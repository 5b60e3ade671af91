// A request answered 401 asks for the password over what is on screen, then goes once more
// with the new token; a cancelled sign-in keeps everything as it was and says nothing was sent.
// A request the user did not start never asks: the board says so and offers the sign-in. A
// renewed session goes on only as the account it was of.
#include "net/accountrequest.h"
#include "support/editorharness.h"
#include "session/logindialog.h"
#include "account/signout.h"
#include "session/startup.h"
#include "notes/notecache.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QTcpServer>

class SessionRenewal : public QObject {
    Q_OBJECT

private slots:
    void renewAndRetry_data();
    void renewAndRetry();
    void oneAskForTwoRequests();
    void noAskWhileSigningOut();
    void unbiddenRequestsNeverAsk_data();
    void unbiddenRequestsNeverAsk();
    void expiredBannerSignsIn_data();
    void expiredBannerSignsIn();
    void renewalKeepsTheAccount_data();
    void renewalKeepsTheAccount();
};

namespace {

enum class Request { Save, Add, Reload, Pin };
enum class Answer { SignIn, Cancel, SignInRefusedAgain };

const QByteArray kLogin("POST /api/auth/native-login");

// What the sign-in dialog showed when it came up.
struct Asked {
    bool shown = false;
    QString email;
    bool emailReadOnly = false;
    QString parentName;
    QString password; // what its password field held once it was done
};

// Answers the first sign-in dialog that comes up: signs in with a password, or closes it.
void answerSignIn(QObject* context, Answer answer, Asked* asked)
{
    auto* poll = new QTimer(context);
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, context, [poll, deadline, answer, asked] {
        auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
        if (!dialog && !deadline->hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"));
        asked->shown = true;
        asked->email = email->text();
        asked->emailReadOnly = email->isReadOnly();
        asked->parentName =
            dialog->parentWidget() ? dialog->parentWidget()->objectName() : QString();
        QPointer<LoginDialog> guard(dialog);
        QTimer::singleShot(0, dialog, [guard, answer] {
            if (answer == Answer::Cancel) {
                QTest::keyClick(guard, Qt::Key_Escape);
                return;
            }
            guard->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText(QStringLiteral("pw"));
            guard->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
        });
    });
    poll->start(10);
}

QJsonArray titled(std::initializer_list<const char*> titles)
{
    QJsonArray notes;
    for (const char* title : titles)
        notes.append(QJsonObject{{"id", QString::fromLatin1(title)},
                                 {"title", QString::fromLatin1(title)},
                                 {"rev", 1}});
    return notes;
}

// An origin where nothing listens: every connection is refused.
QByteArray deadOrigin()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QByteArray("http://127.0.0.1:") + QByteArray::number(probe.serverPort());
}

// A board that reads its cached notes while the service is away, under the offline banner.
RecordingBoard* openOffline(BoardHarness& h, const QJsonArray& cached)
{
    h.state.store.keepsCacheKey = true;
    if (!openNoteCache(Session::token))
        return nullptr;
    noteCache()->write({cached, {}, QDateTime::currentDateTimeUtc()});
    noteCache()->waitForWrites();
    const QByteArray live = qgetenv("TESSELO_API");
    qputenv("TESSELO_API", deadOrigin());
    h.board = new RecordingBoard(nullptr);
    h.board->show();
    if (!QTest::qWaitForWindowExposed(h.board) ||
        !QTest::qWaitFor([&h] { return h.find<QLabel>("offlineBanner")->isVisible(); }))
        return nullptr;
    qputenv("TESSELO_API", live);
    return h.board;
}

QPushButton* bannerSignIn(const BoardHarness& h)
{
    for (QPushButton* button : h.board->findChildren<QPushButton*>())
        if (button->accessibleName() == QLatin1String("Sign in") && button->isVisible())
            return button;
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(ScriptedReply)

void SessionRenewal::renewAndRetry_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<Answer>("answer");

    const std::pair<Request, const char*> requests[] = {{Request::Save, "save"},
                                                        {Request::Add, "add"},
                                                        {Request::Reload, "reload"},
                                                        {Request::Pin, "pin"}};
    for (const auto& [request, name] : requests) {
        QTest::addRow("%s, signed in again", name) << request << Answer::SignIn;
        QTest::addRow("%s, cancelled", name) << request << Answer::Cancel;
        QTest::addRow("%s, refused again", name) << request << Answer::SignInRefusedAgain;
    }
}

void SessionRenewal::renewAndRetry()
{
    QFETCH(Request, request);
    QFETCH(Answer, answer);

    BoardHarness h;
    const QJsonObject note{{"id", "n1"}, {"title", "old"}};
    RecordingBoard* board = h.openShown(QJsonArray{note});
    QVERIFY(board);
    board->setObjectName(QStringLiteral("mainWindow"));
    ApiClient::setReauthenticator(signInAgainDialog);
    Session::email = QStringLiteral("ann@corvane.example");
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::json(401, {{"detail", "expired"}}));
    if (answer != Answer::Cancel) {
        h.server.enqueue(ScriptedReply::json(200, {{"token", "tok-2"}}));
        const ScriptedReply retried = request == Request::Reload ? listReply(QJsonArray{note})
                                                                 : ScriptedReply::json(200, note);
        h.server.enqueue(answer == Answer::SignIn ? retried : ScriptedReply::json(401, {}));
    }
    h.server.setDefaultReply(listReply(QJsonArray{note}));
    Asked asked;
    answerSignIn(&h.server, answer, &asked);

    QString sentMethod;
    QString openTitle;
    bool editorOpen = false;
    switch (request) {
    case Request::Save:
        sentMethod = QStringLiteral("PUT /api/notes/n1");
        editorOpen = editNote(board, note, [&](QDialog* dialog) {
            child<QLineEdit>(dialog, "titleEdit")->setText(QStringLiteral("edited"));
            QTest::mouseClick(child<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
            if (dialog->isVisible())
                openTitle = child<QLineEdit>(dialog, "titleEdit")->text();
        });
        break;
    case Request::Add:
        sentMethod = QStringLiteral("POST /api/notes");
        h.find<QLineEdit>("newTitleEdit")->setText(QStringLiteral("edited"));
        h.find<QPushButton>("addNoteButton")->click();
        openTitle = h.find<QLineEdit>("newTitleEdit")->text();
        break;
    case Request::Reload:
        sentMethod = QStringLiteral("GET /api/notes?archived=false");
        board->refresh();
        break;
    case Request::Pin:
        sentMethod = QStringLiteral("PUT /api/notes/n1");
        h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"))->click();
        break;
    }

    // Asked over what was on screen, for the account it knows, and the password not kept.
    QVERIFY(asked.shown);
    QCOMPARE(asked.email, QStringLiteral("ann@corvane.example"));
    QVERIFY(asked.emailReadOnly);
    QCOMPARE(asked.parentName, request == Request::Save ? QStringLiteral("noteEditor")
                                                        : QStringLiteral("mainWindow"));
    QVERIFY(QApplication::activeModalWidget() == nullptr ||
            !qobject_cast<LoginDialog*>(QApplication::activeModalWidget()));
    QVERIFY(board->findChildren<LoginDialog*>().isEmpty());

    const QStringList lines = requestLines(h.server);
    const QList<RecordedRequest>& sent = h.server.requests();
    QCOMPARE(sent.at(0).header("Authorization"), QByteArray("Bearer tok-1"));
    const bool renewed = answer != Answer::Cancel;
    const bool done = answer == Answer::SignIn;
    if (!renewed) {
        QCOMPARE(lines, QStringList{sentMethod});
    } else {
        QCOMPARE(lines.mid(0, 3),
                 (QStringList{sentMethod, QString::fromLatin1(kLogin), sentMethod}));
        QCOMPARE(sent.at(2).header("Authorization"), QByteArray("Bearer tok-2"));
        QCOMPARE(jsonObject(sent.at(1).body).value("email").toString(),
                 QStringLiteral("ann@corvane.example"));
        // Retried once only: a refusal of the new token is the end of it.
        if (!done)
            QCOMPARE(lines.size(), 3);
    }
    QCOMPARE(Session::token, renewed ? QStringLiteral("tok-2") : QStringLiteral("tok-1"));
    QCOMPARE(h.state.store.stored, renewed ? QStringLiteral("tok-2") : QString());

    if (request == Request::Reload) {
        QCOMPARE(h.shownIds(), done ? QStringList{"n1"} : QStringList{});
        QCOMPARE(h.message(), done ? QString() : kSessionExpiredText);
        QVERIFY(h.warnings.isEmpty());
        return;
    }
    if (done) {
        QVERIFY(h.warnings.isEmpty());
        QVERIFY(!editorOpen);
        QCOMPARE(lines.last(), QStringLiteral("GET /api/notes?archived=false"));
        return;
    }
    // Not sent: the user is told, and what was typed is still there.
    QCOMPARE(h.warnings, QStringList{QStringLiteral("Larkpad|") + kNotSentText});
    if (request == Request::Save) {
        QVERIFY(editorOpen);
        QCOMPARE(openTitle, QStringLiteral("edited"));
    } else if (request == Request::Add) {
        QCOMPARE(openTitle, QStringLiteral("edited"));
    }
}

void SessionRenewal::oneAskForTwoRequests()
{
    // The account request and a reload meet the expired session together: one sign-in, and
    // both are sent again with the new token.
    BoardHarness h;
    RecordingBoard* board = h.openShown(QJsonArray());
    QVERIFY(board);
    ApiClient::setReauthenticator(signInAgainDialog);
    Session::email = QStringLiteral("ann@corvane.example");
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::held());                          // the reload
    h.server.enqueue(ScriptedReply::json(401, {}));                   // the account request
    h.server.enqueue(ScriptedReply::json(200, {{"token", "tok-2"}})); // the sign-in
    // The two requests sent again may come in either order: one reply serves both.
    h.server.setDefaultReply(
        ScriptedReply::json(200, {{"notes", QJsonArray{QJsonObject{{"id", "n1"}}}},
                                  {"user", QJsonObject{{"email", "a@b.c"}}}}));
    Asked asked;
    answerSignIn(&h.server, Answer::SignIn, &asked);

    // While the reload waits, the account request goes out; both are refused.
    QJsonObject account;
    whileHeld(
        h.server,
        [&] {
            getAsync(board, QStringLiteral("/api/accountcheck"),
                     [&account](const QJsonObject& reply) { account = reply; });
        },
        {}, ScriptedReply::json(401, {}));
    board->refresh();
    QTRY_VERIFY(!account.isEmpty());

    QVERIFY(asked.shown);
    QStringList lines = requestLines(h.server);
    QCOMPARE(lines.count(QString::fromLatin1(kLogin)), 1);
    QCOMPARE(lines.count(QStringLiteral("GET /api/notes?archived=false")), 2);
    QCOMPARE(lines.count(QStringLiteral("GET /api/accountcheck")), 2);
    QCOMPARE(h.server.requests().last().header("Authorization"), QByteArray("Bearer tok-2"));
    QCOMPARE(h.shownIds(), QStringList{"n1"});
}

void SessionRenewal::noAskWhileSigningOut()
{
    // A request refused while sign-out waits for the service to end the session never asks
    // for the password: a sign-in then would be forgotten by the sign-out without being ended.
    BoardHarness h;
    RecordingBoard* board = h.openShown(QJsonArray());
    QVERIFY(board);
    int asked = 0;
    ApiClient::setReauthenticator([&asked](QWidget*) -> QDialog* {
        ++asked;
        return nullptr;
    });
    QStringList restarts;
    setRestartHandler([&restarts](const QString& program) { restarts.append(program); });
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::held());        // the sign-out
    h.server.enqueue(ScriptedReply::json(401, {})); // the account request
    bool answered = false;
    whileHeld(
        h.server,
        [&] {
            getAsync(board, QStringLiteral("/api/accountcheck"),
                     [&answered](const QJsonObject&) { answered = true; });
            QVERIFY(QTest::qWaitFor([&answered] { return answered; }, 5000));
        },
        {}, ScriptedReply::raw(204, {}, {}));
    signOut(board);
    setRestartHandler({});
    ApiClient::setReauthenticator(signInAgainDialog);

    QVERIFY(answered);
    QCOMPARE(asked, 0);
    QCOMPARE(requestLines(h.server),
             (QStringList{"POST /api/auth/logout", "GET /api/accountcheck"}));
    QCOMPARE(restarts.size(), 1);
}

void SessionRenewal::unbiddenRequestsNeverAsk_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("the offline retry") << QStringLiteral("retry");
    QTest::newRow("the retry on coming back to the window") << QStringLiteral("activation");
    QTest::newRow("the periodic reload") << QStringLiteral("period");
    QTest::newRow("the cache's fetch of the other view") << QStringLiteral("cache");
}

void SessionRenewal::unbiddenRequestsNeverAsk()
{
    // The session expired while the user types a note: whatever the board sends of its own
    // accord meets the refusal, and no sign-in takes the keys from the composer.
    QFETCH(QString, request);

    BoardHarness h;
    int asked = 0;
    ApiClient::setReauthenticator([&asked](QWidget*) -> QDialog* {
        ++asked;
        return nullptr;
    });
    const QJsonArray notes = titled({"Tram timetable", "Groceries"});
    const ScriptedReply expired = ScriptedReply::json(401, {{"detail", "expired"}});
    h.server.setDefaultReply(expired);
    RecordingBoard* board = nullptr;
    if (request == QLatin1String("retry") || request == QLatin1String("activation")) {
        board = openOffline(h, notes);
    } else if (request == QLatin1String("period")) {
        ReloadSchedule::setTimings(60, BoardHarness::kNoReloadMs, BoardHarness::kNoReloadMs);
        board = h.openShown(notes);
    } else {
        h.state.store.keepsCacheKey = true;
        QVERIFY(openNoteCache(Session::token));
        h.open(notes); // the cache fetches the other view once the window is painted
        board = h.board;
    }
    QVERIFY(board);
    QCOMPARE(h.shownIds(), (QStringList{"Tram timetable", "Groceries"}));

    auto* title = h.find<QLineEdit>("newTitleEdit");
    QWidget other;
    if (request != QLatin1String("cache")) {
        QApplication::setActiveWindow(board);
        QVERIFY(QTest::qWaitForWindowActive(board));
        title->setFocus();
        QTest::keyClicks(title, QStringLiteral("Call the"));
        h.server.clearRequests();
    }
    if (request == QLatin1String("retry")) {
        h.find<QTimer>("offlineRetry")->setInterval(20);
    } else if (request == QLatin1String("activation")) {
        // The user was in another window, and comes back.
        other.show();
        QApplication::setActiveWindow(&other);
        QApplication::setActiveWindow(board);
        QVERIFY(QTest::qWaitForWindowActive(board));
    } else if (request == QLatin1String("cache")) {
        board->show();
        QVERIFY(QTest::qWaitForWindowExposed(board));
        QApplication::setActiveWindow(board);
        QVERIFY(QTest::qWaitForWindowActive(board));
        title->setFocus();
        QTest::keyClicks(title, QStringLiteral("Call the"));
    }

    auto* banner = h.find<QWidget>("sessionBanner");
    QVERIFY(banner);
    QTRY_VERIFY(banner->isVisible());
    QVERIFY(h.server.requests().size() >= 1);
    QCOMPARE(asked, 0);
    QVERIFY(board->findChildren<LoginDialog*>().isEmpty());
    QCOMPARE(banner->findChild<QLabel*>()->text(),
             QStringLiteral("Your session has expired. Sign in to see new changes."));
    QVERIFY(bannerSignIn(h));
    // The board keeps what it shows, and says nothing more.
    QCOMPARE(h.shownIds(), (QStringList{"Tram timetable", "Groceries"}));
    QCOMPARE(h.message(), QString());
    QVERIFY(h.warnings.isEmpty());
    QVERIFY(!h.find<QLabel>("offlineBanner")->isVisible());
    // The rest of the sentence still goes where it was typed.
    QCOMPARE(board->focusWidget(), title);
    if (request == QLatin1String("activation"))
        QApplication::setActiveWindow(board); // the offscreen platform's own switch settles
    QTRY_COMPARE(QApplication::focusWidget(), title);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" plumber"));
    QCOMPARE(title->text(), QStringLiteral("Call the plumber"));
    for (const RecordedRequest& sent : h.server.requests())
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer tok-1"));
}

void SessionRenewal::expiredBannerSignsIn_data()
{
    QTest::addColumn<bool>("byBanner");
    QTest::newRow("the banner's Sign in") << true;
    QTest::newRow("the user's own next action") << false;
}

void SessionRenewal::expiredBannerSignsIn()
{
    // The banner's button asks for the password in place, as a request meeting the expired
    // session would, and the board loads again; the user's own next action asks as it did.
    QFETCH(bool, byBanner);

    BoardHarness h;
    RecordingBoard* board = openOffline(h, titled({"Cached"}));
    QVERIFY(board);
    board->setObjectName(QStringLiteral("mainWindow"));
    h.server.setDefaultReply(ScriptedReply::json(401, {}));
    h.find<QTimer>("offlineRetry")->setInterval(20);
    auto* banner = h.find<QWidget>("sessionBanner");
    QVERIFY(banner);
    QTRY_VERIFY(banner->isVisible());

    ApiClient::setReauthenticator(signInAgainDialog);
    Session::email = QStringLiteral("ann@corvane.example");
    h.server.clearRequests();
    if (!byBanner)
        h.server.enqueue(ScriptedReply::json(401, {})); // the view switched to
    h.server.enqueue(ScriptedReply::json(200, {{"token", "tok-2"}}));
    h.server.setDefaultReply(listReply(titled({"Live"})));
    Asked asked;
    answerSignIn(&h.server, Answer::SignIn, &asked);
    const QString list = byBanner ? QStringLiteral("GET /api/notes?archived=false")
                                  : QStringLiteral("GET /api/notes?archived=true");
    if (byBanner) {
        bannerSignIn(h)->click();
    } else {
        h.clickArchived();
        QTRY_VERIFY(asked.shown);
    }

    QVERIFY(asked.shown);
    QCOMPARE(asked.email, QStringLiteral("ann@corvane.example"));
    QVERIFY(asked.emailReadOnly);
    QCOMPARE(asked.parentName, QStringLiteral("mainWindow"));
    QTRY_COMPARE(h.shownIds(), QStringList{"Live"});
    const QStringList lines = requestLines(h.server);
    const QStringList expected =
        byBanner ? QStringList{QString::fromLatin1(kLogin), list}
                 : QStringList{list, QString::fromLatin1(kLogin), list};
    QCOMPARE(lines.mid(0, expected.size()), expected);
    QCOMPARE(h.server.requests().at(expected.size() - 1).header("Authorization"),
             QByteArray("Bearer tok-2"));
    QCOMPARE(Session::token, QStringLiteral("tok-2"));
    QVERIFY(!banner->isVisible());
    QVERIFY(!h.find<QLabel>("offlineBanner")->isVisible());
    QVERIFY(h.warnings.isEmpty());
}

void SessionRenewal::renewalKeepsTheAccount_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<ScriptedReply>("account"); // the service's answer for the new token
    QTest::addColumn<QString>("refusal");       // empty: the session goes on

    const auto me = [](const char* email) {
        return ScriptedReply::json(200, {{"user", QJsonObject{{"email", email}}}});
    };
    QTest::newRow("another account") << "bob@corvane.example" << me("bob@corvane.example")
                                     << "This window shows the notes of ann@corvane.example. "
                                        "Sign in as ann@corvane.example, or sign out first to "
                                        "use another account.";
    QTest::newRow("the same account, typed otherwise")
        << "Ann@Corvane.example" << me("ann@corvane.example") << QString();
    QTest::newRow("the account cannot be told")
        << "bob@corvane.example" << ScriptedReply::raw(500, "<html>down</html>", "text/html")
        << "Couldn't check which account this is. Check your connection and try again.";
}

void SessionRenewal::renewalKeepsTheAccount()
{
    // The account was not known when the sign-in came up (its e-mail field open to anything),
    // and became known while it was open: a token for another account is refused, ended on
    // the service and never used.
    QFETCH(QString, typed);
    QFETCH(ScriptedReply, account);
    QFETCH(QString, refusal);

    BoardHarness h;
    RecordingBoard* board = h.openShown(titled({"Ann's note"}));
    QVERIFY(board);
    // The window's own account request is done with before the service changes its answer.
    QTRY_VERIFY(board->findChildren<QNetworkAccessManager*>().isEmpty());
    QVERIFY(Session::email.isEmpty());
    ApiClient::setReauthenticator(signInAgainDialog);
    h.server.answerAside("/api/me", account);
    h.server.clearRequests();
    h.server.enqueue(ScriptedReply::json(401, {}));                          // the reload
    h.server.enqueue(ScriptedReply::json(200, {{"token", "tok-other"}}));    // the sign-in
    h.server.setDefaultReply(listReply(titled({"Ann's note"})));

    bool wasEditable = false;
    QString status;
    QString emailAfter;
    bool lockedAfter = false;
    auto* poll = new QTimer(&h.server);
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, &h.server, [&, poll, deadline] {
        QPointer<LoginDialog> dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
        if (!dialog && !deadline->hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        QTimer::singleShot(0, dialog, [&, dialog] {
            auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("emailEdit"));
            wasEditable = !email->isReadOnly();
            // The account reply arrives while the sign-in is open.
            Session::email = QStringLiteral("ann@corvane.example");
            email->setText(typed);
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText(QStringLiteral("pw"));
            dialog->findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
            if (!dialog || !dialog->isVisible())
                return;
            status = dialog->findChild<QLabel*>(QStringLiteral("statusLabel"))->text();
            emailAfter = email->text();
            lockedAfter = email->isReadOnly();
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
    });
    poll->start(10);
    board->refresh();

    QVERIFY(wasEditable);
    QStringList lines = requestLines(h.server);
    if (refusal.isEmpty()) {
        QCOMPARE(status, QString());
        QCOMPARE(Session::token, QStringLiteral("tok-other"));
        QCOMPARE(lines, (QStringList{"GET /api/notes?archived=false",
                                     "POST /api/auth/native-login",
                                     "GET /api/notes?archived=false"}));
        QCOMPARE(h.server.requests().at(2).header("Authorization"),
                 QByteArray("Bearer tok-other"));
        return;
    }
    QCOMPARE(status, refusal);
    // Refused: the e-mail is the window's account from now on, and the session as it was.
    QCOMPARE(emailAfter, QStringLiteral("ann@corvane.example"));
    QVERIFY(lockedAfter);
    QCOMPARE(Session::token, QStringLiteral("tok-1"));
    QCOMPARE(h.state.store.stored, QString());
    QCOMPARE(h.shownIds(), QStringList{});
    QCOMPARE(h.message(), kSessionExpiredText);
    // The token nobody uses is ended on the service.
    QTRY_COMPARE(requestLines(h.server).size(), 3);
    lines = requestLines(h.server);
    QCOMPARE(lines, (QStringList{"GET /api/notes?archived=false", "POST /api/auth/native-login",
                                 "POST /api/auth/logout"}));
    QCOMPARE(h.server.requests().at(2).header("Authorization"), QByteArray("Bearer tok-other"));
    for (const RecordedRequest& sent : h.server.requests())
        if (sent.target != "/api/auth/logout")
            QVERIFY(sent.header("Authorization") != QByteArray("Bearer tok-other"));
    // The sign-out's own connection is let go once it is answered, before the server goes.
    QTRY_VERIFY(qApp->findChildren<QNetworkAccessManager*>(Qt::FindDirectChildrenOnly).isEmpty());
}

QTEST_MAIN(SessionRenewal)
#include "tst_session_renewal.moc"
