// The command line of larkpad-service: accounts, the demo account and argument checking.

#include "servicefixture.h"

#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kDemoEmail = QStringLiteral("demo@corvane.example");
const QSet<QString> kPalette = {QString(),
                                QStringLiteral("#FDE7E9"),
                                QStringLiteral("#FFF3D6"),
                                QStringLiteral("#FEF9C3"),
                                QStringLiteral("#E7F6E9"),
                                QStringLiteral("#E0F2FE"),
                                QStringLiteral("#EDE9FE"),
                                QStringLiteral("#F1F5F9")};

// The e-mail and password that make-demo printed.
QPair<QString, QString> demoCredentials(const QByteArray& out)
{
    const QString text = QString::fromUtf8(out);
    const auto field = [&](const char* name) {
        const QRegularExpression re(QStringLiteral("^%1: (\\S+)$").arg(QLatin1String(name)),
                                    QRegularExpression::MultilineOption);
        return re.match(text).captured(1);
    };
    return {field("email"), field("password")};
}

// Runs statements on db as another program would.
void runSql(const QString& db, const QStringList& statements)
{
    QVERIFY(openSqlConnection(db, QStringLiteral("by-hand")));
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("by-hand")));
        for (const QString& statement : statements)
            QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("by-hand"));
}

// The first value of the first row a query on db answers, as text.
QString sqlValue(const QString& db, const QString& query)
{
    QString value;
    if (openSqlConnection(db, QStringLiteral("read"))) {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("read")));
        if (q.exec(query) && q.next())
            value = q.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("read"));
    return value;
}

