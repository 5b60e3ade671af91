// The notes service through HTTP, against the real process on a temporary database.

#include "servicefixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <tuple>

namespace {

// The detail every refused sign-in must carry, checked in signIn for both a wrong password and an
// unknown e-mail, so the two answers cannot be told apart.
const QString kWrongCredentials = QStringLiteral("Wrong e-mail or password.");
// How many wrong passwords lockout sends before it expects 429; successfulSignInResetsFailures
// stays one below it in each round so that only a reset between rounds keeps the account open.
const int kMaxFailedSignIns = 10;
// The keys compareNoteKeys checks; "rev" is left out, so a comparison through them passes whatever
// revision the note has reached.
const QStringList kNoteKeys = {QStringLiteral("id"),     QStringLiteral("title"),
                               QStringLiteral("body"),   QStringLiteral("checklist"),
                               QStringLiteral("labels"), QStringLiteral("color"),
                               QStringLiteral("pinned"), QStringLiteral("archived")};
// Appears in note texts only, so the log can be searched for it.
const QString kContentMarker = QStringLiteral("content-marker-5Qx");
// Written to secret.txt outside the downloads directory and to the hidden file inside it; a
// refused download must never carry these bytes in its body.
const QByteArray kSecretFileText = "top secret, outside the downloads directory";

QString emailOf(const QString& name)
{
    return name + QStringLiteral("@example.test");
}

// The password follows from the name as well, e.g. "alice" gives "pw-alice-Lk7!"; it has mixed
// case so the test that upper-cases it gets a different password.
QString passwordOf(const QString& name)
{
    return QStringLiteral("pw-%1-Lk7!").arg(name);
}

// A note with every key set; its title carries kContentMarker, which storedBytes must find in the
// database and the log must never show. It is neither pinned nor archived, so it lands in the
// current list.
QJsonObject fullNote()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Trip %1").arg(kContentMarker)},
        {QStringLiteral("body"), QStringLiteral("Pack light")},
        {QStringLiteral("checklist"),
         QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("Passport")},
                                {QStringLiteral("done"), true}}}},
        {QStringLiteral("labels"), QJsonArray{QStringLiteral("travel")}},
        {QStringLiteral("color"), QStringLiteral("#E0F2FE")},
        {QStringLiteral("pinned"), false},
        {QStringLiteral("archived"), false},
    };
}

// The notes' ids in list order; comparing these lists checks both membership and sort order. A
// note without an id adds an empty string rather than being dropped.
QStringList idsOf(const QJsonArray& notes)
{
    QStringList ids;
    for (const QJsonValue& v : notes)
        ids.append(v.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

// Compares only kNoteKeys, so extra keys such as "rev" are ignored; a key missing from both sides
// is undefined on both and counts as equal. A failed QVERIFY2 returns from this helper only: the
// failure is recorded, but the calling test runs on.
void compareNoteKeys(const QJsonObject& actual, const QJsonObject& expected)
{
    for (const QString& key : kNoteKeys)
        QVERIFY2(actual.value(key) == expected.value(key), qPrintable(key));
}

} // namespace

// QtTest runs the private slots in the order they are declared, and that order matters here: the
// later tests depend on accounts and notes made earlier, persistsAcrossRestart replaces m_http
// after restarting the service, and secretsStayOutOfLogAndDatabase reads the log every earlier
// test added to.
class TestServiceApi : public QObject {
    Q_OBJECT

private slots:
    // Runs once before every other slot: it builds the database, the downloads directory and the
    // service, then makes alice and bob.
    void initTestCase();

    void signIn_data();
    void signIn();
    void lockout_data();
    void lockout();
    void successfulSignInResetsFailures();
    void profile_data();
    void profile();

    void noteLifecycle();
    void partialUpdate_data();
    void partialUpdate();
    void listKindsAndOrder();
    void textStoredVerbatim_data();
    void textStoredVerbatim();
    void largestBodyIsAccepted();
    void revisionsCountChanges();
    void ifMatch_data();
    void ifMatch();
    void listTags_data();
    void listTags();
    void listTagOfAnEarlierDatabase();
    void idempotencyKey_data();
    void idempotencyKey();
    void badIdempotencyKey_data();
    void badIdempotencyKey();
    void usersAreIsolated();
    void signOutRevokesOnlyItsToken();
    void authorizationRequired_data();
    void authorizationRequired();
    void badInput_data();
    void badInput();

    // Sends its request through raw, because the request announces far more body than it actually
    // sends.
    void oversizedUploadIsCutShort();

    void updateCheckAndDownloadLink();
    void versionAndDownloadPathAreSettings();
    void downloads_data();
    void downloads();

    // Stops and restarts the shared service, which changes its port, so m_http is rebuilt there.
    void persistsAcrossRestart_data();
    void persistsAcrossRestart();
    // Declared last so that the log it checks holds the requests of every test before it.
    void secretsStayOutOfLogAndDatabase();

private:
    // A new account on the running service; returns its token.
    QString newUser(const QString& name, const QStringList& extraArgs = {});
    // Posts note as token's owner and returns the new id, or an empty string (with a warning) when
    // the answer is not 201.
    QString createNote(const QString& token, const QJsonObject& note);
    // A note of alice's that the error tests aim at.
    QString aliceNote();
    // What the database holds, as bytes to search: its files, or every row of the server's.
    QByteArray storedBytes();

    // Holds the SQLite file, the downloads directory and secret.txt; it is removed together with
    // the test object.
    QTemporaryDir m_dir;
    QString m_db;
    // Passed to the service as --downloads; initTestCase fills it with the files the downloads
    // rows aim at.
    QString m_downloads;
    std::unique_ptr<ServiceProcess> m_service;
    // Bound to one port; rebuilt whenever m_service is restarted.
    std::unique_ptr<HttpClient> m_http;
    // Alice's and bob's tokens from initTestCase, used by many tests and never signed out.
    QString m_alice;
    QString m_bob;
    // Filled on the first aliceNote call and reused after that, so the error tests share one note.
    QString m_aliceNote;
    QStringList m_secrets; // passwords and tokens, which must never reach the log
};

void TestServiceApi::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // newDatabase puts a skip reason here when the PostgreSQL cluster is absent; this is checked
    // before the emptiness check below, so a missing server skips the test case instead of failing
    // it.
    QString noServer;
    m_db = newDatabase(m_dir.path(), QStringLiteral("notes.db"), &noServer);
    if (!noServer.isEmpty())
        QSKIP(qPrintable(noServer));
    QVERIFY(!m_db.isEmpty());
    m_downloads = m_dir.filePath(QStringLiteral("downloads"));
    QDir dir(m_dir.path());
    // mkpath makes both downloads and downloads/sub; the subdirectory is what the "a subdirectory"
    // download row aims at.
    QVERIFY(dir.mkpath(QStringLiteral("downloads/sub")));
    // secret.txt sits beside the downloads directory, not in it, so it is reachable only by
    // climbing out with "..", encoded forms of it, or the link below.
    QFile secret(m_dir.filePath(QStringLiteral("secret.txt")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write(kSecretFileText);
    secret.close();
    // escape.txt is a symbolic link inside downloads that points at secret.txt outside it.
    QVERIFY(QFile::link(secret.fileName(), m_downloads + QStringLiteral("/escape.txt")));
    // A dot file holding the secret text; a request for /downloads/.hidden must get 404.
    QFile hidden(m_downloads + QStringLiteral("/.hidden"));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.write(kSecretFileText);
    hidden.close();
    // app-1.0.bin holds 14 bytes with a NUL in the middle; the length is passed explicitly so that
    // QByteArray keeps the NUL and everything after it, and the download tests compare the whole
    // body byte for byte.
    QFile package(m_downloads + QStringLiteral("/app-1.0.bin"));
    QVERIFY(package.open(QIODevice::WriteOnly));
    package.write(QByteArray("binary\0package", 14));
    package.close();

    // The shared service runs on m_db and serves the downloads directory; start() waits until the
    // service has printed its port.
    m_service = std::make_unique<ServiceProcess>(
        m_db, QStringList{QStringLiteral("--downloads"), m_downloads});
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());
    // alice gets the Pro plan and tesselo, which the "with plan and tesselo" profile row expects;
    // bob keeps the defaults, Free and no tesselo.
    m_alice = newUser(QStringLiteral("alice"), {QStringLiteral("--plan"), QStringLiteral("Pro"),
                                                QStringLiteral("--tesselo")});
    m_bob = newUser(QStringLiteral("bob"));
    // Both tokens must exist, or most tests below would run unauthenticated.
    QVERIFY(!m_alice.isEmpty() && !m_bob.isEmpty());
}

// Adds the account with the add-user command and signs it in. It returns an empty string when
// add-user fails, and whatever signIn gave otherwise, possibly empty.
QString TestServiceApi::newUser(const QString& name, const QStringList& extraArgs)
{
    // The password is recorded before add-user runs, so the log and database checks cover it even
    // if the account cannot be added.
    m_secrets.append(passwordOf(name));
    if (!addUser(m_db, emailOf(name), passwordOf(name), extraArgs))
        return {};
    const QString token = m_http->signIn(emailOf(name), passwordOf(name));
    // The token goes into m_secrets even when it is empty; the final check skips empty entries.
    m_secrets.append(token);
    return token;
}

QString TestServiceApi::createNote(const QString& token, const QJsonObject& note)
{
    const HttpReply r =
        m_http->request("POST", QStringLiteral("/api/notes"), jsonBody(note), token);
    // On any status but 201 the warning shows the body; the id read below is then normally empty,
    // which the calling test's own check catches.
    if (r.status != 201)
        qWarning("create answered %d: %s", r.status, r.body.constData());
    return r.json.value(QStringLiteral("id")).toString();
}

// Creates alice's note on the first call only; badInput and the authorizationRequired rows all aim
// at this one note.
QString TestServiceApi::aliceNote()
{
    if (m_aliceNote.isEmpty())
        m_aliceNote = createNote(m_alice, fullNote());
    return m_aliceNote;
}

void TestServiceApi::signIn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");

    const QString email = emailOf(QStringLiteral("alice"));
    const QString password = passwordOf(QStringLiteral("alice"));
    QTest::newRow("right") << email << password << 200;
    // E-mail matching ignores case and surrounding spaces, while the password must match exactly,
    // as the next three rows show.
    QTest::newRow("e-mail in other case") << email.toUpper() << password << 200;
    QTest::newRow("e-mail with spaces around")
        << QStringLiteral(" %1 ").arg(email) << password << 200;
    QTest::newRow("wrong password") << email << QStringLiteral("not-the-password") << 401;
    QTest::newRow("password in other case") << email << password.toUpper() << 401;
    QTest::newRow("password with a trailing space") << email << password + QLatin1Char(' ') << 401;
    QTest::newRow("unknown e-mail") << emailOf(QStringLiteral("nobody")) << password << 401;
    // An empty e-mail is treated as a failed sign-in (401), not as malformed input.
    QTest::newRow("empty e-mail") << QString() << password << 401;
}

