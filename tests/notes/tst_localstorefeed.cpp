// An answer of the change feed applied to the local store: where each note goes, what is
// removed, the waiting changes still shown over the new bases, the rows written, and the
// feed's cursor kept with them.
#include "notes/localstore.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A key of exactly LocalStore::kKeyBytes bytes, the same for every open, so a store reopened later
// in a test can read what an earlier open sealed.
const QByteArray kKey(LocalStore::kKeyBytes, 'k');
const QString kAccount = QStringLiteral("ada@example.org");
// Fallback for value_or: when applyChanges returns an empty optional, the QCOMPARE fails and
// prints this list instead of dereferencing nothing.
const QStringList kFailed{QStringLiteral("(not stored)")};

// The title carries both id and rev, so the same note at a new rev differs in its title as well as
// in its rev; by default a note is unpinned, current and at rev 1.
QJsonObject note(const QString& id, int rev = 1, bool pinned = false, bool archived = false)
{
    return QJsonObject{{"id", id},
                       {"title", QStringLiteral("%1 at %2").arg(id).arg(rev)},
                       {"pinned", pinned},
                       {"archived", archived},
                       {"rev", rev}};
}

// Ids in array order; an element with no "id" gives an empty string in its place.
QStringList idsOf(const QJsonArray& notes)
{
    QStringList ids;
    for (const QJsonValue& value : notes)
        ids.append(value.toObject().value("id").toString());
    return ids;
}

// Every note row's sealed bytes by id, read straight from the file: a row written again gets
// a fresh nonce, so any write shows.
QHash<QString, QByteArray> sealedRows(const QString& folder)
{
    // Uses its own connection named "peek", separate from any the store holds, and returns an
    // empty hash when the file cannot be opened or queried.
    QHash<QString, QByteArray> sealed;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(LocalStore::databasePath(folder));
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT id, sealed FROM notes")))
            while (query.next())
                sealed.insert(query.value(0).toString(), query.value(1).toByteArray());
        db.close();
    }
    // The inner block has already destroyed the QSqlDatabase and QSqlQuery, so Qt can remove the
    // connection without it still being in use.
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return sealed;
}

// Ids whose sealed bytes differ, including ids missing from after (value() then gives an empty
// array), plus ids only in after; sorted so the result does not depend on hash order.
QStringList differing(const QHash<QString, QByteArray>& before,
                      const QHash<QString, QByteArray>& after)
{
    QStringList ids;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (after.value(it.key()) != *it)
            ids.append(it.key());
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (!before.contains(it.key()))
            ids.append(it.key());
    ids.sort();
    return ids;
}

} // namespace

// init and cleanup run around every test function and every data row, so each row starts with an
// empty folder and a store of its own.
class TestLocalStoreFeed : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answerAppliedToTheLists_data();
    void answerAppliedToTheLists();
    void viewEditedAsANewViewWouldBe_data();
    void viewEditedAsANewViewWouldBe();
    void viewWithWaitingChanges_data();
    void viewWithWaitingChanges();
    void waitingChangeStillShownOverTheNewBase();
    void oneRowWrittenForOneChange();
    void manyChangesKeepThePinnedFirst();
    void cursorKeptWithTheRows();

private:
    // The account parameter lets a test open a different account's store in the same folder.
    std::unique_ptr<LocalStore> openStore(const QString& account = kAccount)
    {
        return LocalStore::open(folder(), kKey, account);
    }
    QString folder() const { return dir->path() + QStringLiteral("/store"); }
    // Current: pinned p, then a, b, c; archived: z.
    std::unique_ptr<LocalStore> filledStore()
    {
        // Returns nullptr unless replaceList reports 4 and 1 rows, so callers QVERIFY the pointer
        // before using it.
        std::unique_ptr<LocalStore> store = openStore();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (store->replaceList(
                false, QJsonArray{note("p", 1, true), note("a"), note("b"), note("c")}, now) != 4 ||
            store->replaceList(true, QJsonArray{note("z", 1, false, true)}, now) != 1)
            return nullptr;
        return store;
    }

    std::unique_ptr<QTemporaryDir> dir;
};

