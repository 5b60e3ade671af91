// The account button and its menu: entries, the header from the account reply, the initials
// and the accent colours.
#include "net/apiclient.h"
#include "buildconfig.h"
#include "board/mainwindow.h"
#include "ui/messages.h"
#include "account/profilemenu.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWidgetAction>

#include <memory>

namespace {

// Builds the account button's expected style sheet for an accent. The tests compare whole strings,
// so this text must match the button's style character for character: a 28 px round button on the
// accent with bold white initials and no menu arrow.
QString buttonStyle(const QString& hex)
{
    return QStringLiteral(
               "QToolButton{background:%1;color:white;font-weight:bold;border:none;"
               "border-radius:14px;min-width:28px;max-width:28px;min-height:28px;max-height:28px;}"
               "QToolButton::menu-indicator{image:none;}")
        .arg(hex);
}

// Builds the expected style of the plan line in the account header, which is drawn in the accent.
QString planStyle(const QString& hex)
{
    return QStringLiteral("color:%1;font-size:11px;font-weight:bold;").arg(hex);
}

// Builds the expected application-wide rule. %1 appears three times and arg fills each with the
// same hex, so appRule("#0F8F8F") colours the selected tab's text, its underline and the primary
// button's background alike.
QString appRule(const QString& hex)
{
    return QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                          "QPushButton#tePrimary{background:%1;color:white;}")
        .arg(hex);
}

// Opens the settings store whose "accent" key the menu is expected to read at creation and write
// on a pick. Tests write it before build() to stand for an earlier pick, and read it after a
// click.
QSettings notesSettings()
{
    return QSettings(QStringLiteral("Tesselo"), QStringLiteral("Notes"));
}

} // namespace

// Receives what would be opened in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public slots:
    // The slot must be named "open" because the URL handler is registered with that method name;
    // each URL is kept in arrival order.
    void open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

// Each test gets a fresh server, client state and window from init(), and cleanup() removes them,
// so no request or widget carries over between tests.
class TestProfileMenu : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void initials_data();
    void initials();
    void buttonAndEntries();
    void headerReadableInTheToolbar();
    void profileSettingsOpensAccountPage();
    void checkForUpdatesAsksTheService();
    void headerFromReply_data();
    void headerFromReply();
    void silentServiceLeavesPlaceholders();
    void accentAtCreation_data();
    void accentAtCreation();
    void pickAppliesStoresAndSurvivesRestart();
    void swatchesByKeyboard();

private:
    // A window holding the account button; the account reply is answered with reply.
    QToolButton* build(const ScriptedReply& reply = ScriptedReply());
    // Runs the event loop until every request of the menu has been handled.
    bool settle();
    // Searches all descendants of the current window by object name and returns null when none
    // matches, which the tests catch with QVERIFY or a crash on use.
    template <typename T> T* find(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    // Parented to the test object but deleted explicitly in cleanup(), so each test has its own
    // server and port.
    RecordingServer* server = nullptr;
    // Created per test from the server's origin, so the client's requests reach the recording
    // server; deleted in cleanup().
    ClientTestState* state = nullptr;
    // Owns the widget under test; resetting it destroys the button, the menu and their network
    // managers.
    std::unique_ptr<QWidget> window;
    // Collects each message as "title|text" through the handler installed in init(); an empty list
    // proves no message was raised.
    QStringList messages;
    // Receives the https URLs that would open in the browser, while its handler is installed.
    UrlCatcher browser;
};

// Runs before every test, so each one starts with a listening server, a signed-in token and no
// application style sheet.
void TestProfileMenu::init()
{
    server = new RecordingServer(this);
    // Listening must succeed before origin() gives an address the client can use.
    QVERIFY(server->listen());
    state = new ClientTestState(server->origin());
    // The token is what headerFromReply expects to see sent as "Bearer tok-1".
    Session::token = QStringLiteral("tok-1");
    // Clears any accent rule left in the application so accentAtCreation can tell whether build()
    // installed one.
    qApp->setStyleSheet(QString());
    messages.clear();
    // Records every message instead of showing it.
    setMessageHandler([this](QWidget*, MessageKind, const QString& title, const QString& text) {
        messages.append(title + QLatin1Char('|') + text);
        return false;
    });
}