// The revisions taken out again: the schema of version 3 (without its usage triggers, which
// the upgrade makes anew).
const QStringList kSqliteToVersion3 = {
    QStringLiteral("DROP TRIGGER notes_usage_insert"),
    QStringLiteral("DROP TRIGGER notes_usage_update"),
    QStringLiteral("DROP TRIGGER notes_usage_delete"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN list_bytes"),
    QStringLiteral("DROP TABLE request_keys"),
    QStringLiteral("DROP TRIGGER notes_inserted"),
    QStringLiteral("DROP TRIGGER notes_updated"),
    QStringLiteral("DROP TRIGGER notes_deleted"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN rev"),
    QStringLiteral("ALTER TABLE users DROP COLUMN current_version"),
    QStringLiteral("ALTER TABLE users DROP COLUMN archived_version"),
    QStringLiteral("DROP TABLE list_tag_key"),
    QStringLiteral("DROP TRIGGER notes_changes_insert"),
    QStringLiteral("DROP TRIGGER notes_changes_update"),
    QStringLiteral("DROP TRIGGER notes_changes_delete"),
    QStringLiteral("DROP TABLE note_changes"),
    QStringLiteral("DROP TABLE change_sequence"),
    QStringLiteral("DROP TABLE schema_steps"),
    QStringLiteral("ALTER TABLE users DROP COLUMN changes_pruned_to"),
    QStringLiteral("PRAGMA user_version = 3"),
};
const QStringList kPostgresToVersion3 = {
    QStringLiteral("DROP TRIGGER notes_usage ON notes"),
    QStringLiteral("DROP FUNCTION notes_usage()"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN list_bytes"),
    QStringLiteral("DROP TABLE request_keys"),
    QStringLiteral("DROP TRIGGER notes_list_versions ON notes"),
    QStringLiteral("DROP FUNCTION notes_list_versions()"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN rev"),
    QStringLiteral("ALTER TABLE users DROP COLUMN current_version"),
    QStringLiteral("ALTER TABLE users DROP COLUMN archived_version"),
    QStringLiteral("DROP TABLE list_tag_key"),
    QStringLiteral("DROP TRIGGER notes_changes ON notes"),
    QStringLiteral("DROP FUNCTION notes_changes()"),
    QStringLiteral("DROP SEQUENCE note_change_position"),
    QStringLiteral("DROP TABLE note_changes, change_sequence, schema_steps"),
    QStringLiteral("ALTER TABLE users DROP COLUMN changes_pruned_to"),
    QStringLiteral("UPDATE schema_version SET version = 3"),
};

// What the change sequence (step 7) adds, and the record of steps one by one.
const QStringList kSqliteWithoutChanges = {
    QStringLiteral("DROP TRIGGER notes_changes_insert"),
    QStringLiteral("DROP TRIGGER notes_changes_update"),
    QStringLiteral("DROP TRIGGER notes_changes_delete"),
    QStringLiteral("DROP TABLE note_changes"),
    QStringLiteral("DROP TABLE change_sequence"),
    QStringLiteral("DROP TABLE schema_steps"),
    QStringLiteral("ALTER TABLE users DROP COLUMN changes_pruned_to"),
};
const QStringList kPostgresWithoutChanges = {
    QStringLiteral("DROP TRIGGER notes_changes ON notes"),
    QStringLiteral("DROP FUNCTION notes_changes()"),
    QStringLiteral("DROP SEQUENCE note_change_position"),
    QStringLiteral("DROP TABLE note_changes, change_sequence, schema_steps"),
    QStringLiteral("ALTER TABLE users DROP COLUMN changes_pruned_to"),
};

// What the list sizes and the create keys (step 6) add, with the usage triggers that count
// the sizes (the upgrade makes them anew).
const QStringList kSqliteWithoutListBytes = {
    QStringLiteral("DROP TRIGGER notes_usage_insert"),
    QStringLiteral("DROP TRIGGER notes_usage_update"),
    QStringLiteral("DROP TRIGGER notes_usage_delete"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN list_bytes"),
    QStringLiteral("DROP TABLE request_keys"),
};
const QStringList kPostgresWithoutListBytes = {
    QStringLiteral("DROP TRIGGER notes_usage ON notes"),
    QStringLiteral("DROP FUNCTION notes_usage()"),
    QStringLiteral("ALTER TABLE notes DROP COLUMN list_bytes"),
    QStringLiteral("DROP TABLE request_keys"),
};

// The schema of version 2, with an account (its password is set later) and two notes, the
// first pinned.
const QStringList kSqliteVersion2 = {
    QStringLiteral("CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL, email_key "
                   "TEXT NOT NULL UNIQUE, name TEXT NOT NULL, plan_label TEXT NOT NULL, tesselo "
                   "INTEGER NOT NULL, password_hash TEXT NOT NULL, created_at INTEGER NOT NULL)"),
    QStringLiteral("CREATE TABLE tokens (digest BLOB PRIMARY KEY, user_id INTEGER NOT NULL "
                   "REFERENCES users(id) ON DELETE CASCADE, created_at INTEGER NOT NULL, "
                   "last_used INTEGER NOT NULL DEFAULT 0)"),
    QStringLiteral("CREATE TABLE sign_in_failures (email_key TEXT PRIMARY KEY, failures INTEGER "
                   "NOT NULL, locked_until INTEGER NOT NULL, updated_at INTEGER NOT NULL "
                   "DEFAULT 0)"),
    QStringLiteral("CREATE TABLE notes (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
                   "REFERENCES users(id) ON DELETE CASCADE, title TEXT NOT NULL, body TEXT NOT "
                   "NULL, checklist TEXT NOT NULL, labels TEXT NOT NULL, color TEXT NOT NULL, "
                   "pinned INTEGER NOT NULL, archived INTEGER NOT NULL, created_at INTEGER NOT "
                   "NULL, updated_at INTEGER NOT NULL, revision INTEGER NOT NULL)"),
    QStringLiteral("CREATE INDEX notes_by_owner ON notes(user_id, archived, pinned, revision)"),
    QStringLiteral("CREATE INDEX notes_by_revision ON notes(revision)"),
    QStringLiteral("CREATE INDEX tokens_by_user ON tokens(user_id, last_used)"),
    QStringLiteral("CREATE INDEX sign_in_failures_by_time ON sign_in_failures(updated_at)"),
    QStringLiteral("INSERT INTO users VALUES (1, 'early@example.test', 'early@example.test', "
                   "'Early', 'Free', 0, 'not yet', 0)"),
    QStringLiteral("INSERT INTO notes VALUES ('early-1', 1, 'first', '', '[]', '[]', '', 1, 0, 1, "
                   "1, 1), ('early-2', 1, 'second', '', '[]', '[]', '', 0, 0, 2, 2, 2)"),
    QStringLiteral("PRAGMA user_version = 2"),
};
const QStringList kPostgresVersion2 = {
    QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
    QStringLiteral("CREATE TABLE users (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                   "email TEXT NOT NULL, email_key TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                   "plan_label TEXT NOT NULL, tesselo INTEGER NOT NULL, password_hash TEXT NOT "
                   "NULL, created_at BIGINT NOT NULL)"),
    QStringLiteral("CREATE TABLE tokens (digest BYTEA PRIMARY KEY, user_id BIGINT NOT NULL "
                   "REFERENCES users(id) ON DELETE CASCADE, created_at BIGINT NOT NULL, "
                   "last_used BIGINT NOT NULL DEFAULT 0)"),
    QStringLiteral("CREATE TABLE sign_in_failures (email_key TEXT PRIMARY KEY, failures INTEGER "
                   "NOT NULL, locked_until BIGINT NOT NULL, updated_at BIGINT NOT NULL DEFAULT 0)"),
    QStringLiteral("CREATE TABLE notes (id TEXT PRIMARY KEY, user_id BIGINT NOT NULL "
                   "REFERENCES users(id) ON DELETE CASCADE, title BYTEA NOT NULL, body BYTEA NOT "
                   "NULL, checklist TEXT NOT NULL, labels TEXT NOT NULL, color BYTEA NOT NULL, "
                   "pinned INTEGER NOT NULL, archived INTEGER NOT NULL, created_at BIGINT NOT "
                   "NULL, updated_at BIGINT NOT NULL, revision BIGINT NOT NULL)"),
    QStringLiteral("CREATE INDEX notes_by_owner ON notes(user_id, archived, pinned, revision)"),
    QStringLiteral("CREATE INDEX notes_by_revision ON notes(revision)"),
    QStringLiteral("CREATE SEQUENCE notes_revision"),
    QStringLiteral("CREATE INDEX tokens_by_user ON tokens(user_id, last_used)"),
    QStringLiteral("CREATE INDEX sign_in_failures_by_time ON sign_in_failures(updated_at)"),
    QStringLiteral("INSERT INTO users (email, email_key, name, plan_label, tesselo, "
                   "password_hash, created_at) VALUES ('early@example.test', "
                   "'early@example.test', 'Early', 'Free', 0, 'not yet', 0)"),
    QStringLiteral("INSERT INTO notes VALUES ('early-1', 1, 'first', '', '[]', '[]', '', 1, 0, 1, "
                   "1, nextval('notes_revision')), ('early-2', 1, 'second', '', '[]', '[]', '', "
                   "0, 0, 2, 2, nextval('notes_revision'))"),
    QStringLiteral("INSERT INTO schema_version VALUES (2)"),
};

} // namespace

class TestServiceCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void addUserReadsPasswordFromStdin_data();
    void addUserReadsPasswordFromStdin();
    void addUserRefuses_data();
    void addUserRefuses();
    void demoAccount();
    void demoAccountWithChosenPassword();
    void revokeSignsOutEverywhere();
    void databaseOfAnEarlierVersion_data();
    void databaseOfAnEarlierVersion();
    void upgradeStepsMadeApart_data();
    void upgradeStepsMadeApart();
    void versionAndHelp();
    void badArguments_data();
    void badArguments();

private:
    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<HttpClient> m_http;
};

void TestServiceCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString noServer;
    m_db = newDatabase(m_dir.path(), QStringLiteral("accounts.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QVERIFY(!m_db.isEmpty());
    QVERIFY(addUser(m_db, QStringLiteral("taken@example.test"), QStringLiteral("first-password")));
    m_service = std::make_unique<ServiceProcess>(m_db);
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());
}

void TestServiceCli::addUserReadsPasswordFromStdin_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("line") << QByteArray("correct horse\n");
    QTest::newRow("no line break") << QByteArray("correct horse");
    QTest::newRow("CRLF") << QByteArray("correct horse\r\n");
}

void TestServiceCli::addUserReadsPasswordFromStdin()
{
    QFETCH(QByteArray, input);
    const QString email =
        QStringLiteral("%1@example.test")
            .arg(QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(' ')));
    const CommandResult r = runServiceCommand({QStringLiteral("add-user"), QStringLiteral("--db"),
                                               m_db, QStringLiteral("--email"), email,
                                               QStringLiteral("--name"), QStringLiteral("Pat Doe")},
                                              input);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!r.out.contains("correct horse") && !r.err.contains("correct horse"));
    QVERIFY(!m_http->signIn(email, QStringLiteral("correct horse")).isEmpty());
    if (input != "correct horse") // the line break is not part of the password
        QVERIFY(m_http->signIn(email, QString::fromLatin1(input)).isEmpty());
}