void TestLocalStoreFeed::init()
{
    // A fresh temporary directory, so no row sees rows or a cursor left by another.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestLocalStoreFeed::cleanup()
{
    // Destroying the QTemporaryDir deletes the folder and the store's file with it.
    dir.reset();
}

void TestLocalStoreFeed::answerAppliedToTheLists_data()
{
    QTest::addColumn<QJsonArray>("notes");
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("archived");
    QTest::addColumn<QStringList>("changed");

    // Worked case: starting from p, a, b, c, c at rev 2 goes right after the pinned p, giving p,
    // c, a, b.
    QTest::newRow("updated: first after the pinned")
        << QJsonArray{note("c", 2)} << QStringList() << QStringList{"p", "c", "a", "b"}
        << QStringList{"z"} << QStringList{"c"};
    QTest::newRow("new: first after the pinned")
        << QJsonArray{note("n")} << QStringList() << QStringList{"p", "n", "a", "b", "c"}
        << QStringList{"z"} << QStringList{"n"};
    QTest::newRow("new and pinned: first of all")
        << QJsonArray{note("q", 1, true)} << QStringList() << QStringList{"q", "p", "a", "b", "c"}
        << QStringList{"z"} << QStringList{"q"};
    // Archiving b moves it out of the current list and to the front of the archived one, ahead of
    // z.
    QTest::newRow("archived: moves to the archived list, first")
        << QJsonArray{note("b", 2, false, true)} << QStringList() << QStringList{"p", "a", "c"}
        << QStringList{"b", "z"} << QStringList{"b"};
    QTest::newRow("unarchived: moves back, first after the pinned")
        << QJsonArray{note("z", 2)} << QStringList() << QStringList{"p", "z", "a", "b", "c"}
        << QStringList() << QStringList{"z"};
    // The deleted ids span both lists: a is current and z is archived.
    QTest::newRow("deleted") << QJsonArray() << QStringList{"a", "z"} << QStringList{"p", "b", "c"}
                             << QStringList() << QStringList{"a", "z"};
    // An id the store never held is ignored and is not reported as changed.
    QTest::newRow("deleted, never known: nothing")
        << QJsonArray() << QStringList{"gone"} << QStringList{"p", "a", "b", "c"}
        << QStringList{"z"} << QStringList();
    // Notes apply in array order, each going first after p: a, then c ahead of it, then n ahead of
    // both, giving p, n, c, a once b is deleted.
    QTest::newRow("oldest change first: the newest ends first")
        << QJsonArray{note("a", 2), note("c", 2), note("n")} << QStringList{"b"}
        << QStringList{"p", "n", "c", "a"} << QStringList{"z"} << QStringList{"a", "b", "c", "n"};
    // The note is identical to the stored one and already directly after p, so nothing is
    // reported.
    QTest::newRow("the note as kept, already first: nothing")
        << QJsonArray{note("a")} << QStringList() << QStringList{"p", "a", "b", "c"}
        << QStringList{"z"} << QStringList();
}

void TestLocalStoreFeed::answerAppliedToTheLists()
{
    QFETCH(QJsonArray, notes);
    QFETCH(QStringList, deleted);
    QFETCH(QStringList, current);
    QFETCH(QStringList, archived);
    QFETCH(QStringList, changed);
    {
        std::unique_ptr<LocalStore> store = filledStore();
        QVERIFY(store);
        // The order of the returned ids is not part of the contract, so it is sorted before the
        // compare.
        std::optional<QStringList> result = store->applyChanges(notes, deleted);
        QVERIFY(result);
        result->sort();
        QCOMPARE(*result, changed);
        QCOMPARE(idsOf(store->list(false)), current);
        QCOMPARE(idsOf(store->list(true)), archived);
        // Each applied note becomes its base exactly as sent, and each deleted id has no base
        // left.
        for (const QJsonValue& value : notes)
            QCOMPARE(*store->base(value.toObject().value("id").toString()), value.toObject());
        for (const QString& id : deleted)
            QVERIFY(!store->base(id));
    }
    // As kept on disk.
    std::unique_ptr<LocalStore> store = openStore();
    // The inner scope has destroyed the first store, so these lists come from the file.
    QCOMPARE(idsOf(store->list(false)), current);
    QCOMPARE(idsOf(store->list(true)), archived);
}

namespace {

// The ids asked about, in the order placesInView took them: the notes' then the deleted.
QStringList askedIds(const QJsonArray& notes, const QStringList& deleted)
{
    // Must stay in the same order as the places list, because applyAndEdit maps a changed id to
    // its place by its index here.
    return idsOf(notes) + deleted;
}

// Applies an answer and edits each list's view with it; true when both views could be edited
// and each edit, made to the view before, gives the new view whole.
void applyAndEdit(LocalStore& store, const QJsonArray& notes, const QStringList& deleted)
{
    // Both views are captured before applyChanges, because the places are asked about against the
    // views as they were.
    QJsonArray views[2] = {store.view(false), store.view(true)};
    const QStringList ids = askedIds(notes, deleted);
    // An empty optional means that list's view cannot be edited for these ids;
    // viewWithWaitingChanges checks when that happens.
    std::optional<QList<qsizetype>> places[2] = {store.placesInView(views[0], false, ids),
                                                 store.placesInView(views[1], true, ids)};
    QVERIFY(places[0] && places[1]);
    const std::optional<QStringList> changed = store.applyChanges(notes, deleted);
    QVERIFY(changed);
    for (const bool archived : {false, true}) {
        QList<qsizetype> placesOfChanged;
        // places[archived] runs parallel to ids, so each changed id's old place is found by the
        // id's index in ids.
        for (const QString& id : *changed)
            placesOfChanged.append(places[archived]->at(ids.indexOf(id)));
        // updateView edits this copy in place; views[archived] stays as the view before, for the
        // rebuild below.
        QJsonArray edited = views[archived];
        const std::optional<ListEdit> edit =
            store.updateView(edited, archived, *changed, placesOfChanged);
        QVERIFY(edit);
        // Ids are compared first, so an order mistake shows as a short list before the full JSON
        // compare.
        QCOMPARE(idsOf(edited), idsOf(store.view(archived)));
        QCOMPARE(edited, store.view(archived));
        // The edit tells how: the view before, those taken out, those put in.
        QJsonArray rebuilt = views[archived];
        // Removals go from the last index to the first so earlier indices stay valid: for removed
        // {1, 3}, 3 is taken out before 1.
        for (auto at = edit->removed.crbegin(); at != edit->removed.crend(); ++at)
            rebuilt.removeAt(*at);
        // Each inserted index is a position in the edited view, so the note is taken from edited
        // at that same index.
        for (const qsizetype at : edit->inserted)
            rebuilt.insert(at, edited.at(at));
        QCOMPARE(rebuilt, edited);
        // Only the notes that changed are in it.
        for (const qsizetype at : edit->inserted)
            QVERIFY(changed->contains(edited.at(at).toObject().value("id").toString()));
    }
}

} // namespace

void TestLocalStoreFeed::viewEditedAsANewViewWouldBe_data()
{
    // Reuses the first table; this test fetches only the notes and deleted columns.
    answerAppliedToTheLists_data();
}

void TestLocalStoreFeed::viewEditedAsANewViewWouldBe()
{
    QFETCH(QJsonArray, notes);
    QFETCH(QStringList, deleted);
    std::unique_ptr<LocalStore> store = filledStore();
    QVERIFY(store);
    applyAndEdit(*store, notes, deleted);
}

void TestLocalStoreFeed::viewWithWaitingChanges_data()
{
    // What waits: "edit b" (in place), "delete c", "create" (a note made here, first in the
    // list), "archive a" (out of the current list, into the archived one first).
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<QJsonArray>("notes");
    QTest::addColumn<bool>("current"); // whether the current list's view can be edited
    QTest::addColumn<bool>("archived");
    // Neither the waiting edit nor the incoming change touches the same note, so both lists stay
    // editable.
    QTest::newRow("an edit in place, another note changes")
        << "edit b" << QJsonArray{note("c", 2)} << true << true;
    QTest::newRow("a deletion, another note changes")
        << "delete c" << QJsonArray{note("a", 2, true)} << true << true;
    // b has a waiting edit and comes in changed, and then neither list's view can be edited.
    QTest::newRow("the note waiting changes too") << "edit b" << QJsonArray{note("b", 2)} << false
                                                  << false;
    // The local note sits first in the current list; only the archived list's view stays editable.
    QTest::newRow("a note made here") << "create" << QJsonArray{note("c", 2)} << false << true;
    QTest::newRow("a note archived here") << "archive a" << QJsonArray{note("c", 2)} << true
                                          << false;
}

void TestLocalStoreFeed::viewWithWaitingChanges()
{
    QFETCH(QString, waiting);
    QFETCH(QJsonArray, notes);
    QFETCH(bool, current);
    QFETCH(bool, archived);
    std::unique_ptr<LocalStore> store = filledStore();
    QVERIFY(store);
    // Each waiting label builds exactly one outbox entry before the feed's answer is asked about.
    if (waiting == "edit b") {
        QJsonObject mine = note("b");
        mine.insert("title", "Mine");
        QVERIFY(store->addChange(LocalStore::ChangeKind::Update, "b", mine));
    } else if (waiting == "delete c") {
        QVERIFY(store->addChange(LocalStore::ChangeKind::Delete, "c", {}));
    } else if (waiting == "create") {
        // A new local id and a note with no id or rev, as a note made on this device would have.
        QVERIFY(store->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(),
                                 QJsonObject{{"title", "Made here"}}));
    } else {
        // Archiving is queued as an Update whose note has archived set to true.
        QVERIFY(store->addChange(LocalStore::ChangeKind::Update, "a",
                                 note("a", 1, false, true)));
    }
    const QStringList ids = askedIds(notes, {});
    QCOMPARE(bool(store->placesInView(store->view(false), false, ids)), current);
    QCOMPARE(bool(store->placesInView(store->view(true), true, ids)), archived);
    // applyAndEdit QVERIFYs both places, so only rows where both lists are editable go through it.
    if (current && archived)
        applyAndEdit(*store, notes, {});
}