void TestServiceApi::signIn()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);

    // Sent without a token, as a sign-in would be.
    const HttpReply r = m_http->request(
        "POST", QStringLiteral("/api/auth/native-login"),
        jsonBody({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    QCOMPARE(r.status, status);
    const QString token = r.json.value(QStringLiteral("token")).toString();
    if (status == 200) {
        // A successful sign-in adds a new token, which the log and database checks must also
        // cover.
        m_secrets.append(token);
        // 256 bits as base64url: 43 characters.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(token).hasMatch());
        // Signing in again issues a new token instead of returning alice's existing one.
        QVERIFY(token != m_alice);
        // The new token is accepted straight away.
        QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
    } else {
        QVERIFY(token.isEmpty());
        // Unknown e-mail and wrong password read alike.
        QCOMPARE(r.detail(), kWrongCredentials);
    }
}

void TestServiceApi::lockout_data()
{
    QTest::addColumn<bool>("accountExists");
    QTest::newRow("known e-mail") << true;
    QTest::newRow("unknown e-mail") << false;
}

void TestServiceApi::lockout()
{
    QFETCH(bool, accountExists);
    // Each row uses its own name, so the two rows never share a failure count; "ghost" is never
    // registered.
    const QString name = accountExists ? QStringLiteral("locked") : QStringLiteral("ghost");
    if (accountExists)
        QVERIFY(!newUser(name).isEmpty());
    // Sends the sign-in without any token; the rows differ only in e-mail and password.
    const auto attempt = [&](const QString& email, const QString& password) {
        return m_http->request(
            "POST", QStringLiteral("/api/auth/native-login"),
            jsonBody({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    };

    // The count is per e-mail whatever its case.
    int failures = 0;
    // Up to kMaxFailedSignIns wrong guesses, each expected to be 401 until a 429 ends the loop
    // early. Odd attempts use the upper-cased e-mail: if failures were counted per exact spelling,
    // each spelling would reach only 5 and the right password below would still get in.
    for (; failures < kMaxFailedSignIns; ++failures) {
        // The spelling alternates: attempts 0, 2, 4 use the lower-case e-mail and attempts 1, 3, 5
        // the upper-case one.
        const QString email = failures % 2 ? emailOf(name).toUpper() : emailOf(name);
        const int status = attempt(email, QStringLiteral("guess-%1").arg(failures)).status;
        if (status == 429)
            break;
        QCOMPARE(status, 401);
    }
    // Once locked, even the right password is refused with 429 for a known account, and an unknown
    // e-mail gives the same answer.
    const HttpReply refused = attempt(emailOf(name), passwordOf(name));
    QCOMPARE(refused.status, 429);
    QVERIFY(!refused.detail().isEmpty());
    QVERIFY(!refused.json.contains(QStringLiteral("token")));
    // Retry-After must be a positive whole number; toInt gives 0 for a missing or non-numeric
    // header, which fails the check.
    QVERIFY(refused.header("Retry-After").toInt() > 0);

    // Other accounts are not affected.
    QVERIFY(!m_http->signIn(emailOf(QStringLiteral("bob")), passwordOf(QStringLiteral("bob")))
                 .isEmpty());
}

// Two rounds of kMaxFailedSignIns - 1 wrong passwords, 9 each, with a success after each round.
// That adds up to 18 failures, which passes only if the success in between resets the count.
void TestServiceApi::successfulSignInResetsFailures()
{
    const QString name = QStringLiteral("forgetful");
    QVERIFY(!newUser(name).isEmpty());
    for (int round = 0; round < 2; ++round) {
        // Each failed signIn returns an empty string instead of a token.
        for (int i = 0; i < kMaxFailedSignIns - 1; ++i)
            QCOMPARE(m_http->signIn(emailOf(name), QStringLiteral("wrong")), QString());
        // The right password after 9 failures must still get a token in both rounds.
        const QString token = m_http->signIn(emailOf(name), passwordOf(name));
        m_secrets.append(token);
        QVERIFY2(!token.isEmpty(), "refused although a success came between the failures");
    }
}

void TestServiceApi::profile_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("plan");
    QTest::addColumn<bool>("tesselo");
    QTest::newRow("with plan and tesselo")
        << QStringLiteral("alice") << QStringLiteral("Pro") << true;
    QTest::newRow("defaults") << QStringLiteral("bob") << QStringLiteral("Free") << false;
}

void TestServiceApi::profile()
{
    QFETCH(QString, user);
    QFETCH(QString, plan);
    QFETCH(bool, tesselo);

    // The token is picked by the row's user name, alice's or bob's.
    const HttpReply r = m_http->request("GET", QStringLiteral("/api/me"), {},
                                        user == QLatin1String("alice") ? m_alice : m_bob);
    QCOMPARE(r.status, 200);
    const QJsonObject account = r.json.value(QStringLiteral("user")).toObject();
    // add-user is given no name, yet the profile's name must equal the row's user, which is the
    // part of the e-mail before "@".
    QCOMPARE(account.value(QStringLiteral("name")).toString(), user);
    QCOMPARE(account.value(QStringLiteral("email")).toString(), emailOf(user));
    QCOMPARE(r.json.value(QStringLiteral("plan_label")).toString(), plan);
    // Compared as QVariants so that a missing "included" key, which becomes an invalid QVariant,
    // fails instead of passing as false.
    QCOMPARE(r.json.value(QStringLiteral("tesselo"))
                 .toObject()
                 .value(QStringLiteral("included"))
                 .toVariant(),
             QVariant(tesselo));
}

void TestServiceApi::noteLifecycle()
{
    // A fresh account, so its lists hold only this test's notes and their order can be checked
    // exactly.
    const QString token = newUser(QStringLiteral("writer"));
    // What the composer sends.
    const HttpReply created = m_http->request(
        "POST", QStringLiteral("/api/notes"),
        jsonBody({{QStringLiteral("title"), QStringLiteral("Shopping")},
                  {QStringLiteral("body"), QStringLiteral("milk %1").arg(kContentMarker)}}),
        token);
    QCOMPARE(created.status, 201);
    const QString id = created.json.value(QStringLiteral("id")).toString();
    // The id must parse as a UUID; QUuid::fromString gives a null UUID for anything else.
    QVERIFY(!QUuid::fromString(id).isNull());
    // Keys the composer leaves out get defaults: empty checklist and labels, an empty color
    // string, not pinned, not archived.
    compareNoteKeys(created.json,
                    {{QStringLiteral("id"), id},
                     {QStringLiteral("title"), QStringLiteral("Shopping")},
                     {QStringLiteral("body"), QStringLiteral("milk %1").arg(kContentMarker)},
                     {QStringLiteral("checklist"), QJsonArray()},
                     {QStringLiteral("labels"), QJsonArray()},
                     {QStringLiteral("color"), QString()},
                     {QStringLiteral("pinned"), false},
                     {QStringLiteral("archived"), false}});
    // An empty title is accepted.
    const QString other = createNote(token, {{QStringLiteral("title"), QString()},
                                             {QStringLiteral("body"), QStringLiteral("second")}});
    QVERIFY(!other.isEmpty() && other != id);
    // Newest first: the second note was created after id, so it is listed before it.
    QCOMPARE(idsOf(m_http->notes(token, false)), (QStringList{other, id}));

    // What the editor's Save sends: every key but "id" and "archived".
    QJsonObject edited = fullNote();
    // The Save request carries every key except "archived", and "id" is not in fullNote either.
    edited.remove(QStringLiteral("archived"));
    const HttpReply updated =
        m_http->request("PUT", QStringLiteral("/api/notes/") + id, jsonBody(edited), token);
    QCOMPARE(updated.status, 200);
    // The expected note is the edited one plus the unchanged id and archived flag.
    edited[QStringLiteral("id")] = id;
    edited[QStringLiteral("archived")] = false;
    // findNote reads the note back from the lists, so this checks what was stored, not just the
    // reply.
    compareNoteKeys(m_http->findNote(token, id), edited);

    const HttpReply deleted =
        m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, token);
    // Any 2xx is accepted here; the idempotency and If-Match tests pin DELETE down to 204.
    QVERIFY(deleted.status >= 200 && deleted.status < 300);
    // allNotes covers both lists, so the deleted note is gone from the archived list too.
    QCOMPARE(idsOf(m_http->allNotes(token)), QStringList{other});
    const HttpReply again =
        m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, token);
    // Deleting again finds nothing: 404 with a detail.
    QCOMPARE(again.status, 404);
    QVERIFY(!again.detail().isEmpty());
    // Updating a deleted note is also 404 and does not bring it back.
    QCOMPARE(
        m_http->request("PUT", QStringLiteral("/api/notes/") + id, jsonBody(edited), token).status,
        404);
}

// change is the PUT body; expectedChange is what the stored note must show afterwards.
void TestServiceApi::partialUpdate_data()
{
    QTest::addColumn<QJsonObject>("change");
    QTest::addColumn<QJsonObject>("expectedChange");

    // For ordinary rows the stored change is exactly what was sent.
    const auto row = [](const char* name, const QJsonObject& change) {
        QTest::newRow(name) << change << change;
    };
    row("title", {{QStringLiteral("title"), QStringLiteral("Renamed")}});
    row("body", {{QStringLiteral("body"), QStringLiteral("New text")}});
    row("checklist", {{QStringLiteral("checklist"),
                       QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("a")},
                                              {QStringLiteral("done"), false}},
                                  QJsonObject{{QStringLiteral("text"), QStringLiteral("b")},
                                              {QStringLiteral("done"), true}}}}});
    row("empty checklist", {{QStringLiteral("checklist"), QJsonArray()}});
    row("labels",
        {{QStringLiteral("labels"), QJsonArray{QStringLiteral("x"), QStringLiteral("y")}}});
    row("color", {{QStringLiteral("color"), QStringLiteral("#EDE9FE")}});
    row("no color", {{QStringLiteral("color"), QString()}});
    row("pin alone", {{QStringLiteral("pinned"), true}});
    row("archive", {{QStringLiteral("archived"), true}});
    row("two keys", {{QStringLiteral("title"), QString()}, {QStringLiteral("pinned"), true}});
    // Unknown keys beside a known one are dropped rather than refused, and a body "id" cannot
    // rename the note. With no known key at all, badInput expects 400 instead.
    QTest::newRow("unknown keys beside a known one")
        << QJsonObject{{QStringLiteral("title"), QStringLiteral("T")},
                       {QStringLiteral("colour"), QStringLiteral("#000000")},
                       {QStringLiteral("owner"), QStringLiteral("bob")},
                       {QStringLiteral("id"), QStringLiteral("another-id")}}
        << QJsonObject{{QStringLiteral("title"), QStringLiteral("T")}};
    // Checklist items keep only "text" and "done"; the extra "due" must not be stored.
    QTest::newRow("checklist item keys beyond text and done")
        << QJsonObject{{QStringLiteral("checklist"),
                        QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("a")},
                                               {QStringLiteral("done"), true},
                                               {QStringLiteral("due"), 5}}}}}
        << QJsonObject{{QStringLiteral("checklist"),
                        QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("a")},
                                               {QStringLiteral("done"), true}}}}};
}