void TestServiceCli::addUserRefuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");

    const auto args = [this](const QString& email, const QStringList& extra = {}) {
        return QStringList{QStringLiteral("add-user"),
                           QStringLiteral("--db"),
                           m_db,
                           QStringLiteral("--email"),
                           email,
                           QStringLiteral("--name"),
                           QStringLiteral("N")} +
               extra;
    };
    QTest::newRow("password on the command line")
        << args(QStringLiteral("cmdline@example.test"),
                {QStringLiteral("--password"), QStringLiteral("given-password")})
        << QByteArray("given-password\n") << 2;
    QTest::newRow("empty password")
        << args(QStringLiteral("empty@example.test")) << QByteArray() << 1;
    QTest::newRow("short password")
        << args(QStringLiteral("short@example.test")) << QByteArray("short\n") << 1;
    QTest::newRow("two lines") << args(QStringLiteral("twolines@example.test"))
                               << QByteArray("given-password\nsecond\n") << 1;
    QTest::newRow("e-mail taken in other case")
        << args(QStringLiteral("TAKEN@Example.TEST")) << QByteArray("given-password\n") << 1;
    QTest::newRow("not an e-mail")
        << args(QStringLiteral("nobody")) << QByteArray("given-password\n") << 2;
    QTest::newRow("no name") << QStringList{QStringLiteral("add-user"), QStringLiteral("--db"),
                                            m_db, QStringLiteral("--email"),
                                            QStringLiteral("noname@example.test")}
                             << QByteArray("given-password\n") << 2;
    QTest::newRow("no database") << QStringList{QStringLiteral("add-user"),
                                                QStringLiteral("--email"),
                                                QStringLiteral("nodb@example.test"),
                                                QStringLiteral("--name"), QStringLiteral("N")}
                                 << QByteArray("given-password\n") << 2;
}