void TestLocalStoreFeed::waitingChangeStillShownOverTheNewBase()
{
    std::unique_ptr<LocalStore> store = filledStore();
    QVERIFY(store);
    QJsonObject mine = note("b");
    mine.insert("title", "Mine, not sent yet");
    QVERIFY(store->addChange(LocalStore::ChangeKind::Update, "b", mine));
    QVERIFY(store->addChange(LocalStore::ChangeKind::Delete, "c", {}));
    // Snapshot taken before the answer, to show that applyChanges leaves the queued changes as
    // they were.
    const QList<LocalStore::Change> outbox = store->outbox();

    QJsonObject theirs = note("b", 2);
    theirs.insert("title", "Theirs");
    QVERIFY(store->applyChanges(QJsonArray{theirs, note("c", 2)}, {}));
    // The outbox is as it was: the engine sends it against the base it was made on.
    QCOMPARE(store->outbox().size(), outbox.size());
    // Entry 0 is b's edit, the first change added, and its baseRev still names the old base.
    QCOMPARE(store->outbox()[0].baseRev, outbox[0].baseRev);
    QCOMPARE(store->outbox()[0].note, outbox[0].note);
    // The base is replaced by the service's version even though a change made on the old one is
    // still waiting.
    QCOMPARE(*store->base("b"), theirs);
    // The board still shows the user's version, and not the note they deleted.
    const QJsonArray view = store->view(false);
    // b sits where its new base put it, right after p, yet shows the waiting title; c, moved up by
    // its own new base, stays hidden by the waiting delete.
    QCOMPARE(idsOf(view), (QStringList{"p", "b", "a"}));
    QCOMPARE(view[1].toObject().value("title").toString(), QStringLiteral("Mine, not sent yet"));
}