void TestServiceApi::partialUpdate()
{
    QFETCH(QJsonObject, change);
    QFETCH(QJsonObject, expectedChange);

    // A fresh note per row, so the changes never pile up on one note.
    const QString id = createNote(m_alice, fullNote());
    QVERIFY(!id.isEmpty());
    // The expected note is the stored one overlaid with expectedChange, so every key the change
    // leaves out must stay as it was.
    QJsonObject expected = m_http->findNote(m_alice, id);
    for (auto it = expectedChange.begin(); it != expectedChange.end(); ++it)
        expected[it.key()] = it.value();

    const HttpReply r =
        m_http->request("PUT", QStringLiteral("/api/notes/") + id, jsonBody(change), m_alice);
    QCOMPARE(r.status, 200);
    // The PUT reply carries the whole updated note, not just the changed keys.
    compareNoteKeys(r.json, expected);
    const QJsonObject stored = m_http->findNote(m_alice, id);
    compareNoteKeys(stored, expected);
    // Unknown top-level keys are not stored at all.
    QVERIFY(!stored.contains(QStringLiteral("colour")));
    QVERIFY(!stored.contains(QStringLiteral("owner")));
}

void TestServiceApi::listKindsAndOrder()
{
    const QString token = newUser(QStringLiteral("sorter"));
    QStringList ids;
    // Created in the order a, b, c, d, each with an empty body.
    for (const char* title : {"a", "b", "c", "d"})
        ids.append(createNote(token, {{QStringLiteral("title"), QString::fromLatin1(title)},
                                      {QStringLiteral("body"), QString()}}));
    const QString a = ids[0], b = ids[1], c = ids[2], d = ids[3];
    // Newest first, and the archived list is empty.
    QCOMPARE(idsOf(m_http->notes(token, false)), (QStringList{d, c, b, a}));
    QCOMPARE(idsOf(m_http->notes(token, true)), QStringList());

    // A QCOMPARE failure inside the lambda returns from the lambda only; the test goes on to the
    // next step.
    const auto put = [&](const QString& id, const QJsonObject& change) {
        QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + id, jsonBody(change), token)
                     .status,
                 200);
    };
    // Trace: a is pinned, b is changed last among the unpinned notes, and d moves to the archived
    // list, leaving {a, b, c}.
    put(a, {{QStringLiteral("pinned"), true}});
    put(b, {{QStringLiteral("title"), QStringLiteral("b2")}});
    put(d, {{QStringLiteral("archived"), true}});
    // Pinned first, then the most recently changed.
    QCOMPARE(idsOf(m_http->notes(token, false)), (QStringList{a, b, c}));
    QCOMPARE(idsOf(m_http->notes(token, true)), QStringList{d});

    // c is pinned after a, so it comes before a; d is unarchived after b's change, so it comes
    // before b: {c, a, d, b}. Pinning and unarchiving count as changes for the order.
    put(c, {{QStringLiteral("pinned"), true}});
    put(d, {{QStringLiteral("archived"), false}});
    QCOMPARE(idsOf(m_http->notes(token, false)), (QStringList{c, a, d, b}));
    // Editing a's body makes it the most recently changed pinned note, so it moves ahead of c.
    put(a, {{QStringLiteral("body"), QStringLiteral("edited")}});
    QCOMPARE(idsOf(m_http->notes(token, false)), (QStringList{a, c, d, b}));
    QCOMPARE(idsOf(m_http->notes(token, true)), QStringList());

    // Without the parameter the current notes are listed.
    const HttpReply plain = m_http->request("GET", QStringLiteral("/api/notes"), {}, token);
    QCOMPARE(plain.status, 200);
    QCOMPARE(idsOf(plain.json.value(QStringLiteral("notes")).toArray()), (QStringList{a, c, d, b}));
}

void TestServiceApi::textStoredVerbatim_data()
{
    QTest::addColumn<QString>("text");
    // Non-Latin scripts, right-to-left text and an emoji, which needs a surrogate pair in QString.
    QTest::newRow("unicode") << QStringLiteral(
        "Grüße, 日本語, עברית, emoji 🦜 and é vs é");
    QTest::newRow("markup") << QStringLiteral("<b>bold</b> <script>alert(1)</script> &amp; **md**");
    // SQL quoting, comment marks and LIKE wildcards, which must come back untouched.
    QTest::newRow("sql") << QStringLiteral("x'); DROP TABLE notes; -- \" OR 1=1; %_\\");
    // Newlines, CRLF, a tab, U+0001 and an embedded U+0000; QChar(0) keeps the NUL inside the
    // QString.
    QTest::newRow("control characters") << QStringLiteral("line1\nline2\r\n\ttab ") + QChar(0x01) +
                                               QChar(0) + QStringLiteral("end");
    // Leading and trailing white space is kept, unlike the trimming of the sign-in e-mail.
    QTest::newRow("surrounding white space") << QStringLiteral("  padded \n");
    // Text that looks like JSON stays a plain string value.
    QTest::newRow("json text") << QStringLiteral("{\"title\": 1, \"pinned\": \"yes\"}");
    // 200,000 characters, well under the 1 MiB body limit.
    QTest::newRow("long") << QStringLiteral("0123456789").repeated(20000);
}

// Puts the row's text into the title, the body, a label and a checklist item, then checks that
// each comes back exactly as sent. The notes go to bob's account.
void TestServiceApi::textStoredVerbatim()
{
    QFETCH(QString, text);
    const QJsonObject note{
        {QStringLiteral("title"), text},
        {QStringLiteral("body"), text},
        {QStringLiteral("labels"), QJsonArray{text, QStringLiteral("plain")}},
        {QStringLiteral("checklist"),
         QJsonArray{QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("done"), true}}}},
    };
    const QString id = createNote(m_bob, note);
    QVERIFY(!id.isEmpty());
    const QJsonObject stored = m_http->findNote(m_bob, id);
    // Only the keys that were sent are compared; defaults such as "color" are not checked here.
    for (auto it = note.begin(); it != note.end(); ++it)
        QVERIFY2(stored.value(it.key()) == it.value(), qPrintable(it.key()));
}