// Drops the window first, so the menu's widgets are gone before the state and server they were
// built against are deleted.
void TestProfileMenu::cleanup()
{
    window.reset();
    // Removes the catcher installed by profileSettingsOpensAccountPage, so later tests do not
    // route https URLs to it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    delete state;
    delete server;
    qApp->setStyleSheet(QString());
}

// Queues the reply before the button exists, so the account request made while the menu is built
// finds it waiting. The app name "notes" and version "0.1.0" given here reappear in the update
// request's query and in the "latest version" message.
QToolButton* TestProfileMenu::build(const ScriptedReply& reply)
{
    server->enqueue(reply);
    window = std::make_unique<QWidget>();
    QWidget* button = ProfileMenu::makeButton(window.get(), QStringLiteral("Notes"),
                                              QStringLiteral("notes"), QStringLiteral("0.1.0"));
    // qobject_cast gives null if the widget is not a QToolButton, which buttonAndEntries checks.
    return qobject_cast<QToolButton*>(button);
}

// Treats the disappearance of every QNetworkAccessManager under the window as the sign that the
// menu's requests are finished. It waits up to 5000 ms and returns false on a timeout.
bool TestProfileMenu::settle()
{
    return QTest::qWaitFor(
        [this] { return window->findChildren<QNetworkAccessManager*>().isEmpty(); }, 5000);
}

void TestProfileMenu::initials_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("expected");

    QTest::newRow("two words") << "Jane Doe"
                               << ""
                               << "JD";
    QTest::newRow("one word") << "Ann"
                              << ""
                              << "A";
    QTest::newRow("third part ignored") << "anna maria lopez"
                                        << ""
                                        << "AM";
    QTest::newRow("apostrophe is no separator") << "mary-jane o'neil"
                                                << ""
                                                << "MJ";
    QTest::newRow("runs of separators") << "__jo..  -el"
                                        << ""
                                        << "JE";
    QTest::newRow("untrimmed name is split") << "  alice  "
                                             << "x@y"
                                             << "A";
    QTest::newRow("only full stops") << "..."
                                     << "kim@x.org"
                                     << "U";
    QTest::newRow("blank name takes e-mail") << "   "
                                             << "kim_lee@x.org"
                                             << "KL";
    QTest::newRow("empty name takes e-mail") << ""
                                             << "kim.lee@x.org"
                                             << "KL";
    QTest::newRow("e-mail without at sign") << ""
                                            << "solo"
                                            << "S";
    QTest::newRow("e-mail at first at sign") << ""
                                             << "a-b@c-d@e"
                                             << "AB";
    QTest::newRow("nothing at all") << ""
                                    << ""
                                    << "U";
    QTest::newRow("ampersand is a part") << "Tom & Jerry"
                                         << ""
                                         << "T&";
    QTest::newRow("lower case raised") << "\u00e9mile zola"
                                       << ""
                                       << "\u00c9Z";
    QTest::newRow("leading emoji") << "\U0001F600 Smiley"
                                   << ""
                                   << "\U0001F600S";
    QTest::newRow("supplementary CJK") << "\U00020000x \U00020001"
                                       << ""
                                       << "\U00020000\U00020001";
    QTest::newRow("combining mark kept") << "e\u0301va"
                                         << ""
                                         << "E\u0301";
    QTest::newRow("emoji before Devanagari") << "\U0001F468\u0915 Kumar"
                                             << ""
                                             << "\U0001F468K";
    QTest::newRow("emoji before Myanmar") << "\U0001F468\u100D"
                                          << ""
                                          << "\U0001F468";
    QTest::newRow("emoji before Thai") << "x \U0001F468\u0E01"
                                       << ""
                                       << "X\U0001F468";
}

// Calls accountInitials directly, so these rows need no server or window.
void TestProfileMenu::initials()
{
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, expected);
    QCOMPARE(accountInitials(name, email), expected);
}