void TestLocalStoreFeed::oneRowWrittenForOneChange()
{
    std::unique_ptr<LocalStore> store = openStore();
    QJsonArray notes;
    // 5000 notes, of which n0, n1 and n2 are pinned, so one changed row among many shows when
    // unchanged rows are not rewritten.
    for (int i = 0; i < 5000; ++i)
        notes.append(note(QStringLiteral("n%1").arg(i), 1, i < 3));
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 5000);
    QHash<QString, QByteArray> before = sealedRows(folder());
    QCOMPARE(before.size(), 5000);

    // Only n2500's row gets new sealed bytes; if the other rows' positions were rewritten, they
    // would show in differing too.
    QCOMPARE(store->applyChanges(QJsonArray{note("n2500", 2)}, {}).value_or(kFailed),
             QStringList{"n2500"});
    QHash<QString, QByteArray> after = sealedRows(folder());
    QCOMPARE(differing(before, after), QStringList{"n2500"});
    // The service's list now: the same order, so a full load would write nothing.
    notes.removeAt(2500);
    notes.insert(3, note("n2500", 2));
    QCOMPARE(store->list(false), notes);
    // A replaceList with the order already held reports 0 rows.
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 0);

    before = after;
    // A deleted row counts as differing because it is gone from after.
    QCOMPARE(store->applyChanges({}, {"n10"}).value_or(kFailed), QStringList{"n10"});
    after = sealedRows(folder());
    QCOMPARE(differing(before, after), QStringList{"n10"});
    // The same answer again writes nothing.
    QCOMPARE(store->applyChanges(QJsonArray{note("n2500", 2)}, {"n10"}).value_or(kFailed),
             QStringList());
    QCOMPARE(sealedRows(folder()), after);
}