// Builds a body of exactly 1 MiB. frame is the size of the JSON with an empty body; each 'x' adds
// one byte, since it needs no escaping, so 1,048,576 - frame of them make the total exactly
// 1,048,576. badInput's "just over 1 MiB" row is one byte more and gets 413.
void TestServiceApi::largestBodyIsAccepted()
{
    // A body of exactly 1 MiB.
    QJsonObject note{{QStringLiteral("title"), QStringLiteral("big")},
                     {QStringLiteral("body"), QString()}};
    const int frame = int(jsonBody(note).size());
    const QString text(1024 * 1024 - frame, QLatin1Char('x'));
    note[QStringLiteral("body")] = text;
    // Confirms the arithmetic: the body sent is exactly 1,048,576 bytes.
    QCOMPARE(jsonBody(note).size(), 1024 * 1024);
    const HttpReply r =
        m_http->request("POST", QStringLiteral("/api/notes"), jsonBody(note), m_bob);
    QCOMPARE(r.status, 201);
    QCOMPARE(m_http->findNote(m_bob, r.json.value(QStringLiteral("id")).toString())
                 .value(QStringLiteral("body"))
                 .toString(),
             text);
}

// A new note starts at revision 1, and each PUT adds exactly one, in the reply and in the list
// alike.
void TestServiceApi::revisionsCountChanges()
{
    const QString token = newUser(QStringLiteral("reviser"));
    const HttpReply created =
        m_http->request("POST", QStringLiteral("/api/notes"),
                        jsonBody({{QStringLiteral("title"), QStringLiteral("v1")}}), token);
    QCOMPARE(created.status, 201);
    QCOMPARE(created.json.value(QStringLiteral("rev")), QJsonValue(1));
    const QString id = created.json.value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/api/notes/") + id;

    // A whole edit, a one-key change, an archive: one revision each, in the reply and the list.
    const QList<QJsonObject> changes = {
        fullNote(),
        {{QStringLiteral("pinned"), true}},
        {{QStringLiteral("archived"), true}},
    };
    // Trace: 1 on create, then 2 after the full edit, 3 after the pin and 4 after the archive;
    // findNote still finds the note once it is archived because it searches both lists.
    int rev = 1;
    for (const QJsonObject& change : changes) {
        const HttpReply updated = m_http->request("PUT", path, jsonBody(change), token);
        QCOMPARE(updated.status, 200);
        QCOMPARE(updated.json.value(QStringLiteral("rev")), QJsonValue(++rev));
        QCOMPARE(m_http->findNote(token, id).value(QStringLiteral("rev")), QJsonValue(rev));
    }
    // Another note's changes leave this one's revision alone.
    createNote(token, fullNote());
    // Revisions are kept per note: creating another note leaves this one at 4.
    QCOMPARE(m_http->findNote(token, id).value(QStringLiteral("rev")), QJsonValue(rev));
}

void TestServiceApi::ifMatch_data()
{
    QTest::addColumn<QByteArray>("method");
    // Each entry becomes one If-Match header line; {OLD} is replaced with the revision before
    // {REV}.
    QTest::addColumn<QList<QByteArray>>("ifMatch"); // {REV} is the note's revision
    QTest::addColumn<int>("status");

    const QList<QByteArray> none;
    // Every case runs for PUT and for DELETE; success is 200 for PUT and 204 for DELETE.
    for (const QByteArray& method : {QByteArray("PUT"), QByteArray("DELETE")}) {
        const auto row = [&](const char* name, const QList<QByteArray>& values, int status) {
            QTest::addRow("%s %s", method.constData(), name) << method << values << status;
        };
        const int done = method == "PUT" ? 200 : 204;
        row("without If-Match", none, done);
        // The tag is the revision number in double quotes, e.g. "3".
        row("matching", {"\"{REV}\""}, done);
        row("any revision", {"*"}, done);
        // A comma-separated list passes when any entry matches, and so does a second If-Match
        // header.
        row("a list holding it", {"\"99\", \"{REV}\""}, done);
        row("in a second header", {"\"99\"", "\"{REV}\""}, done);
        // Well-formed tags that differ give 412. This includes the weak form of the right number,
        // since If-Match needs a strong match, and a quoted tag that is no number at all.
        row("an older revision", {"\"{OLD}\""}, 412);
        row("a newer revision", {"\"99\""}, 412);
        row("weak, same number", {"W/\"{REV}\""}, 412);
        row("a tag that is no revision", {"\"abc\""}, 412);
        // Malformed values give 400 rather than 412: a bare number, a missing closing quote, an
        // empty value, "*" mixed with tags, and a space inside the quotes.
        row("unquoted", {"{REV}"}, 400);
        row("half quoted", {"\"{REV}"}, 400);
        row("empty", {""}, 400);
        row("a star among tags", {"*, \"{REV}\""}, 400);
        row("a space inside the quotes", {"\"{REV} \""}, 400);
    }
}

// Builds a note at revision 3, sends the row's method with its If-Match headers, then compares the
// stored note with what it was before.
void TestServiceApi::ifMatch()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<QByteArray>, ifMatch);
    QFETCH(int, status);

    // A note with a few revisions behind it.
    const QString id = createNote(m_alice, fullNote());
    // The two title changes below bring the note to revision 3, so {OLD} names a real earlier
    // revision (2) and "99" lies beyond it.
    const QString path = QStringLiteral("/api/notes/") + id;
    for (const char* title : {"second", "third"})
        QCOMPARE(m_http
                     ->request("PUT", path,
                               jsonBody({{QStringLiteral("title"), QLatin1String(title)}}), m_alice)
                     .status,
                 200);
    const QJsonObject before = m_http->findNote(m_alice, id);
    const int rev = before.value(QStringLiteral("rev")).toInt();
    QCOMPARE(rev, 3);

    QList<QPair<QByteArray, QByteArray>> headers;
    // The loop takes each value by copy, so replace() edits only the copy; e.g. "\"{REV}\""
    // becomes "\"3\"" and "\"{OLD}\"" becomes "\"2\"".
    for (QByteArray value : ifMatch)
        headers.append({"If-Match", value.replace("{REV}", QByteArray::number(rev))
                                        .replace("{OLD}", QByteArray::number(rev - 1))});
    // DELETE is sent without a body; PUT carries a title change whose effect can be checked.
    const QByteArray body = method == "PUT"
                                ? jsonBody({{QStringLiteral("title"), QStringLiteral("mine")}})
                                : QByteArray();
    const HttpReply reply = m_http->request(method, path, body, m_alice, headers);
    QCOMPARE(reply.status, status);

    const QJsonObject after = m_http->findNote(m_alice, id);
    // On 412 the note is untouched, and the answer carries it under "note", equal to what the list
    // shows.
    if (status == 412) {
        // Nothing changed, and the answer holds the note as it is.
        QCOMPARE(reply.detail(), QStringLiteral("This note was changed elsewhere."));
        QCOMPARE(reply.json.value(QStringLiteral("note")).toObject(), before);
        QCOMPARE(after, before);
    } else if (status == 400) {
        QVERIFY(!reply.detail().isEmpty());
        QCOMPARE(after, before);
    } else if (method == "PUT") {
        QCOMPARE(after.value(QStringLiteral("title")).toString(), QStringLiteral("mine"));
        QCOMPARE(after.value(QStringLiteral("rev")), QJsonValue(rev + 1));
        QCOMPARE(reply.json.value(QStringLiteral("rev")), QJsonValue(rev + 1));
    } else {
        // A successful DELETE leaves nothing for findNote to find.
        QVERIFY(after.isEmpty());
    }
}

// currentChanges and archivedChanges say whether each list's ETag must differ after the change.
void TestServiceApi::listTags_data()
{
    QTest::addColumn<QString>("change"); // what happens to the lists between two loads
    QTest::addColumn<bool>("currentChanges");
    QTest::addColumn<bool>("archivedChanges");

    QTest::newRow("nothing") << QString() << false << false;
    QTest::newRow("a create") << QStringLiteral("create") << true << false;
    QTest::newRow("an update") << QStringLiteral("update") << true << false;
    QTest::newRow("a pin") << QStringLiteral("pin") << true << false;
    // Archiving moves the note out of the current list and into the archived one, so both tags
    // change; a delete only affects the current list.
    QTest::newRow("an archive") << QStringLiteral("archive") << true << true;
    QTest::newRow("a delete") << QStringLiteral("delete") << true << false;
    // An update refused with 412 must leave both tags as they were, as must a change on another
    // account.
    QTest::newRow("a rejected update") << QStringLiteral("stale update") << false << false;
    QTest::newRow("another account's create") << QStringLiteral("other") << false << false;
}