// Without a reply yet, the button shows the placeholder "U" and the header shows "User".
void TestProfileMenu::buttonAndEntries()
{
    QToolButton* button = build();
    QVERIFY(button);
    QCOMPARE(button->parent(), window.get());
    QCOMPARE(button->text(), QStringLiteral("U"));
    QCOMPARE(button->toolTip(), QStringLiteral("Account"));
    QCOMPARE(button->accessibleName(), QStringLiteral("Account"));
    QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
    QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);

    // Header, separator, the two entries, the Theme row, separator, "Sign out".
    QMenu* menu = button->menu();
    QVERIFY(menu);
    QStringList shape;
    // Reduces the menu to a list: "-" for a separator, the object name of a widget action's
    // widget, and the text of any other action.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            shape << QStringLiteral("-");
        else if (auto* widgetAction = qobject_cast<QWidgetAction*>(action))
            shape << widgetAction->defaultWidget()->objectName();
        else
            shape << action->text();
    }
    QCOMPARE(shape, QStringList({"accountHeader", "-", "Profile settings", "Check for updates",
                                 "themeRow", "-", "Sign out"}));

    auto* name = find<QLabel>("nameLabel");
    // The name label holds rich text, so the placeholder is wrapped in bold tags.
    QCOMPARE(name->text(), QStringLiteral("<b>User</b>"));
    QCOMPARE(find<QLabel>("emailLabel")->styleSheet(),
             QStringLiteral("color:#777;font-size:11px;"));
    auto* caption = find<QLabel>("themeCaption");
    QCOMPARE(caption->text(), QStringLiteral("Theme"));
    QCOMPARE(caption->styleSheet(), QStringLiteral("color:#777;font-size:10px;margin-left:12px;"));

    // The swatches in table order, each named and drawn in its own colour.
    const QList<QToolButton*> swatches =
        find<QWidget>("swatchRow")->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
    // One swatch per entry of ProfileMenu::kAccents, taken from the row's direct children in
    // layout order.
    QCOMPARE(swatches.size(), int(ProfileMenu::kAccents.size()));
    const QStringList names{"Blue", "Green", "Orange", "Red", "Purple", "Teal", "Slate"};
    const QStringList hexes{"#2F6FED", "#107C41", "#C4581C", "#C62F22",
                            "#6D3BD1", "#0F8F8F", "#334155"};
    // Each swatch is named and tipped by its colour, has no text, and its style sheet must begin
    // with its own upper-case hex followed by a semicolon.
    for (int i = 0; i < swatches.size(); ++i) {
        QCOMPARE(swatches.at(i)->accessibleName(), names.at(i));
        QCOMPARE(swatches.at(i)->toolTip(), names.at(i));
        QVERIFY(swatches.at(i)->text().isEmpty());
        QVERIFY(swatches.at(i)->styleSheet().startsWith(QStringLiteral("QToolButton{background:") +
                                                        hexes.at(i) + QLatin1Char(';')));
    }
    // Lets the account request finish before cleanup() deletes the server.
    QVERIFY(settle());
}

// In the main window the menu hangs below the toolbar, whose labels are white.
void TestProfileMenu::headerReadableInTheToolbar()
{
    // A default reply answers every request, not only one queued reply, since the full main window
    // is built here.
    server->setDefaultReply(ScriptedReply::json(
        200, QJsonObject{{QStringLiteral("user"),
                          QJsonObject{{QStringLiteral("name"), QStringLiteral("Dana Demo")}}}}));
    // Builds the real main window, so the menu inherits the toolbar's palette and style.
    window = std::make_unique<MainWindow>();
    QVERIFY(settle());
    auto* name = find<QLabel>("nameLabel");
    QCOMPARE(name->text(), QStringLiteral("<b>Dana Demo</b>"));
    name->ensurePolished();
    auto* menu = find<QMenu>("accountMenu");
    menu->ensurePolished();
    // The header name must not take the toolbar's white label colour; it must match the menu's own
    // text colour, so it stays readable on the menu's background.
    QVERIFY(name->palette().color(QPalette::WindowText) != QColor(Qt::white));
    QCOMPARE(name->palette().color(QPalette::WindowText),
             menu->palette().color(QPalette::WindowText));
}

