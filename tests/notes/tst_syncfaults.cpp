// The outbox sent to the real notes service through a proxy that breaks chosen requests: closed
// after the service did the work, held past the time-out, reset, answered 503 by a gateway,
// answered in part. However a pass ends, once the network heals every change is on the service
// exactly once, none is lost, and no change of the client's own is taken for another device's.
#include "servicefixture.h"

#include "notes/syncengine.h"
#include "session/session.h"
#include "support/faultproxy.h"
#include "support/testenv.h"

#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Registering the enum as a metatype lets it serve as a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(FaultProxy::Fault)

namespace {

const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("correct horse battery");

// Passes with the fault in place, then after healing: each ends well before these.
constexpr int kFaultedPasses = 3;
constexpr int kHealedPasses = 4;
// The client's transfer time-out while a stall runs past it.
constexpr int kShortTimeoutMs = 1500;

// The note is taken by value, so the caller's copy stays as it was and only the returned object
// carries the new field.
QJsonObject withField(QJsonObject note, const QString& field, const QJsonValue& value)
{
    note.insert(field, value);
    return note;
}

// "TITLE ×N" per title, sorted: a note made twice shows, and so does one lost.
QStringList titleCounts(const QJsonArray& notes)
{
    // QMap keeps its keys sorted, so two arrays holding the same notes in any order give equal
    // lists; a note created twice shows as "New A ×2" rather than "New A ×1".
    QMap<QString, int> counts;
    for (const QJsonValue& v : notes)
        ++counts[v.toObject().value(QStringLiteral("title")).toString()];
    QStringList lines;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        lines.append(QStringLiteral("%1 ×%2").arg(it.key()).arg(it.value()));
    return lines;
}

// Returns the first note whose title matches, or an empty object when none does; callers test
// isEmpty() to tell a missing note.
QJsonObject byTitle(const QJsonArray& notes, const QString& title)
{
    for (const QJsonValue& v : notes)
        if (v.toObject().value(QStringLiteral("title")).toString() == title)
            return v.toObject();
    return {};
}

// Turns a pass result into the word collected in the pass log, which is both checked for "failed"
// and printed when an assertion fails.
const char* passName(SyncEngine::Pass pass)
{
    switch (pass) {
    case SyncEngine::Pass::Done:
        return "done";
    case SyncEngine::Pass::Offline:
        return "offline";
    case SyncEngine::Pass::SignInNeeded:
        return "sign-in needed";
    case SyncEngine::Pass::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed cases.
    return "?";
}

} // namespace

class TestSyncFaults : public QObject {
    Q_OBJECT

private slots:
    void everyChangeArrivesOnce_data();
    void everyChangeArrivesOnce();
};

void TestSyncFaults::everyChangeArrivesOnce_data()
{
    using F = FaultProxy::Fault;
    QTest::addColumn<F>("fault");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    // A positive value picks the Nth request that matches method and path; for example 2 leaves
    // the first matching POST alone and breaks the second.
    QTest::addColumn<int>("occurrence"); // 0: every such request until healed
    // What is done here after the first faulted pass: "delete new" or "edit new" ("New A"),
    // "edit edited" ("Edit me" once more), or nothing.
    QTest::addColumn<QString>("thenHere");

    const QString notes = QStringLiteral("/api/notes");
    const QString oneNote = QStringLiteral("/api/notes/");
    const QString list = QStringLiteral("/api/notes?archived=false");
    const QString archivedList = QStringLiteral("/api/notes?archived=true");
    QTest::newRow("drop after the first POST")
        << F::DropAfterForward << QByteArray("POST") << notes << 1 << QString();
    QTest::newRow("drop after the second POST")
        << F::DropAfterForward << QByteArray("POST") << notes << 2 << QString();
    QTest::newRow("drop after every POST")
        << F::DropAfterForward << QByteArray("POST") << notes << 0 << QString();
    QTest::newRow("drop after a PUT")
        << F::DropAfterForward << QByteArray("PUT") << oneNote << 1 << QString();
    QTest::newRow("drop after the third PUT")
        << F::DropAfterForward << QByteArray("PUT") << oneNote << 3 << QString();
    QTest::newRow("drop after every PUT")
        << F::DropAfterForward << QByteArray("PUT") << oneNote << 0 << QString();
    QTest::newRow("drop after the DELETE")
        << F::DropAfterForward << QByteArray("DELETE") << oneNote << 0 << QString();
    QTest::newRow("drop after the list")
        << F::DropAfterForward << QByteArray("GET") << list << 0 << QString();
    // Rows with a fourth value add one more local change after the first faulted pass, while the
    // earlier request may or may not have reached the service.
    QTest::newRow("drop after every POST, then deleted here")
        << F::DropAfterForward << QByteArray("POST") << notes << 0 << QStringLiteral("delete new");
    QTest::newRow("stall the first POST")
        << F::Stall << QByteArray("POST") << notes << 1 << QString();
    QTest::newRow("stall a PUT") << F::Stall << QByteArray("PUT") << oneNote << 2 << QString();
    QTest::newRow("stall the archived list")
        << F::Stall << QByteArray("GET") << archivedList << 1 << QString();
    QTest::newRow("stall a POST, then deleted here")
        << F::Stall << QByteArray("POST") << notes << 1 << QStringLiteral("delete new");
    QTest::newRow("reset the first POST")
        << F::Reset << QByteArray("POST") << notes << 1 << QString();
    QTest::newRow("reset a PUT") << F::Reset << QByteArray("PUT") << oneNote << 1 << QString();
    QTest::newRow("reset the DELETE")
        << F::Reset << QByteArray("DELETE") << oneNote << 0 << QString();
    QTest::newRow("reset the list") << F::Reset << QByteArray("GET") << list << 0 << QString();
    QTest::newRow("503 on the first POST")
        << F::Answer503 << QByteArray("POST") << notes << 1 << QString();
    QTest::newRow("503 on a PUT") << F::Answer503 << QByteArray("PUT") << oneNote << 2 << QString();
    QTest::newRow("503 on the DELETE")
        << F::Answer503 << QByteArray("DELETE") << oneNote << 1 << QString();
    QTest::newRow("503 on the list") << F::Answer503 << QByteArray("GET") << list << 1 << QString();
    QTest::newRow("truncated answer to the first POST")
        << F::Truncate << QByteArray("POST") << notes << 1 << QString();
    QTest::newRow("truncated answer to a PUT")
        << F::Truncate << QByteArray("PUT") << oneNote << 1 << QString();
    QTest::newRow("truncated list") << F::Truncate << QByteArray("GET") << list << 1 << QString();
    QTest::newRow("truncated answer to a POST, then deleted here")
        << F::Truncate << QByteArray("POST") << notes << 1 << QStringLiteral("delete new");
    QTest::newRow("drop after every POST, then edited here")
        << F::DropAfterForward << QByteArray("POST") << notes << 0 << QStringLiteral("edit new");
    QTest::newRow("stall a POST, then edited here")
        << F::Stall << QByteArray("POST") << notes << 1 << QStringLiteral("edit new");
    QTest::newRow("drop after every PUT, then edited here")
        << F::DropAfterForward << QByteArray("PUT") << oneNote << 0
        << QStringLiteral("edit edited");
    QTest::newRow("stall the first PUT, then edited here")
        << F::Stall << QByteArray("PUT") << oneNote << 1 << QStringLiteral("edit edited");
}

// Each row builds a fresh service and store, makes five notes directly, syncs them down, queues
// seven offline changes, and then syncs through the faulted proxy and later the healed one. It
// finally checks titles, bodies, flags and signal counts on both the service and the store.
void TestSyncFaults::everyChangeArrivesOnce()
{
    QFETCH(FaultProxy::Fault, fault);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, occurrence);
    QFETCH(QString, thenHere);
    // Only one of these three flags can be true; an empty thenHere leaves all of them false.
    const bool deleteNewAfterwards = thenHere == QLatin1String("delete new");
    const bool editNewAfterwards = thenHere == QLatin1String("edit new");
    const bool editEditedAfterwards = thenHere == QLatin1String("edit edited");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    // The user is added to the database file before the service starts, and the service reads that
    // same file.
    QVERIFY(addUser(db, kEmail, kPassword));
    ServiceProcess service(db);
    QVERIFY(service.start());
    // This client talks to the service's own port and never goes through the proxy, so the setup
    // here and the final reads are never faulted.
    HttpClient direct(service.port());
    const QString token = direct.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    // The notes the offline changes are made to.
    for (const char* title : {"Edit me", "Archive me", "Delete me", "Pin me", "Leave me"}) {
        const HttpReply made =
            direct.request("POST", QStringLiteral("/api/notes"),
                           jsonBody({{QStringLiteral("title"), QString::fromLatin1(title)},
                                     {QStringLiteral("body"), QStringLiteral("first\nsecond")}}),
                           token);
        QCOMPARE(made.status, 201);
    }