void TestServiceApi::listTags()
{
    QFETCH(QString, change);
    QFETCH(bool, currentChanges);
    QFETCH(bool, archivedChanges);

    // A fresh account per row, named from the data tag without spaces or apostrophes, e.g.
    // "another account's create" gives "tagger-anotheraccountscreate".
    const QString token = newUser(QStringLiteral("tagger-%1")
                                      .arg(QTest::currentDataTag())
                                      .remove(QLatin1Char(' '))
                                      .remove(QLatin1Char('\'')));
    const QString id = createNote(token, fullNote());
    const QString path = QStringLiteral("/api/notes/") + id;
    // Loads one list, adding If-None-Match only when a tag is given.
    const auto load = [&](bool archived, const QByteArray& ifNoneMatch = {}) {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!ifNoneMatch.isEmpty())
            headers.append({"If-None-Match", ifNoneMatch});
        return m_http->request(
            "GET",
            QStringLiteral("/api/notes?archived=%1")
                .arg(archived ? QStringLiteral("true") : QStringLiteral("false")),
            {}, token, headers);
    };
    // Both tags are taken before the change.
    const HttpReply current = load(false);
    const HttpReply archived = load(true);
    QCOMPARE(current.status, 200);
    const QByteArray tag = current.header("ETag");
    const QByteArray archivedTag = archived.header("ETag");
    // The ETag is a quoted, non-empty strong tag.
    QVERIFY(tag.startsWith('"') && tag.endsWith('"') && tag.size() > 2);
    // The archived list is empty here but still has a tag.
    QVERIFY(!archivedTag.isEmpty());

    // Applies the row's change. "stale update" sends If-Match "7" while the note is at revision 1,
    // so it must get 412; "other" creates a note for bob.
    if (change == QLatin1String("create"))
        createNote(token, fullNote());
    else if (change == QLatin1String("update"))
        m_http->request("PUT", path, jsonBody(fullNote()), token);
    else if (change == QLatin1String("pin"))
        m_http->request("PUT", path, jsonBody({{QStringLiteral("pinned"), true}}), token);
    else if (change == QLatin1String("archive"))
        m_http->request("PUT", path, jsonBody({{QStringLiteral("archived"), true}}), token);
    else if (change == QLatin1String("delete"))
        m_http->request("DELETE", path, {}, token);
    else if (change == QLatin1String("stale update"))
        QCOMPARE(m_http->request("PUT", path, jsonBody(fullNote()), token, {{"If-Match", "\"7\""}})
                     .status,
                 412);
    else if (change == QLatin1String("other"))
        createNote(m_bob, fullNote());

    // Checks both lists, each against its own earlier answer and its own expectation.
    for (const auto& [archivedKind, before, changes] :
         {std::tuple{false, current, currentChanges},
          std::tuple{true, archived, archivedChanges}}) {
        const QByteArray oldTag = before.header("ETag");
        // A conditional load with the tag from before the change.
        const HttpReply again = load(archivedKind, oldTag);
        if (!changes) {
            // Unchanged: 304 with an empty body and the same ETag.
            QCOMPARE(again.status, 304);
            QVERIFY(again.body.isEmpty());
            QCOMPARE(again.header("ETag"), oldTag);
            // As sent on the wire: no Content-Length, which a 304 may only carry with the
            // length of the list itself.
            const HttpReply wire = m_http->raw(
                "GET /api/notes?archived=" + QByteArray(archivedKind ? "true" : "false") +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toLatin1() +
                "\r\nIf-None-Match: " + oldTag + "\r\n\r\n");
            QCOMPARE(wire.status, 304);
            // The header name is compared without regard to case; the value is printed if the
            // check fails.
            for (const auto& [name, value] : wire.headers)
                QVERIFY2(name.compare("Content-Length", Qt::CaseInsensitive) != 0,
                         value.constData());
            // The checks below apply only to a list that changed.
            continue;
        }
        // A stale tag gets the whole list, with the new tag.
        QCOMPARE(again.status, 200);
        // The 200 answer to the stale tag equals a fresh load without any tag.
        QCOMPARE(again.json, load(archivedKind).json);
        QVERIFY(again.header("ETag") != oldTag);
        QVERIFY(!again.header("ETag").isEmpty());
        // The new tag in turn gets 304.
        QCOMPARE(load(archivedKind, again.header("ETag")).status, 304);
        // So does a list of tags without it, and a weak form of it names it.
        QCOMPARE(load(archivedKind, oldTag + ", \"x\"").status, 200);
        // If-None-Match compares weakly, so W/ in front of the current tag still gets 304;
        // If-Match, in contrast, refuses the weak form with 412.
        QCOMPARE(load(archivedKind, "W/" + again.header("ETag")).status, 304);
    }

    // One account's tag never names another's list, not even an equally empty one.
    const QString stranger = newUser(QStringLiteral("stranger-%1")
                                         .arg(QTest::currentDataTag())
                                         .remove(QLatin1Char(' '))
                                         .remove(QLatin1Char('\'')));
    // The stranger's archived list is empty, like this account's in most rows, yet this account's
    // tag must not give the stranger a 304.
    const HttpReply strangers =
        m_http->request("GET", QStringLiteral("/api/notes?archived=true"), {}, stranger,
                        {{"If-None-Match", load(true).header("ETag")}});
    QCOMPARE(strangers.status, 200);
    QVERIFY(strangers.json.value(QStringLiteral("notes")).isArray());
}

// Two rounds, each with a new database, the same account and one note with a different title. The
// second round sends the first round's tag and must get 200 and the new title, so the tag has to
// differ even though the account and the number of changes are the same.
void TestServiceApi::listTagOfAnEarlierDatabase()
{
    // The database made anew (or put back from a copy) by its owner: the same account, as many
    // changes, other notes. A tag from before must not keep the client on the old list.
    QByteArray earlierTag;
    for (const QString& title : {QStringLiteral("before"), QStringLiteral("after")}) {
        // Each round has its own directory and service; both go away at the end of the round.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString db = newDatabase(dir.path(), QStringLiteral("notes.db"));
        // No skip reason is asked for here, as initTestCase already skipped everything when
        // PostgreSQL is absent.
        QVERIFY(!db.isEmpty());
        QVERIFY(addUser(db, emailOf(QStringLiteral("anew")), passwordOf(QStringLiteral("anew"))));
        ServiceProcess service(db);
        QVERIFY(service.start());
        HttpClient http(service.port());
        const QString token =
            http.signIn(emailOf(QStringLiteral("anew")), passwordOf(QStringLiteral("anew")));
        QCOMPARE(http.request("POST", QStringLiteral("/api/notes"),
                              jsonBody({{QStringLiteral("title"), title}}), token)
                     .status,
                 201);
        QList<QPair<QByteArray, QByteArray>> headers;
        // The first round sends no tag.
        if (!earlierTag.isEmpty())
            headers.append({"If-None-Match", earlierTag});
        const HttpReply list =
            http.request("GET", QStringLiteral("/api/notes?archived=false"), {}, token, headers);
        QCOMPARE(list.status, 200);
        QCOMPARE(list.json.value(QStringLiteral("notes"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QStringLiteral("title"))
                     .toString(),
                 title);
        // Kept for the next round's If-None-Match.
        earlierTag = list.header("ETag");
    }
}

void TestServiceApi::idempotencyKey_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("between"); // what happens between the create and its repeat
    QTest::addColumn<int>("status");      // of the repeat
    // The count of notes over both accounts once both requests have run.
    QTest::addColumn<int>("made");        // notes made by both

    // One UUID serves several rows; each row has its own account, so only the "other account" row
    // uses the same key on two accounts.
    const QByteArray uuid = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    QTest::newRow("a repeat") << uuid << QString() << 201 << 1;
    // The 38-character run repeated 7 times gives 266 characters; cutting it to 254 and adding 'x'
    // makes 255, which must be accepted. badIdempotencyKey refuses 256.
    QTest::newRow("a repeat of 255 printable characters")
        << QByteArray("a !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`z{|}~").repeated(7).left(254) + 'x'
        << QString() << 201 << 1;
    // A repeat after a change gives back the changed note.
    QTest::newRow("a repeat after a change") << uuid << QStringLiteral("change") << 201 << 1;
    // A repeat after a delete is 410, and no note is made again.
    QTest::newRow("a repeat after a delete") << uuid << QStringLiteral("delete") << 410 << 1;
    // Keys belong to one account: the same key on another account makes a second note.
    QTest::newRow("the same key from another account")
        << uuid << QStringLiteral("other account") << 201 << 2;
    // Keys last 24 hours; an older one no longer matches, so a second note is made.
    QTest::newRow("a repeat 24 hours later") << uuid << QStringLiteral("a day") << 201 << 2;
}

void TestServiceApi::idempotencyKey()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, between);
    QFETCH(int, status);
    QFETCH(int, made);

    // A create whose answer was lost is sent again with its key: the note the first one made
    // comes back, as it is now, and no second note is made.
    const QString name = QStringLiteral("keyed-%1").arg(QTest::currentDataTag()).remove(' ');
    const QString token = newUser(name);
    // The repeat goes out as a second account only in the "other account" row; otherwise both
    // requests use the same token.
    const QString other = between == QLatin1String("other account")
                              ? newUser(name + QStringLiteral("-other"))
                              : token;
    // Both requests carry the same key header and the same body.
    const QList<QPair<QByteArray, QByteArray>> headers = {{"Idempotency-Key", key}};
    const QByteArray body = jsonBody(fullNote());
    const HttpReply first =
        m_http->request("POST", QStringLiteral("/api/notes"), body, token, headers);
    QCOMPARE(first.status, 201);
    const QString id = first.json.value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/api/notes/") + id;
    if (between == QLatin1String("change"))
        QCOMPARE(m_http->request("PUT", path, jsonBody({{QStringLiteral("pinned"), true}}), token)
                     .status,
                 200);
    if (between == QLatin1String("delete"))
        QCOMPARE(m_http->request("DELETE", path, {}, token).status, 204);
    // Moves every stored key back by 86,400,001 ms, one millisecond past 24 hours, through the
    // test's own connection named "keys". created_at is in milliseconds since the epoch, as the
    // check further down assumes.
    if (between == QLatin1String("a day")) {
        QVERIFY(openSqlConnection(m_db, QStringLiteral("keys")));
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("keys")));
        QVERIFY(q.exec(QStringLiteral("UPDATE request_keys SET created_at = created_at - "
                                      "86400001")));
    }

    // The repeat, with the same key and body.
    const HttpReply again =
        m_http->request("POST", QStringLiteral("/api/notes"), body, other, headers);
    QCOMPARE(again.status, status);
    const QJsonArray notes = m_http->allNotes(token);
    // When two accounts are involved, both are counted.
    const int count =
        int(notes.size() + (other == token ? 0 : m_http->allNotes(other).size()));
    // A delete removes the one note made, so that row expects 0.
    QCOMPARE(count, made - (between == QLatin1String("delete") ? 1 : 0));
    if (status == 410) {
        QVERIFY(!again.detail().isEmpty());
    } else if (made == 1) {
        // The note as it is now: the same one, with any change made since.
        QCOMPARE(again.json, m_http->findNote(token, id));
        // Only the "change" row pinned the note, so only there must the replay show it pinned.
        QCOMPARE(again.json.value(QStringLiteral("pinned")).toBool(),
                 between == QLatin1String("change"));
    } else {
        // With another account or an expired key, a new note is made with the same content under a
        // different id.
        QVERIFY(again.json.value(QStringLiteral("id")).toString() != id);
        QCOMPARE(again.json.value(QStringLiteral("title")), fullNote().value(QStringLiteral("title")));
    }
    if (between == QLatin1String("a day")) {
        // The key made a day ago is gone, and the new one is kept.
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("keys")));
        // After the repeat, no key row older than 24 hours is left.
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM request_keys WHERE created_at < %1")
                           .arg(QDateTime::currentMSecsSinceEpoch() - 86400000)));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // The key stored by the repeat is in effect: posting with it again returns the note the
        // repeat made.
        QCOMPARE(m_http->request("POST", QStringLiteral("/api/notes"), body, token, headers)
                     .json.value(QStringLiteral("id")),
                 again.json.value(QStringLiteral("id")));
    }
}