void TestProfileMenu::profileSettingsOpensAccountPage()
{
    // Routes https URLs to the catcher instead of the system browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    build();
    QVERIFY(settle());
    // The request count after settling; the entry must open the page without adding to it.
    const int requests = server->requests().size();

    find<QAction>("profileSettingsAction")->trigger();
    // Exactly one URL is opened, the account page address from the build configuration.
    QCOMPARE(browser.urls, QList<QUrl>{QUrl(QStringLiteral(LARKPAD_ACCOUNT_PAGE_URL))});
    QCOMPARE(server->requests().size(), requests);
}

void TestProfileMenu::checkForUpdatesAsksTheService()
{
    build();
    QVERIFY(settle());
    // Queued only after the account request has settled, so this reply answers the update check as
    // the second request.
    server->enqueue(ScriptedReply::json(
        200, QJsonObject{{QStringLiteral("version"), QStringLiteral("0.1.0")}}));
    find<QAction>("checkUpdatesAction")->trigger();
    QVERIFY(settle());
    QCOMPARE(server->requests().size(), 2);
    // The query carries the client kind and the app name "notes" given in build().
    QCOMPARE(server->requests().at(1).target, QByteArray("/api/updates?client=qt&app=notes"));
    // The reply's version equals the "0.1.0" passed to build(), so the latest-version message is
    // shown once.
    QCOMPARE(messages, QStringList{"Tesselo|You're on the latest version (v0.1.0)."});
}

// Each row gives the HTTP status and body of the account reply and what the header and button must
// show afterwards; fields of the wrong type or place are treated as absent.
void TestProfileMenu::headerFromReply_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("nameText");  // the name label's rich text
    QTest::addColumn<QString>("shownName"); // what that text shows
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("initials"); // the button text: "&&" shows one "&"
    QTest::addColumn<QString>("description");

    const QString user = QStringLiteral("<b>User</b>");
    // Appended to the plan text only when the reply's included flag is the JSON value true.
    const QString included = QStringLiteral("  \u00B7  Tesselo included");
    QTest::newRow("full") << 200
                          << QByteArray(R"({"user":{"name":"Jane Doe","email":"jane@x.org"},)"
                                        R"("plan_label":"Team","tesselo":{"included":true}})")
                          << "<b>Jane Doe</b>"
                          << "Jane Doe"
                          << "jane@x.org" << QString("Team" + included) << "JD"
                          << "Jane Doe";
    QTest::newRow("not included") << 200
                                  << QByteArray(R"({"user":{"name":"Ann"},"plan_label":"Free",)"
                                                R"("tesselo":{"included":false}})")
                                  << "<b>Ann</b>"
                                  << "Ann"
                                  << ""
                                  << "Free"
                                  << "A"
                                  << "Ann";
    QTest::newRow("only the e-mail")
        << 200 << QByteArray(R"({"user":{"email":"kim_lee@x.org"}})") << user << "User"
        << "kim_lee@x.org"
        << ""
        << "KL"
        << "kim_lee@x.org";
    // With no plan label, the plan line is the suffix alone, leading separator and all.
    QTest::newRow("included without plan")
        << 200 << QByteArray(R"({"tesselo":{"included":true}})") << user << "User"
        << "" << included << "U"
        << "";
    // plan_label is read only at the top level of the reply, never inside the user object.
    QTest::newRow("plan inside user is no plan")
        << 200 << QByteArray(R"({"user":{"name":"Ann","plan_label":"Team"}})") << "<b>Ann</b>"
        << "Ann"
        << ""
        << ""
        << "A"
        << "Ann";
    // The string "true" is not the boolean, so no suffix is added.
    QTest::newRow("included as text")
        << 200 << QByteArray(R"({"plan_label":"Team","tesselo":{"included":"true"}})") << user
        << "User"
        << ""
        << "Team"
        << "U"
        << "";
    QTest::newRow("ill-typed fields") << 200
                                      << QByteArray(R"({"user":{"name":7,"email":["a"]},)"
                                                    R"("plan_label":{},"tesselo":true})")
                                      << user << "User"
                                      << ""
                                      << ""
                                      << "U"
                                      << "";
    QTest::newRow("user not an object")
        << 200 << QByteArray(R"({"user":"Jane Doe"})") << user << "User"
        << ""
        << ""
        << "U"
        << "";
    // Kept untrimmed in bold (nothing visible); the initials come from the e-mail.
    QTest::newRow("blank name") << 200 << QByteArray(R"({"user":{"name":"   ","email":"solo"}})")
                                << "<b>   </b>"
                                << ""
                                << "solo"
                                << ""
                                << "S"
                                << "solo";
    // A failed status leaves every placeholder and raises no message.
    QTest::newRow("error page") << 500 << QByteArray("<html><body>Oops</body></html>") << user
                                << "User"
                                << ""
                                << ""
                                << "U"
                                << "";
    QTest::newRow("array") << 200 << QByteArray("[1]") << user << "User"
                           << ""
                           << ""
                           << "U"
                           << "";
    // The name is escaped into the bold rich text, so markup shows literally. The initials double
    // the ampersand, "T&&", so the button shows one "&" and not a mnemonic.
    QTest::newRow("markup and ampersands")
        << 200
        << QByteArray(R"({"user":{"name":"Tom & <i>Jerry</i>","email":"a&b@x.org"},)"
                      R"("plan_label":"<i>Pro</i> & co","tesselo":{"included":true}})")
        << "<b>Tom &amp; &lt;i&gt;Jerry&lt;/i&gt;</b>"
        << "Tom & <i>Jerry</i>"
        << "a&b@x.org" << QString("<i>Pro</i> & co" + included) << "T&&"
        << "Tom & <i>Jerry</i>";
    // Entities in the reply are text: the name "&amp;" is escaped again to "&amp;amp;" and shown
    // as typed.
    QTest::newRow("entities stay text")
        << 200
        << QByteArray(R"({"user":{"name":"&amp;","email":"&lt;b&gt;@x"},"plan_label":"&amp;"})")
        << "<b>&amp;amp;</b>"
        << "&amp;"
        << "&lt;b&gt;@x"
        << "&amp;"
        << "&&"
        << "&amp;";
}