void TestServiceCli::addUserRefuses()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);

    const CommandResult r = runServiceCommand(args, input);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY(!r.err.isEmpty());
    const QString email = args.value(args.indexOf(QStringLiteral("--email")) + 1);
    QVERIFY(m_http->signIn(email, QStringLiteral("given-password")).isEmpty());
    // The account that held the e-mail keeps its password.
    QVERIFY(!m_http->signIn(QStringLiteral("taken@example.test"), QStringLiteral("first-password"))
                 .isEmpty());
}

void TestServiceCli::demoAccount()
{
    const QString db = newDatabase(m_dir.path(), QStringLiteral("demo.db"));
    QVERIFY(!db.isEmpty());
    const CommandResult first =
        runServiceCommand({QStringLiteral("make-demo"), QStringLiteral("--db"), db});
    QCOMPARE(first.exitCode, 0);
    const auto [email, password] = demoCredentials(first.out);
    QCOMPARE(email, kDemoEmail);
    QVERIFY(password.size() >= 12);

    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token = http.signIn(email, password);
    QVERIFY(!token.isEmpty());
    const HttpReply me = http.request("GET", QStringLiteral("/api/me"), {}, token);
    QCOMPARE(
        me.json.value(QStringLiteral("user")).toObject().value(QStringLiteral("name")).toString(),
        QStringLiteral("Dana Demo"));
    QCOMPARE(me.json.value(QStringLiteral("plan_label")).toString(), QStringLiteral("Business"));
    QVERIFY(me.json.value(QStringLiteral("tesselo"))
                .toObject()
                .value(QStringLiteral("included"))
                .toBool());

    const QJsonArray notes = http.allNotes(token);
    QCOMPARE(notes.size(), 12);
    int pinned = 0, archived = 0, checklists = 0, labelled = 0, longBodies = 0;
    QSet<QString> colors;
    QSet<QString> ids;
    for (const QJsonValue& v : notes) {
        const QJsonObject n = v.toObject();
        ids.insert(n.value(QStringLiteral("id")).toString());
        pinned += n.value(QStringLiteral("pinned")).toBool();
        archived += n.value(QStringLiteral("archived")).toBool();
        checklists += !n.value(QStringLiteral("checklist")).toArray().isEmpty();
        labelled += !n.value(QStringLiteral("labels")).toArray().isEmpty();
        longBodies += n.value(QStringLiteral("body")).toString().size() >= 1000;
        const QString color = n.value(QStringLiteral("color")).toString();
        QVERIFY2(kPalette.contains(color), qPrintable(color));
        colors.insert(color);
    }
    QCOMPARE(ids.size(), 12);
    QVERIFY(pinned >= 1 && archived >= 1 && checklists >= 2 && labelled >= 4 && longBodies >= 1);
    QVERIFY(colors.size() >= 5);

    // Again on the same database: a new password, the same notes, and whoever signed in with
    // the old password is signed out.
    const CommandResult second =
        runServiceCommand({QStringLiteral("make-demo"), QStringLiteral("--db"), db});
    QCOMPARE(second.exitCode, 0);
    const QString newPassword = demoCredentials(second.out).second;
    QVERIFY(!newPassword.isEmpty() && newPassword != password);
    QCOMPARE(http.request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    QVERIFY(http.signIn(email, password).isEmpty());
    const QString newToken = http.signIn(email, newPassword);
    QVERIFY(!newToken.isEmpty());
    QCOMPARE(http.allNotes(newToken), notes);
}

void TestServiceCli::demoAccountWithChosenPassword()
{
    const QString db = newDatabase(m_dir.path(), QStringLiteral("demo-chosen.db"));
    QVERIFY(!db.isEmpty());
    const CommandResult r = runServiceCommand({QStringLiteral("make-demo"), QStringLiteral("--db"),
                                               db, QStringLiteral("--password-stdin")},
                                              "chosen demo password\n");
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("password: chosen demo password\n"));

    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    QVERIFY(!http.signIn(kDemoEmail, QStringLiteral("chosen demo password")).isEmpty());
}