// Each row is sent as raw header lines so no client library reshapes them: 256 characters, one
// over the limit; an empty value; non-ASCII bytes; a DEL; and the header given twice.
void TestServiceApi::badIdempotencyKey_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::newRow("256 characters") << "Idempotency-Key: " + QByteArray(256, 'k') + "\r\n";
    QTest::newRow("empty") << QByteArray("Idempotency-Key: \r\n");
    QTest::newRow("UTF-8") << QByteArray("Idempotency-Key: cl\xC3\xA9\r\n");
    QTest::newRow("a DEL") << QByteArray("Idempotency-Key: a\x7F\r\n");
    QTest::newRow("twice") << QByteArray("Idempotency-Key: a\r\nIdempotency-Key: b\r\n");
}

// A bad key must give 400 before anything is made; bob's lists must stay as they were.
void TestServiceApi::badIdempotencyKey()
{
    QFETCH(QByteArray, headers);
    const QJsonArray before = m_http->allNotes(m_bob);
    // 17 bytes; Content-Length is computed from it below, so the request is well-formed apart from
    // the key.
    const QByteArray body = "{\"title\":\"keyed\"}";
    const HttpReply reply = m_http->raw(
        "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
        m_bob.toLatin1() + "\r\nContent-Type: application/json\r\n" + headers +
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QCOMPARE(reply.status, 400);
    QVERIFY(!reply.detail().isEmpty());
    QCOMPARE(m_http->allNotes(m_bob), before);
}

// Bob aims at alice's note: he gets 404, the same as for a note that does not exist, and neither
// account's notes change.
void TestServiceApi::usersAreIsolated()
{
    const QString id = aliceNote();
    QVERIFY(!id.isEmpty());
    const QJsonArray aliceBefore = m_http->allNotes(m_alice);
    const QJsonArray bobBefore = m_http->allNotes(m_bob);
    QVERIFY(!idsOf(bobBefore).contains(id));

    const HttpReply update =
        m_http->request("PUT", QStringLiteral("/api/notes/") + id,
                        jsonBody({{QStringLiteral("title"), QStringLiteral("taken over")}}), m_bob);
    QCOMPARE(update.status, 404);
    QVERIFY(!update.detail().isEmpty());
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, m_bob).status, 404);

    QCOMPARE(m_http->allNotes(m_alice), aliceBefore);
    QCOMPARE(m_http->allNotes(m_bob), bobBefore);
}

// Two tokens for one account: signing out with one revokes only that one.
void TestServiceApi::signOutRevokesOnlyItsToken()
{
    const QString leaving = newUser(QStringLiteral("leaver"));
    QVERIFY(!leaving.isEmpty());
    const QString otherDevice =
        m_http->signIn(emailOf(QStringLiteral("leaver")), passwordOf(QStringLiteral("leaver")));
    QVERIFY(!otherDevice.isEmpty());

    // Signing out gives 204 with an empty body.
    const HttpReply out = m_http->request("POST", QStringLiteral("/api/auth/logout"), {}, leaving);
    QCOMPARE(out.status, 204);
    QVERIFY(out.body.isEmpty());

    // The revoked token is refused everywhere, including a second sign-out.
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, leaving).status, 401);
    QCOMPARE(m_http->request("POST", QStringLiteral("/api/auth/logout"), {}, leaving).status, 401);
    // The same account's other token and alice's token still work.
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, otherDevice).status, 200);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, m_alice).status, 200);
    // GET on the sign-out path is 405, even with a valid token.
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/auth/logout"), {}, otherDevice).status,
             405);
}

void TestServiceApi::authorizationRequired_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("authorization");

    // aliceNote runs here in the data function, after initTestCase, so the service and m_http
    // already exist.
    const QString note = QStringLiteral("/api/notes/") + aliceNote();
    // Eight endpoints, each tried with the six header variants below, which makes 48 rows.
    const QList<std::tuple<const char*, QByteArray, QString>> endpoints = {
        {"profile", "GET", QStringLiteral("/api/me")},
        {"list", "GET", QStringLiteral("/api/notes?archived=false")},
        {"create", "POST", QStringLiteral("/api/notes")},
        {"update", "PUT", note},
        {"delete", "DELETE", note},
        {"update check", "GET", QStringLiteral("/api/updates?client=qt&app=notes")},
        {"download link", "POST", QStringLiteral("/api/download/qt/notes")},
        {"sign-out", "POST", QStringLiteral("/api/auth/logout")},
    };
    const QByteArray alice = m_alice.toUtf8();
    // The unknown token has the right form (43 characters); the Basic, suffixed and shortened
    // variants are built from alice's real token, so being nearly valid must not be enough.
    const QList<QPair<const char*, QByteArray>> headers = {
        {"no header", QByteArray()},
        {"unknown token", "Bearer " + QByteArray(43, 'A')},
        {"empty bearer", "Bearer "},
        {"other scheme", "Basic " + alice},
        {"token with a suffix", "Bearer " + alice + "x"},
        {"token cut short", "Bearer " + alice.chopped(1)},
    };
    // Rows are named "endpoint, header kind", e.g. "create, empty bearer".
    for (const auto& [name, method, path] : endpoints) {
        for (const auto& [kind, authorization] : headers)
            QTest::addRow("%s, %s", name, kind) << method << path << authorization;
    }
}

void TestServiceApi::authorizationRequired()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, authorization);

    const QJsonArray before = m_http->allNotes(m_alice);
    // Only PUT and the create POST get a body; the download link and sign-out POSTs are sent
    // empty.
    const QByteArray body = method == "PUT" || path == QLatin1String("/api/notes")
                                ? jsonBody({{QStringLiteral("title"), QStringLiteral("intruder")}})
                                : QByteArray();
    const HttpReply r = m_http->requestWithAuthorization(method, path, body, authorization);
    // Every variant gives 401 with a detail, and alice's notes stay unchanged.
    QCOMPARE(r.status, 401);
    QVERIFY(!r.detail().isEmpty());
    QCOMPARE(m_http->allNotes(m_alice), before);
}