// The nameText column is not fetched; the rendered plain text of the label is compared instead.
void TestProfileMenu::headerFromReply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shownName);
    QFETCH(QString, email);
    QFETCH(QString, plan);
    QFETCH(QString, initials);
    QFETCH(QString, description);

    // The body is served as JSON even for the error page, so only its content decides what the
    // header shows.
    QToolButton* button = build(ScriptedReply::raw(status, body, "application/json"));
    QVERIFY(settle());

    // Exactly one request: a GET of /api/me that carries the token set in init().
    QCOMPARE(server->requests().size(), 1);
    const RecordedRequest& request = server->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/api/me"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-1"));

    auto* nameLabel = find<QLabel>("nameLabel");
    QCOMPARE(nameLabel->textFormat(), Qt::RichText);
    // Renders the rich label text through QTextDocument so the check is on what the user sees, not
    // on the escaping.
    QTextDocument shown;
    shown.setHtml(nameLabel->text());
    QCOMPARE(shown.toPlainText(), shownName);
    QVERIFY(nameLabel->text().startsWith(QStringLiteral("<b>")));

    auto* emailLabel = find<QLabel>("emailLabel");
    auto* planLabel = find<QLabel>("planLabel");
    // The e-mail and plan labels must be plain text, so markup and entities in them are never
    // interpreted.
    QCOMPARE(emailLabel->textFormat(), Qt::PlainText);
    QCOMPARE(planLabel->textFormat(), Qt::PlainText);
    QCOMPARE(emailLabel->text(), email);
    QCOMPARE(planLabel->text(), plan);
    QCOMPARE(button->text(), initials);
    QCOMPARE(button->accessibleDescription(), description);
    // No row, failure included, may raise a message.
    QCOMPARE(messages, QStringList());
}

