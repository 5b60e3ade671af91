// A request answered 401 asks for the password over what is on screen, then goes once more
// with the new token; a cancelled sign-in keeps everything as it was and says nothing was sent.
#include "net/accountrequest.h"
#include "support/editorharness.h"
#include "session/logindialog.h"
#include "account/signout.h"
#include "session/startup.h"

#include <QDeadlineTimer>
#include <QPlainTextEdit>

class SessionRenewal : public QObject {
    Q_OBJECT

private slots:
    void renewAndRetry_data();
    void renewAndRetry();
    void oneAskForTwoRequests();
    void noAskWhileSigningOut();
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

} // namespace

Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Answer)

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

QTEST_MAIN(SessionRenewal)
#include "tst_session_renewal.moc"