void TestServiceCli::revokeSignsOutEverywhere()
{
    const QString email = QStringLiteral("revoked@example.test");
    QVERIFY(addUser(m_db, email, QStringLiteral("revoked-password")));
    const QString first = m_http->signIn(email, QStringLiteral("revoked-password"));
    const QString second = m_http->signIn(email, QStringLiteral("revoked-password"));
    const QString other =
        m_http->signIn(QStringLiteral("taken@example.test"), QStringLiteral("first-password"));
    QVERIFY(!first.isEmpty() && !second.isEmpty() && !other.isEmpty());

    const CommandResult r = runServiceCommand({QStringLiteral("revoke"), QStringLiteral("--db"),
                                               m_db, QStringLiteral("--email"), email.toUpper()});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("revoked 2 tokens"), r.out.constData());
    for (const QString& token : {first, second})
        QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status, 401);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, other).status, 200);
    // Signing in again works: the password is unchanged.
    QVERIFY(!m_http->signIn(email, QStringLiteral("revoked-password")).isEmpty());

    const CommandResult unknown =
        runServiceCommand({QStringLiteral("revoke"), QStringLiteral("--db"), m_db,
                           QStringLiteral("--email"), QStringLiteral("nobody@example.test")});
    QCOMPARE(unknown.exitCode, 1);
    QVERIFY(!unknown.err.isEmpty());
}