void TestServiceApi::badInput_data()
{
    // target is a key that badInput turns into a path.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // huge(n) wraps n x's in {"title": "…"}, which adds 13 bytes, so huge(1024 * 1024 - 13 + 1) is
    // 1,048,577 bytes, one more than largestBodyIsAccepted sends.
    const auto huge = [](int bytes) { return "{\"title\": \"" + QByteArray(bytes, 'x') + "\"}"; };
    const QByteArray justOver = huge(1024 * 1024 - 13 + 1); // 1 MiB and one byte

    QTest::newRow("create: not JSON")
        << QByteArray("POST") << "notes" << QByteArray("{title:") << 400;
    QTest::newRow("create: JSON array")
        << QByteArray("POST") << "notes" << QByteArray("[{\"title\": \"x\"}]") << 400;
    QTest::newRow("create: JSON string")
        << QByteArray("POST") << "notes" << QByteArray("\"x\"") << 400;
    // An empty body is refused as bad input.
    QTest::newRow("create: no body") << QByteArray("POST") << "notes" << QByteArray() << 400;
    QTest::newRow("create: title a number")
        << QByteArray("POST") << "notes" << QByteArray("{\"title\": 5, \"body\": \"\"}") << 400;
    // Unknown keys alone are refused, though partialUpdate accepts them beside a known key.
    QTest::newRow("create: unknown keys only")
        << QByteArray("POST") << "notes" << QByteArray("{\"text\": \"x\", \"colour\": \"\"}")
        << 400;
    QTest::newRow("create: just over 1 MiB") << QByteArray("POST") << "notes" << justOver << 413;
    QTest::newRow("create: 2 MiB") << QByteArray("POST") << "notes" << huge(2 * 1024 * 1024) << 413;

    QTest::newRow("update: not JSON")
        << QByteArray("PUT") << "note" << QByteArray("pinned=true") << 400;
    QTest::newRow("update: JSON array")
        << QByteArray("PUT") << "note" << QByteArray("[{\"pinned\": true}]") << 400;
    QTest::newRow("update: pinned a string")
        << QByteArray("PUT") << "note" << QByteArray("{\"pinned\": \"true\"}") << 400;
    QTest::newRow("update: archived a number")
        << QByteArray("PUT") << "note" << QByteArray("{\"archived\": 1}") << 400;
    QTest::newRow("update: title null")
        << QByteArray("PUT") << "note" << QByteArray("{\"title\": null}") << 400;
    QTest::newRow("update: body an object")
        << QByteArray("PUT") << "note" << QByteArray("{\"body\": {}}") << 400;
    QTest::newRow("update: labels a string")
        << QByteArray("PUT") << "note" << QByteArray("{\"labels\": \"work\"}") << 400;
    QTest::newRow("update: a label a number")
        << QByteArray("PUT") << "note" << QByteArray("{\"labels\": [\"ok\", 3]}") << 400;
    QTest::newRow("update: checklist item a string")
        << QByteArray("PUT") << "note" << QByteArray("{\"checklist\": [\"milk\"]}") << 400;
    QTest::newRow("update: checklist done a string")
        << QByteArray("PUT") << "note"
        << QByteArray("{\"checklist\": [{\"text\": \"a\", \"done\": \"no\"}]}") << 400;
    // A colour name is refused; the accepted values elsewhere are "#" codes.
    QTest::newRow("update: color not a colour")
        << QByteArray("PUT") << "note" << QByteArray("{\"color\": \"red\"}") << 400;
    // One wrong key refuses the whole update, so the good title change is not stored either, as
    // badInput's before/after check confirms.
    QTest::newRow("update: good key beside a wrong one")
        << QByteArray("PUT") << "note"
        << QByteArray("{\"title\": \"changed\", \"pinned\": \"yes\"}") << 400;
    QTest::newRow("update: unknown keys only")
        << QByteArray("PUT") << "note" << QByteArray("{\"colour\": \"#FDE7E9\"}") << 400;
    // An update that changes nothing is refused.
    QTest::newRow("update: empty object") << QByteArray("PUT") << "note" << QByteArray("{}") << 400;
    QTest::newRow("update: 2 MiB") << QByteArray("PUT") << "note" << huge(2 * 1024 * 1024) << 413;
    // An unknown UUID and a path that is no UUID both get 404, for PUT and DELETE alike.
    QTest::newRow("update: unknown id")
        << QByteArray("PUT") << "missing" << QByteArray("{\"title\": \"x\"}") << 404;
    QTest::newRow("update: id that is no uuid")
        << QByteArray("PUT") << "not-an-id" << QByteArray("{\"title\": \"x\"}") << 404;
    QTest::newRow("delete: unknown id") << QByteArray("DELETE") << "missing" << QByteArray() << 404;
    QTest::newRow("delete: id that is no uuid")
        << QByteArray("DELETE") << "not-an-id" << QByteArray() << 404;
    // "archived" accepts only true or false.
    QTest::newRow("list: archived neither true nor false")
        << QByteArray("GET") << "list-maybe" << QByteArray() << 400;

    // Bad sign-in bodies get 400, oversized ones 413, and no token in either case.
    QTest::newRow("sign-in: not JSON")
        << QByteArray("POST") << "sign-in" << QByteArray("email=a") << 400;
    QTest::newRow("sign-in: JSON array")
        << QByteArray("POST") << "sign-in" << QByteArray("[]") << 400;
    QTest::newRow("sign-in: password a number")
        << QByteArray("POST") << "sign-in"
        << QByteArray("{\"email\": \"alice@example.test\", \"password\": 1}") << 400;
    QTest::newRow("sign-in: no password")
        << QByteArray("POST") << "sign-in" << QByteArray("{\"email\": \"alice@example.test\"}")
        << 400;
    QTest::newRow("sign-in: 2 MiB")
        << QByteArray("POST") << "sign-in" << huge(2 * 1024 * 1024) << 413;
    QTest::newRow("sign-in: 8 MiB")
        << QByteArray("POST") << "sign-in" << huge(8 * 1024 * 1024) << 413;
}

void TestServiceApi::badInput()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    // "note" resolves to alice's shared note; "missing" is a new random UUID that no note has.
    const QMap<QString, QString> paths = {
        {QStringLiteral("notes"), QStringLiteral("/api/notes")},
        {QStringLiteral("note"), QStringLiteral("/api/notes/") + aliceNote()},
        {QStringLiteral("missing"),
         QStringLiteral("/api/notes/") + QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("not-an-id"), QStringLiteral("/api/notes/not-a-note")},
        {QStringLiteral("list-maybe"), QStringLiteral("/api/notes?archived=maybe")},
        {QStringLiteral("sign-in"), QStringLiteral("/api/auth/native-login")},
    };
    // Compared afterwards, so no refused request may change alice's notes, not even a sign-in row.
    const QJsonArray before = m_http->allNotes(m_alice);
    // Alice's token is sent with every row, sign-in rows included.
    const HttpReply r = m_http->request(method, paths.value(target), body, m_alice);
    QCOMPARE(r.status, status);
    // On failure the first 200 bytes of the answer are shown.
    QVERIFY2(!r.detail().isEmpty(), r.body.left(200).constData());
    QVERIFY(!r.json.contains(QStringLiteral("token")));
    QCOMPARE(m_http->allNotes(m_alice), before);
}

// The head announces a 64 MiB body, but only 2 MiB of unterminated JSON follows. An answer can
// come only if the service replies with 413 once the 1 MiB limit is passed, without waiting for
// the rest.
void TestServiceApi::oversizedUploadIsCutShort()
{
    // The answer comes once the limit is passed, not after the 64 MiB announced.
    const QByteArray head = "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nAuthorization: Bearer " +
                            m_alice.toUtf8() +
                            "\r\nContent-Length: " + QByteArray::number(64 * 1024 * 1024) +
                            "\r\n\r\n";
    const QJsonArray before = m_http->allNotes(m_alice);
    // The JSON is cut off on purpose; the size check must come before any parse.
    const HttpReply r = m_http->raw(head + "{\"title\": \"" + QByteArray(2 * 1024 * 1024, 'x'));
    QCOMPARE(r.status, 413);
    QVERIFY(!r.detail().isEmpty());
    // Nothing was created from the partial upload.
    QCOMPARE(m_http->allNotes(m_alice), before);
}

// Without settings the service reports version 0.1.0 and hands out a link under /downloads/.
void TestServiceApi::updateCheckAndDownloadLink()
{
    // Asked by a signed-in user; the app name is "notes".
    const HttpReply update =
        m_http->request("GET", QStringLiteral("/api/updates?client=qt&app=notes"), {}, m_alice);
    QCOMPARE(update.status, 200);
    QCOMPARE(update.json.value(QStringLiteral("version")).toString(), QStringLiteral("0.1.0"));

    // Sent empty and without a Content-Type.
    const HttpReply link =
        m_http->request("POST", QStringLiteral("/api/download/qt/notes"), {}, m_alice);
    // The link request goes out empty, and still gets 200.
    QCOMPARE(link.status, 200);
    const QString url = link.json.value(QStringLiteral("url")).toString();
    QVERIFY2(url.startsWith(QLatin1String("/downloads/")), qPrintable(url));

    // The link serves what the directory holds under that name, without a token.
    const QString name = url.section(QLatin1Char('/'), -1);
    // The file is named after the link's last path segment and written into the downloads
    // directory, so the link can be checked against contents the test chose.
    QFile file(m_downloads + QLatin1Char('/') + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the newest client");
    file.close();
    // Fetched without a token.
    const HttpReply download = m_http->request("GET", url);
    QCOMPARE(download.status, 200);
    QCOMPARE(download.body, QByteArray("the newest client"));
    // Removed again, so the directory holds only the files initTestCase made when the download
    // rows run.
    QVERIFY(file.remove());

    // Unknown apps get 404 from both the link and the update check.
    QCOMPARE(m_http->request("POST", QStringLiteral("/api/download/qt/other"), {}, m_alice).status,
             404);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/updates?client=qt&app=other"), {}, m_alice)
                 .status,
             404);
}

// A second service on its own database and port, with the version and link set on the command
// line; the shared service is left as it was.
void TestServiceApi::versionAndDownloadPathAreSettings()
{
    // On SQLite this lands beside notes.db, but storedBytes reads only files matching notes.db*,
    // so it never picks up this database.
    const QString db = newDatabase(m_dir.path(), QStringLiteral("settings.db"));
    QVERIFY(!db.isEmpty());
    QVERIFY(addUser(db, emailOf(QStringLiteral("carol")), passwordOf(QStringLiteral("carol"))));
    ServiceProcess service(db, {QStringLiteral("--latest-version"), QStringLiteral("0.2.0"),
                                QStringLiteral("--download-path"),
                                QStringLiteral("/downloads/app-1.0.bin"),
                                QStringLiteral("--downloads"), m_downloads});
    QVERIFY(service.start());
    HttpClient http(service.port());
    const QString token =
        http.signIn(emailOf(QStringLiteral("carol")), passwordOf(QStringLiteral("carol")));
    QVERIFY(!token.isEmpty());
    QCOMPARE(http.request("GET", QStringLiteral("/api/updates?client=qt&app=notes"), {}, token)
                 .json.value(QStringLiteral("version"))
                 .toString(),
             QStringLiteral("0.2.0"));
    const QString url = http.request("POST", QStringLiteral("/api/download/qt/notes"), {}, token)
                            .json.value(QStringLiteral("url"))
                            .toString();
    // The link is exactly the configured path, and it serves the 14-byte package made in
    // initTestCase.
    QCOMPARE(url, QStringLiteral("/downloads/app-1.0.bin"));
    QCOMPARE(http.request("GET", url).body, QByteArray("binary\0package", 14));
}