// The account request gives up like every other request, and the header keeps its placeholders.
void TestProfileMenu::silentServiceLeavesPlaceholders()
{
    // Shortens the transfer timeout so a held request gives up well within the 10 second wait
    // below.
    ApiClient::setTransferTimeoutMs(300);
    // The held reply is never answered, so only the timeout can end the request.
    QToolButton* button = build(ScriptedReply::held());
    // Waits until the request has reached the server before waiting for the client to give up.
    QVERIFY(server->waitForRequests(1));
    QVERIFY(QTest::qWaitFor(
        [this] { return window->findChildren<QNetworkAccessManager*>().isEmpty(); }, 10000));
    QCOMPARE(find<QLabel>("nameLabel")->text(), QStringLiteral("<b>User</b>"));
    QVERIFY(find<QLabel>("emailLabel")->text().isEmpty());
    QVERIFY(find<QLabel>("planLabel")->text().isEmpty());
    QCOMPARE(button->text(), QStringLiteral("U"));
    QCOMPARE(messages, QStringList());
    // Frees the held reply before cleanup() deletes the server.
    server->releaseHeld();
}

// A null string means the key is absent, which differs from an empty stored value; both draw the
// default blue.
void TestProfileMenu::accentAtCreation_data()
{
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<QString>("drawn");

    QTest::newRow("nothing stored") << QString() << "#2F6FED";
    // The key is present but empty: the default blue is drawn and no application rule is
    // installed.
    QTest::newRow("empty text") << ""
                                << "#2F6FED";
    QTest::newRow("a table colour") << "#0F8F8F"
                                    << "#0F8F8F";
    QTest::newRow("blue picked explicitly") << "#2F6FED"
                                            << "#2F6FED";
    QTest::newRow("lower case") << "#abcdef"
                                << "#abcdef";
    // A stored value is used exactly as stored, with no check that it is a colour.
    QTest::newRow("not a colour") << "chartreuse;x"
                                  << "chartreuse;x";
}

void TestProfileMenu::accentAtCreation()
{
    QFETCH(QString, stored);
    QFETCH(QString, drawn);

    // Writes the key only for a non-null row, so "nothing stored" leaves it absent.
    if (!stored.isNull())
        notesSettings().setValue(QStringLiteral("accent"), stored);
    QToolButton* button = build();

    QCOMPARE(button->styleSheet(), buttonStyle(drawn));
    QCOMPARE(find<QLabel>("planLabel")->styleSheet(), planStyle(drawn));
    // The application rule only for a stored value, exactly as stored.
    QCOMPARE(qApp->styleSheet(), stored.isEmpty() ? QString() : appRule(stored));
    // Building the menu neither writes nor removes the key.
    QCOMPARE(notesSettings().contains(QStringLiteral("accent")), !stored.isNull());
    QVERIFY(settle());
}