void TestServiceCli::databaseOfAnEarlierVersion_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("version 3: before revisions") << 3;
    QTest::newRow("version 2: before account usage") << 2;
}

void TestServiceCli::databaseOfAnEarlierVersion()
{
    QFETCH(int, version);
    const QString db = newDatabase(m_dir.path(), QStringLiteral("version-%1.db").arg(version));
    QVERIFY(!db.isEmpty());
    const QString email = QStringLiteral("early@example.test");
    const QString password = QStringLiteral("early-password");
    QStringList ids;
    if (version == 3) {
        // A database as the version before revisions left it: no "rev" column, no list
        // versions.
        QVERIFY(addUser(db, email, password));
        ServiceProcess service(db);
        QVERIFY(service.start());
        HttpClient http(service.port());
        const QString token = http.signIn(email, password);
        for (const char* title : {"first", "second"})
            ids.append(http.request("POST", QStringLiteral("/api/notes"),
                                    jsonBody({{QStringLiteral("title"), QLatin1String(title)}}),
                                    token)
                           .json.value(QStringLiteral("id"))
                           .toString());
        http.request("PUT", QStringLiteral("/api/notes/") + ids.at(0),
                     jsonBody({{QStringLiteral("pinned"), true}}), token);
        service.stop();
        runSql(db, testsRunOnPostgres() ? kPostgresToVersion3 : kSqliteToVersion3);
    } else {
        // A database made by the version before account usage, written as it wrote it; the
        // account's password is set below, once the account can be added to.
        ids = QStringList{QStringLiteral("early-1"), QStringLiteral("early-2")};
        runSql(db, testsRunOnPostgres() ? kPostgresVersion2 : kSqliteVersion2);
    }

    // Commands that open it at the same moment (started together by a shell, since one
    // process start after another leaves too wide a gap): one upgrades it, the others find it
    // done.
    QProcess commands;
    commands.start(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("pids=; for i in 1 2 3 4 5 6; do \"$0\" revoke --db \"$1\" "
                                   "--email \"$2\" & pids=\"$pids $!\"; done; s=0; "
                                   "for p in $pids; do wait $p || s=1; done; exit $s"),
                    QStringLiteral(LARKPAD_SERVICE_BIN), db, email});
    QVERIFY(commands.waitForFinished(30000));
    QVERIFY2(commands.exitCode() == 0, commands.readAllStandardError().constData());
    if (version == 2) {
        QVERIFY(addUser(db, QStringLiteral("later@example.test"), password));
        runSql(db, {QStringLiteral("UPDATE users SET password_hash = (SELECT password_hash FROM "
                                   "users WHERE email_key = 'later@example.test') WHERE "
                                   "email_key = 'early@example.test'")});
    }

    // Every note starts at revision 1 and counts on from there; the lists get tags; the
    // account's usage counts the notes it had.
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token = http.signIn(email, password);
    const QJsonArray notes = http.notes(token, false);
    QCOMPARE(notes.size(), 2);
    for (const QJsonValue& note : notes)
        QCOMPARE(note.toObject().value(QStringLiteral("rev")), QJsonValue(1));
    QCOMPARE(notes.at(0).toObject().value(QStringLiteral("id")).toString(), ids.at(0));
    QCOMPARE(sqlValue(db, QStringLiteral("SELECT notes FROM account_usage WHERE user_id = "
                                         "(SELECT id FROM users WHERE email_key = '%1')")
                              .arg(email)),
             QVariant(2).toString());
    const QString path = QStringLiteral("/api/notes/") + ids.at(1);
    const HttpReply list =
        http.request("GET", QStringLiteral("/api/notes?archived=false"), {}, token);
    QVERIFY(!list.header("ETag").isEmpty());
    QCOMPARE(http.request("PUT", path, jsonBody({{QStringLiteral("title"), QStringLiteral("x")}}),
                          token, {{"If-Match", "\"2\""}})
                 .status,
             412);
    const HttpReply updated =
        http.request("PUT", path, jsonBody({{QStringLiteral("title"), QStringLiteral("x")}}), token,
                     {{"If-Match", "\"1\""}});
    QCOMPARE(updated.status, 200);
    QCOMPARE(updated.json.value(QStringLiteral("rev")), QJsonValue(2));
    QCOMPARE(http.request("GET", QStringLiteral("/api/notes?archived=false"), {}, token,
                          {{"If-None-Match", list.header("ETag")}})
                 .status,
             200);
}