    // The proxy forwards to the real service, and only the engine's client is pointed at it,
    // through the proxy's origin handed to ClientTestState.
    FaultProxy proxy(service.port());
    QVERIFY(proxy.listen());
    ClientTestState state(proxy.origin());
    Session::token = token;
    std::unique_ptr<LocalStore> store = LocalStore::open(
        dir.filePath(QStringLiteral("store")), QByteArray(LocalStore::kKeyBytes, 'k'), kEmail);
    QVERIFY(store);
    ApiClient api;
    SyncEngine engine(*store, api);
    QSignalSpy copies(&engine, &SyncEngine::keptAsCopy);
    QSignalSpy kept(&engine, &SyncEngine::deletionKept);
    // This first pass runs before any rule is added, so it brings the five notes into the store
    // cleanly and gives each one an id for the offline changes.
    QCOMPARE(engine.run(), SyncEngine::Pass::Done);

    // Offline: two creations (one edited again), an edit, an archive, a deletion, a pin.
    const QJsonArray loaded = store->list(false);
    const QJsonObject editMe = byTitle(loaded, QStringLiteral("Edit me"));
    const QJsonObject archiveMe = byTitle(loaded, QStringLiteral("Archive me"));
    const QJsonObject deleteMe = byTitle(loaded, QStringLiteral("Delete me"));
    const QJsonObject pinMe = byTitle(loaded, QStringLiteral("Pin me"));
    const QString idOf = QStringLiteral("id");
    // The two new notes exist only under local ids until their creation reaches the service.
    const QString newA = LocalStore::newLocalId();
    const QString newB = LocalStore::newLocalId();
    QVERIFY(store->addChange(LocalStore::ChangeKind::Create, newA,
                             {{"title", "New A"}, {"body", "draft"}}));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Update, editMe.value(idOf).toString(),
                             withField(editMe, "body", "first\nsecond, edited offline")));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Create, newB, {{"title", "New B"}}));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Update, archiveMe.value(idOf).toString(),
                             withField(archiveMe, "archived", true)));
    // A second change to New A is queued before its creation has been sent, so the service must
    // end with "written out" and not "draft".
    QVERIFY(store->addChange(LocalStore::ChangeKind::Update, newA,
                             {{"title", "New A"}, {"body", "written out"}}));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Delete, deleteMe.value(idOf).toString(), {}));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Update, pinMe.value(idOf).toString(),
                             withField(pinMe, "pinned", true)));

    // Only stall rows shorten the client's time-out, so that the held request times out on the
    // client side rather than being answered.
    const bool stalls = fault == FaultProxy::Fault::Stall;
    if (stalls)
        ApiClient::setTransferTimeoutMs(kShortTimeoutMs);
    // The last value is twice the short time-out (3000 ms against 1500 ms).
    proxy.addRule({fault, method, path, occurrence, kShortTimeoutMs * 2});
    QStringList passes;
    SyncEngine::Pass pass = SyncEngine::Pass::Failed;
    // The loop runs until a pass ends Done, with at most three passes. The one exception is a row
    // with thenHere: it always gets a second pass, even if the first ended Done, so that the
    // change added after pass 0 is also sent while the fault is still in place.
    for (int i = 0;
         i < kFaultedPasses && (pass != SyncEngine::Pass::Done || (i == 1 && !thenHere.isEmpty()));
         ++i) {
        pass = engine.run();
        passes.append(QString::fromLatin1(passName(pass)));
        // This happens after the first pass only, so it can meet a creation or edit that the fault
        // left half done.
        if (i == 0 && !thenHere.isEmpty()) {
            // Changed here again while its creation may have reached the service.
            QJsonObject mine =
                byTitle(store->view(false), editEditedAfterwards ? "Edit me" : "New A");
            const QString id = mine.value(idOf).toString();
            // An empty id would mean the note is missing from the store's view after the first
            // pass.
            QVERIFY(!id.isEmpty());
            mine.insert("body", mine.value("body").toString() + ", and more");
            QVERIFY(store->addChange(deleteNewAfterwards ? LocalStore::ChangeKind::Delete
                                                         : LocalStore::ChangeKind::Update,
                                     id, deleteNewAfterwards ? QJsonObject() : mine));
        }
    }
    // Without this check, a rule that never matched a request would let the row pass without
    // testing any fault.
    QVERIFY2(proxy.faultsApplied() > 0, "the fault never met a request");
    // A broken request is the network's doing, never a refusal of the service.
    QVERIFY2(!passes.contains(QStringLiteral("failed")), qPrintable(passes.join(u", ")));
    proxy.heal();
    // The time-out is set through a static call, so it is restored here; otherwise later rows in
    // the same run would keep the 1500 ms value.
    ApiClient::setTransferTimeoutMs(ApiClient::kDefaultTransferTimeoutMs);
    for (int i = 0; i < kHealedPasses && pass != SyncEngine::Pass::Done; ++i) {
        pass = engine.run();
        passes.append(QString::fromLatin1(passName(pass)));
    }
    // The pass log, for example "offline, offline, done", is printed if the store did not finish
    // or still holds queued changes.
    QVERIFY2(pass == SyncEngine::Pass::Done, qPrintable(passes.join(u", ")));
    QVERIFY2(store->outbox().isEmpty(), qPrintable(passes.join(u", ")));

    // What the service holds, read past the proxy.
    const QJsonArray current = direct.notes(token, false);
    const QJsonArray archived = direct.notes(token, true);
    const QJsonArray all = direct.allNotes(token);
    QJsonArray expected;
    // Delete me is never expected, and New A is expected unless it was deleted here; counting over
    // both lists catches a note created twice, a note lost, and a deletion that did not arrive.
    for (const char* title : {"Edit me", "Archive me", "Pin me", "Leave me", "New A", "New B"})
        if (!deleteNewAfterwards || QLatin1String(title) != QLatin1String("New A"))
            expected.append(QJsonObject{{"title", QString::fromLatin1(title)}});
    QCOMPARE(titleCounts(all), titleCounts(expected));
    // Neither signal may fire: a retried request of this client's own must not be treated as
    // another device's change, either as a copy or as a kept deletion.
    QCOMPARE(copies.count(), 0);
    QCOMPARE(kept.count(), 0);
    if (!deleteNewAfterwards)
        QCOMPARE(byTitle(current, "New A").value("body").toString(),
                 editNewAfterwards ? QStringLiteral("written out, and more")
                                   : QStringLiteral("written out"));
    // Edit me has to carry the offline edit, plus ", and more" when it was edited a second time
    // under the fault.
    QCOMPARE(byTitle(current, "Edit me").value("body").toString(),
             editEditedAfterwards ? QStringLiteral("first\nsecond, edited offline, and more")
                                  : QStringLiteral("first\nsecond, edited offline"));
    QVERIFY(!byTitle(archived, "Archive me").isEmpty());
    QVERIFY(byTitle(current, "Pin me").value("pinned").toBool());
    // Leave me had no change queued, so it has to stay unpinned; this shows the pin did not land
    // on the wrong note.
    QVERIFY(!byTitle(current, "Leave me").value("pinned").toBool());
    // The store agrees with the service.
    QCOMPARE(titleCounts(store->view(false)), titleCounts(current));
    QCOMPARE(titleCounts(store->view(true)), titleCounts(archived));
}

QTEST_MAIN(TestSyncFaults)
#include "tst_syncfaults.moc"