void TestProfileMenu::pickAppliesStoresAndSurvivesRestart()
{
    build();
    QVERIFY(settle());
    auto* teal = find<QToolButton>("swatchTeal");
    QVERIFY(teal);
    // A real mouse click, while the later picks use click(); both must apply the accent.
    QTest::mouseClick(teal, Qt::LeftButton);

    QCOMPARE(qApp->styleSheet(), appRule(QStringLiteral("#0F8F8F")));
    // The pick restyles the account button, the plan line, the settings and the swatch itself at
    // once.
    QCOMPARE(find<QToolButton>("accountButton")->styleSheet(), buttonStyle("#0F8F8F"));
    QCOMPARE(find<QLabel>("planLabel")->styleSheet(), planStyle("#0F8F8F"));
    QCOMPARE(notesSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#0F8F8F"));
    QVERIFY(find<QToolButton>("swatchTeal")->styleSheet().contains(QStringLiteral("#0F8F8F")));

    // Picks in a row: the last one wins everywhere.
    find<QToolButton>("swatchRed")->click();
    find<QToolButton>("swatchSlate")->click();
    QCOMPARE(qApp->styleSheet(), appRule(QStringLiteral("#334155")));
    QCOMPARE(find<QToolButton>("accountButton")->styleSheet(), buttonStyle("#334155"));
    QCOMPARE(find<QLabel>("planLabel")->styleSheet(), planStyle("#334155"));
    QCOMPARE(notesSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#334155"));
    QCOMPARE(messages, QStringList());
    QCOMPARE(server->requests().size(), 1); // a pick asks the service nothing

    // A restart reads it back and installs the application rule at once.
    window.reset();
    // With the application rule cleared, the rule seen after build() can only come from the stored
    // accent.
    qApp->setStyleSheet(QString());
    QToolButton* button = build();
    QCOMPARE(button->styleSheet(), buttonStyle("#334155"));
    QCOMPARE(find<QLabel>("planLabel")->styleSheet(), planStyle("#334155"));
    QCOMPARE(qApp->styleSheet(), appRule(QStringLiteral("#334155")));
    QVERIFY(settle());
}

// In the open menu, keys alone reach the Theme row, move along it and pick; each swatch names
// its colour and the current one says so.
void TestProfileMenu::swatchesByKeyboard()
{
    // Stored before build() so Green is the checked swatch when the menu opens.
    notesSettings().setValue(QStringLiteral("accent"), QStringLiteral("#107C41"));
    QToolButton* button = build();
    // The window must be shown and exposed before the menu can pop up from it and take key events.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(settle());
    QMenu* menu = button->menu();
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    // Sends keys to the menu's own window, so they pass through the menu's key handling as a
    // user's keys would.
    const auto press = [menu](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(menu->windowHandle(), key, modifiers);
    };
    // Gives the focused widget's object name, or an empty string when nothing has focus.
    const auto focused = [] {
        QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QString();
    };
    // Lists every checked swatch as "name|description"; one entry means exactly one swatch is
    // marked current.
    const auto current = [this] {
        QStringList checked;
        for (auto* swatch : find<QWidget>("swatchRow")->findChildren<QToolButton*>())
            if (swatch->isChecked())
                checked.append(swatch->accessibleName() + QLatin1Char('|') +
                               swatch->accessibleDescription());
        return checked;
    };
    QCOMPARE(current(), QStringList{"Green|Current accent"});

    // Down through the entries reaches the row, whose focus is on the current swatch.
    for (int i = 0; i < 8 && !focused().startsWith(QLatin1String("swatch")); ++i)
        press(Qt::Key_Down);
    QCOMPARE(focused(), QStringLiteral("swatchGreen"));
    // While a swatch has focus, the menu's active action is the Theme row.
    QCOMPARE(menu->activeAction()->objectName(), QStringLiteral("themeAction"));

    // Right and Tab both move one swatch along: Green, then Orange, then Red.
    press(Qt::Key_Right);
    QCOMPARE(focused(), QStringLiteral("swatchOrange"));
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QStringLiteral("swatchRed"));
    // Two Lefts from Red go back to Green; two more go to Blue and then round the end to Slate.
    press(Qt::Key_Left);
    press(Qt::Key_Left);
    QCOMPARE(focused(), QStringLiteral("swatchGreen"));
    press(Qt::Key_Left);
    press(Qt::Key_Left);
    QCOMPARE(focused(), QStringLiteral("swatchSlate"));       // round the end
    QCOMPARE(current(), QStringList{"Green|Current accent"}); // moving picks nothing

    // Return picks the focused swatch and moves the "Current accent" mark to it.
    press(Qt::Key_Return);
    QCOMPARE(current(), QStringList{"Slate|Current accent"});
    QCOMPARE(notesSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#334155"));
    QCOMPARE(button->styleSheet(), buttonStyle("#334155"));
    QVERIFY(menu->isVisible()); // a pick leaves the menu open

    // Backtab from Slate moves back to Teal, and Space picks it like Return.
    press(Qt::Key_Backtab);
    QCOMPARE(focused(), QStringLiteral("swatchTeal"));
    press(Qt::Key_Space);
    QCOMPARE(current(), QStringList{"Teal|Current accent"});
    QCOMPARE(notesSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#0F8F8F"));

    // Tab past the last swatch leaves the row for the next entry.
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QStringLiteral("swatchSlate"));
    press(Qt::Key_Tab);
    QVERIFY(!focused().startsWith(QLatin1String("swatch")));
    QCOMPARE(menu->activeAction()->objectName(), QStringLiteral("signOutAction"));
    // Closes the popup before cleanup() destroys the window that owns it.
    menu->close();
}

QTEST_MAIN(TestProfileMenu)
#include "tst_profilemenu.moc"