void TestServiceCli::versionAndHelp()
{
    // Both print to standard output and succeed, with no database and no display.
    const CommandResult version = runServiceCommand({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^larkpad-service \\d+\\.\\d+\\.\\d+\n$"))
                 .match(QString::fromUtf8(version.out))
                 .hasMatch(),
             version.out.constData());
    const CommandResult help = runServiceCommand({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("larkpad-service --version"));
}

void TestServiceCli::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");

    const QString db = m_dir.filePath(QStringLiteral("args.db"));
    const auto serve = [&](const QStringList& extra) {
        return QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db} + extra;
    };
    QTest::newRow("no command") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList{QStringLiteral("start")} << 2;
    QTest::newRow("serve without database")
        << QStringList{QStringLiteral("serve"), QStringLiteral("--listen"),
                       QStringLiteral("127.0.0.1:0")}
        << 2;
    QTest::newRow("listen without port")
        << serve({QStringLiteral("--listen"), QStringLiteral("127.0.0.1")}) << 2;
    QTest::newRow("port out of range")
        << serve({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:70000")}) << 2;
    QTest::newRow("unknown option") << serve({QStringLiteral("--verbose")}) << 2;
    QTest::newRow("stray argument") << serve({QStringLiteral("extra")}) << 2;
    QTest::newRow("version with a slash")
        << serve({QStringLiteral("--latest-version"), QStringLiteral("1/2")}) << 2;
    QTest::newRow("version with a final line feed")
        << serve({QStringLiteral("--latest-version"), QStringLiteral("0.2.0\n")}) << 2;
    QTest::newRow("download path with a final line feed")
        << serve({QStringLiteral("--download-path"), QStringLiteral("/downloads/app.bin\n")}) << 2;
    QTest::newRow("revoke without e-mail")
        << QStringList{QStringLiteral("revoke"), QStringLiteral("--db"), db} << 2;
    QTest::newRow("download path outside /downloads/")
        << serve({QStringLiteral("--download-path"), QStringLiteral("/etc/passwd")}) << 2;
    QTest::newRow("downloads not a directory")
        << serve({QStringLiteral("--downloads"), m_dir.filePath(QStringLiteral("none"))}) << 1;
    // A PostgreSQL URL names a user, a server and a database, and nothing else: no password
    // (that comes from PGPASSFILE, ~/.pgpass or PGPASSWORD), no options, no quoting.
    const auto url = [](const char* text) {
        return QStringList{QStringLiteral("revoke"), QStringLiteral("--db"),
                           QString::fromLatin1(text), QStringLiteral("--email"),
                           QStringLiteral("a@example.test")};
    };
    QTest::newRow("URL with a password")
        << url("postgresql://larkpad:s3cret-pw@127.0.0.1:1/n") << 2;
    QTest::newRow("URL with a password holding @ and /")
        << url("postgresql://larkpad:s3cret-pw/@x@127.0.0.1:1/n") << 2;
    QTest::newRow("URL with a quote in the database")
        << url("postgresql://larkpad@127.0.0.1:1/notes'; DROP DATABASE postgres; --") << 2;
    QTest::newRow("URL with a semicolon in the database")
        << url("postgresql://larkpad@127.0.0.1:1/a;b") << 2;
    QTest::newRow("URL with options")
        << url("postgresql://larkpad@127.0.0.1:1/n?sslmode=disable") << 2;
    QTest::newRow("URL with an odd user") << url("postgresql://lark pad@127.0.0.1:1/n") << 2;
    QTest::newRow("URL without a port") << url("postgresql://larkpad@127.0.0.1/n") << 2;
    QTest::newRow("URL of another scheme") << url("mysql://larkpad@127.0.0.1:1/n") << 2;
    QTest::newRow("URL of a server that is not there")
        << url("postgresql://larkpad@127.0.0.1:1/notes") << 1;
    QTest::newRow("database in a missing directory")
        << QStringList{QStringLiteral("serve"), QStringLiteral("--db"),
                       m_dir.filePath(QStringLiteral("none/notes.db")), QStringLiteral("--listen"),
                       QStringLiteral("127.0.0.1:0")}
        << 1;
}

void TestServiceCli::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);

    const CommandResult r = runServiceCommand(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY(!r.err.isEmpty());
    QVERIFY(!r.out.contains("listening on"));
    QVERIFY2(!r.err.contains("s3cret-pw") && !r.out.contains("s3cret-pw"),
             "a password reached the output");
}

void TestServiceCli::upgradeStepsMadeApart_data()
{
    QTest::addColumn<bool>("withoutFive");
    // Upgraded by a build that had the change sequence (7) but not the lists' tag key (5).
    QTest::newRow("at 7 without step 5") << true;
    // Upgraded by a build that had the tag key (5) only, before steps were recorded one by one:
    // the list sizes (6) and the change sequence (7) are still to come.
    QTest::newRow("at 5, numbered plainly") << false;
}

// Upgrade steps written apart are each run once, whichever a database met first.
void TestServiceCli::upgradeStepsMadeApart()
{
    QFETCH(bool, withoutFive);
    const QString db = newDatabase(m_dir.path(), QStringLiteral("apart-%1.db").arg(withoutFive));
    QVERIFY(!db.isEmpty());
    QVERIFY(addUser(db, QStringLiteral("apart@example.test"), QStringLiteral("apart-password")));
    const bool pg = testsRunOnPostgres();
    if (withoutFive) {
        runSql(db, {QStringLiteral("DROP TABLE list_tag_key"),
                    QStringLiteral("DELETE FROM schema_steps WHERE step = 5")});
    } else {
        runSql(db, pg ? kPostgresWithoutChanges : kSqliteWithoutChanges);
        runSql(db, pg ? kPostgresWithoutListBytes : kSqliteWithoutListBytes);
        runSql(db, {pg ? QStringLiteral("UPDATE schema_version SET version = 5")
                       : QStringLiteral("PRAGMA user_version = 5")});
    }
    QVERIFY(addUser(db, QStringLiteral("later@example.test"), QStringLiteral("later-password")));
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token =
        http.signIn(QStringLiteral("later@example.test"), QStringLiteral("later-password"));
    const HttpReply list = http.request("GET", QStringLiteral("/api/notes"), {}, token);
    QCOMPARE(list.status, 200);
    QVERIFY(!list.header("ETag").isEmpty());
    QVERIFY(!list.header("Larkpad-Cursor").isEmpty());
    // Opened once more: nothing is run twice.
    QVERIFY(addUser(db, QStringLiteral("third@example.test"), QStringLiteral("third-password")));
}

QTEST_GUILESS_MAIN(TestServiceCli)
#include "tst_service_cli.moc"