void TestLocalStoreFeed::manyChangesKeepThePinnedFirst()
{
    // Each change goes between the pinned notes and the rest: far more often than the places
    // between two notes can be halved.
    std::unique_ptr<LocalStore> store = openStore();
    QJsonArray notes;
    // 200 notes, of which n0 and n1 are pinned.
    for (int i = 0; i < 200; ++i)
        notes.append(note(QStringLiteral("n%1").arg(i), 1, i < 2));
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 200);
    QStringList expected = idsOf(notes);
    int rows = 0;
    for (int round = 0; round < 150; ++round) {
        // Because round stays below 190, round % 190 equals round, so the ids run n199 down to
        // n50: each is distinct and unpinned.
        const QString id = QStringLiteral("n%1").arg(199 - round % 190);
        const std::optional<QStringList> changed =
            store->applyChanges(QJsonArray{note(id, round + 2)}, {});
        QVERIFY(changed);
        rows += int(changed->size());
        expected.removeOne(id);
        // Index 2 is just after the two pinned notes.
        expected.insert(2, id);
    }
    QCOMPARE(idsOf(store->list(false)), expected);
    // Making room moves only the two pinned notes, and seldom.
    QVERIFY2(rows <= 150 + 2 * 10, qPrintable(QString::number(rows)));
    // The store is closed before reopening, so the order checked next is the one on disk.
    store.reset();
    QCOMPARE(idsOf(openStore()->list(false)), expected);
}

void TestLocalStoreFeed::cursorKeptWithTheRows()
{
    {
        std::unique_ptr<LocalStore> store = filledStore();
        QVERIFY(store);
        // A store just filled by replaceList has no feed cursor yet.
        QVERIFY(store->feedCursor().isEmpty());
        // The third argument is the cursor, stored along with the rows the answer writes.
        QVERIFY(store->applyChanges(QJsonArray{note("a", 2)}, {}, QStringLiteral("cursor-1")));
        QCOMPARE(store->feedCursor(), QStringLiteral("cursor-1"));
        // An answer without changes still moves the cursor.
        QCOMPARE(store->applyChanges({}, {}, QStringLiteral("cursor-2")).value_or(kFailed),
                 QStringList());
    }
    {
        std::unique_ptr<LocalStore> store = openStore();
        // Both the cursor and a's rev 2 survived the close, written together.
        QCOMPARE(store->feedCursor(), QStringLiteral("cursor-2"));
        QCOMPARE(store->base("a")->value("rev").toInt(), 2);
        // Loaded afresh: the owner keeps the lists' cursor.
        QVERIFY(store->setFeedCursor(QStringLiteral("from-the-lists")));
    }
    QCOMPARE(openStore()->feedCursor(), QStringLiteral("from-the-lists"));
    // Another account's store in the same folder has none of it.
    QVERIFY(openStore(QStringLiteral("bo@example.org"))->feedCursor().isEmpty());
    std::unique_ptr<LocalStore> store = openStore();
    // Setting a null QString leaves the cursor empty.
    QVERIFY(store->setFeedCursor(QString()));
    QVERIFY(store->feedCursor().isEmpty());
}

QTEST_MAIN(TestLocalStoreFeed)
#include "tst_localstorefeed.moc"