// Targets are sent through raw, so no URL handling collapses "..", decodes or re-encodes them
// before the service sees them.
void TestServiceApi::downloads_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("a file of the directory") << QByteArray("/downloads/app-1.0.bin") << 200;
    QTest::newRow("a missing file") << QByteArray("/downloads/app-9.9.bin") << 404;
    // The directory itself is not listed.
    QTest::newRow("the directory itself") << QByteArray("/downloads/") << 404;
    QTest::newRow("a subdirectory") << QByteArray("/downloads/sub") << 404;
    QTest::newRow("a hidden file") << QByteArray("/downloads/.hidden") << 404;
    QTest::newRow("a link that leads out") << QByteArray("/downloads/escape.txt") << 404;
    QTest::newRow("dot-dot") << QByteArray("/downloads/../secret.txt") << 404;
    QTest::newRow("encoded slash") << QByteArray("/downloads/..%2Fsecret.txt") << 404;
    QTest::newRow("encoded dots and slash") << QByteArray("/downloads/%2E%2E%2Fsecret.txt") << 404;
    QTest::newRow("encoded dot-dot segment") << QByteArray("/downloads/%2e%2e/secret.txt") << 404;
    QTest::newRow("encoded dot-dot alone") << QByteArray("/downloads/%2e%2e") << 404;
    // %25 decodes to "%", so a single decode leaves %2E%2E%2F, which must still not reach
    // secret.txt.
    QTest::newRow("double encoding") << QByteArray("/downloads/%252E%252E%252Fsecret.txt") << 404;
    QTest::newRow("backslash") << QByteArray("/downloads/..%5Csecret.txt") << 404;
    QTest::newRow("absolute path") << QByteArray("/downloads/%2Fetc%2Fpasswd") << 404;
    // An encoded NUL must not cut the name short to app-1.0.bin.
    QTest::newRow("nul byte") << QByteArray("/downloads/app-1.0.bin%00.txt") << 404;
}

void TestServiceApi::downloads()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);

    // No Authorization header: downloads need no token.
    const HttpReply r = m_http->raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(r.status, status);
    if (status == 200) {
        QCOMPARE(r.body, QByteArray("binary\0package", 14));
    } else {
        // Every refusal is a JSON answer with a detail, and none of them leaks the secret file's
        // text.
        QVERIFY(!r.detail().isEmpty());
        QVERIFY(!r.body.contains(kSecretFileText));
    }
}

void TestServiceApi::persistsAcrossRestart_data()
{
    QTest::addColumn<bool>("abruptly");
    // "terminated" stops the service with SIGTERM, "killed" with SIGKILL.
    QTest::newRow("terminated") << false;
    QTest::newRow("killed") << true;
}

void TestServiceApi::persistsAcrossRestart()
{
    QFETCH(bool, abruptly);
    // A separate account per row; each row makes four notes: a plain one, an archived one, a
    // pinned one and one whose labels were changed.
    const QString name = abruptly ? QStringLiteral("killed") : QStringLiteral("stopped");
    const QString token = newUser(name);
    QJsonObject archived = fullNote();
    archived[QStringLiteral("archived")] = true;
    QJsonObject pinned = fullNote();
    pinned[QStringLiteral("pinned")] = true;
    for (const QJsonObject& note : {fullNote(), archived, pinned})
        QVERIFY(!createNote(token, note).isEmpty());
    const QString changed = createNote(token, fullNote());
    QCOMPARE(
        m_http
            ->request("PUT", QStringLiteral("/api/notes/") + changed,
                      jsonBody({{QStringLiteral("labels"), QJsonArray{QStringLiteral("kept")}}}),
                      token)
            .status,
        200);
    // Both lists, with ids, revisions and order, to compare after the restart.
    const QJsonArray before = m_http->allNotes(token);
    QCOMPARE(before.size(), 4);

    // The same database is reopened; start() picks a new port, so the client is rebuilt for it.
    m_service->stop(abruptly);
    QVERIFY(m_service->start());
    m_http = std::make_unique<HttpClient>(m_service->port());

    // A token issued before the restart still works.
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/me"), {}, token).status, 200);
    // Both lists come back identical, down to order and revisions.
    QCOMPARE(m_http->allNotes(token), before);
    // Signing in still works after the restart; the new token is added to the secrets.
    const QString again = m_http->signIn(emailOf(name), passwordOf(name));
    m_secrets.append(again);
    QVERIFY(!again.isEmpty());
}

// One request of each kind, added to the log that holds every earlier request across both starts
// of the shared service.
void TestServiceApi::secretsStayOutOfLogAndDatabase()
{
    // One of each kind of request, beside all the earlier tests left in the log.
    const QString token =
        m_http->signIn(emailOf(QStringLiteral("bob")), passwordOf(QStringLiteral("bob")));
    m_secrets.append(token);
    QVERIFY(!createNote(token, fullNote()).isEmpty());
    const QString id = createNote(token, fullNote());
    QCOMPARE(m_http->request("PUT", QStringLiteral("/api/notes/") + id, jsonBody(fullNote()), token)
                 .status,
             200);
    QCOMPARE(m_http->request("GET", QStringLiteral("/api/notes?archived=true"), {}, token).status,
             200);
    // 2 MiB of spaces in front of valid JSON still passes the limit, giving 413, which the log
    // must show.
    QCOMPARE(m_http
                 ->request("POST", QStringLiteral("/api/notes"),
                           QByteArray(2 * 1024 * 1024, ' ') + jsonBody(fullNote()), token)
                 .status,
             413);
    QCOMPARE(m_http->request("DELETE", QStringLiteral("/api/notes/") + id, {}, token).status, 204);

    const QByteArray log = m_service->log();
    // Each log line is a UTC timestamp, the method, the path with its query, the status and the
    // time taken in milliseconds with one decimal; nothing else, such as headers or note text,
    // fits the pattern.
    static const QRegularExpression kLine(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z (GET|POST|PUT|DELETE) /\\S* \\d{3} \\d+\\.\\dms$"));
    for (const QByteArray& line : log.split('\n')) {
        // Empty pieces, such as the one after the last newline, and the "stopped" lines are the
        // only exceptions.
        if (line.isEmpty() || line == "stopped")
            continue;
        QVERIFY2(kLine.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    }
    // The path is logged with its query, and the status is logged too.
    QVERIFY(log.contains(" POST /api/auth/native-login 200 "));
    QVERIFY(log.contains(" PUT /api/notes/"));
    QVERIFY(log.contains(" DELETE /api/notes/"));
    QVERIFY(log.contains(" GET /api/notes?archived=true 200 "));
    QVERIFY(log.contains(" POST /api/notes 413 "));
    QVERIFY(!log.contains(kContentMarker.toUtf8()));
    // The database holds password hashes and token digests only; its write-ahead log too.
    const QByteArray stored = storedBytes();
    // Finding the marker shows the search really reaches the stored note text, so the absence of
    // secrets below means something.
    QVERIFY(stored.contains(kContentMarker.toUtf8()));
    // Every password and token gathered by the earlier tests is checked against both the log and
    // the stored bytes; empty entries, from sign-ins that gave no token, are skipped.
    for (const QString& secret : std::as_const(m_secrets)) {
        if (secret.isEmpty())
            continue;
        QVERIFY2(!log.contains(secret.toUtf8()), "a password or token reached the log");
        QVERIFY2(!stored.contains(secret.toUtf8()), "a password or token is stored in clear");
    }
}

// With SQLite: the raw bytes of notes.db and every file next to it whose name starts with it. With
// PostgreSQL: every row of the five tables as JSON text, plus each note's title, body and color
// joined together.
QByteArray TestServiceApi::storedBytes()
{
    QByteArray stored;
    if (!testsRunOnPostgres()) {
        const QDir dir(m_dir.path());
        // The pattern takes in the files beside the main one that share its name, such as the
        // write-ahead log, and leaves out settings.db.
        for (const QString& name : dir.entryList({QStringLiteral("notes.db*")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                stored += file.readAll();
        }
        return stored;
    }
    // Every row of every table as text, and the notes' text as it is stored.
    if (!openSqlConnection(m_db, QStringLiteral("stored")))
        return {};
    {
        // The query lives in its own block so it is destroyed before removeDatabase, which must
        // not run while a query still uses the connection.
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("stored")));
        for (const char* table :
             {"users", "tokens", "sign_in_failures", "account_usage", "notes"}) {
            // A table whose query fails adds nothing, and the loop moves on to the next table.
            if (q.exec(QStringLiteral("SELECT row_to_json(t)::text FROM %1 t")
                           .arg(QLatin1String(table)))) {
                while (q.next())
                    stored += q.value(0).toByteArray();
            }
        }
        if (q.exec(QStringLiteral("SELECT title || body || color FROM notes"))) {
            while (q.next())
                stored += q.value(0).toByteArray();
        }
    }
    // Drops the test's own connection so that the next call can open it again under the same name.
    QSqlDatabase::removeDatabase(QStringLiteral("stored"));
    return stored;
}

// Runs the tests with a QCoreApplication and no GUI; QNetworkAccessManager and QProcess still get
// an event loop.
QTEST_GUILESS_MAIN(TestServiceApi)
#include "tst_service_api.moc"
