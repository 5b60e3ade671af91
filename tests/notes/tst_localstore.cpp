// The local store on disk: what it keeps across runs, who may read it, the paths it refuses,
// that a change is whole or absent after a kill, and the old cache read into it once.
#include "notes/activestore.h"
#include "notes/localstore.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed key of the required length. nothingReadableInTheFiles checks that these bytes never show
// up in the store's files.
const QByteArray kKey(LocalStore::kKeyBytes, 'k');
const QString kAccount = QStringLiteral("ada@example.org");

QJsonObject note(const QString& id, const QString& title, int rev, bool pinned = false)
{
    // Every note carries the same body and label, so the byte scan has known words to look for.
    // "café" adds a non-ASCII UTF-8 sequence to that scan.
    return QJsonObject{{"id", id},         {"title", title},    {"body", "Ferry at dawn, café"},
                       {"labels", QJsonArray{"wanderlust"}}, {"pinned", pinned},
                       {"archived", false}, {"rev", rev}};
}

QJsonArray manyNotes(int count)
{
    QJsonArray notes;
    for (int i = 0; i < count; ++i)
        notes.append(note(QStringLiteral("n%1").arg(i), QStringLiteral("Note %1").arg(i), 1));
    return notes;
}

int modeOf(const QString& path)
{
    struct stat info {};
    // lstat reports the link itself for a symlink, not its target. The mask keeps the permission
    // and special bits, and a missing path gives -1.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    // Returns empty bytes when the file cannot be opened, so a missing -wal file adds nothing to
    // the scan.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs statement straight on the database file, as another program could.
bool tamper(const QString& folder, const char* statement)
{
    bool done = false;
    {
        // The connection lives in an inner scope so that no QSqlDatabase handle is still alive
        // when removeDatabase runs below. Qt warns about a connection that is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tamper"));
        db.setDatabaseName(LocalStore::databasePath(folder));
        done = db.open() && QSqlQuery(db).exec(QString::fromUtf8(statement));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tamper"));
    return done;
}

// Flips one bit in the middle of one sealed note.
bool flipByte(const QString& folder)
{
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("flip"));
        db.setDatabaseName(LocalStore::databasePath(folder));
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT id, sealed FROM notes LIMIT 1")) &&
            query.next()) {
            const QString id = query.value(0).toString();
            QByteArray sealed = query.value(1).toByteArray();
            // Flips the lowest bit of the byte at the middle of the stored value, so the damage
            // sits inside the sealed data rather than at one of its ends.
            sealed[sealed.size() / 2] = char(sealed.at(sealed.size() / 2) ^ 0x01);
            QSqlQuery update(db);
            update.prepare(QStringLiteral("UPDATE notes SET sealed = ? WHERE id = ?"));
            update.addBindValue(sealed);
            update.addBindValue(id);
            // Reports success only if exactly one row was rewritten.
            done = update.exec() && update.numRowsAffected() == 1;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("flip"));
    return done;
}

// The child of crashMidChangeLeavesItWholeOrAbsent: edits and confirms one note for ever,
// printing each change made and each revision confirmed once its call returned.
int runWriter(const QString& folder)
{
    // The exit codes 2, 3 and 4 tell which step failed: open, addChange or confirm. A killed
    // writer prints nothing more, so a nonzero code never reaches the parent's checks.
    std::unique_ptr<LocalStore> store = LocalStore::open(folder, kKey, kAccount);
    if (!store)
        return 2;
    QTextStream out(stdout);
    // The loop starts from the stored base's revision, which earlier killed writers have moved
    // forward. The base "n" was put there by the parent before the first writer ran. Each turn
    // makes a change to v(rev+1) against rev, then confirms it as revision rev+1.
    for (int rev = store->base(QStringLiteral("n"))->value("rev").toInt();; ++rev) {
        const QJsonObject edited = note(QStringLiteral("n"), QStringLiteral("v%1").arg(rev + 1), rev);
        const std::optional<LocalStore::Change> change =
            store->addChange(LocalStore::ChangeKind::Update, QStringLiteral("n"), edited);
        if (!change)
            return 3;
        // Printed only after the call returned, and Qt::endl flushes the line. So every line the
        // parent reads is a step that finished before the kill.
        out << "made " << rev + 1 << Qt::endl;
        if (!store->confirm(*change, note(QStringLiteral("n"), QStringLiteral("v%1").arg(rev + 1), rev + 1)))
            return 4;
        out << "confirmed " << rev + 1 << Qt::endl;
    }
}

} // namespace

// Every test works in a fresh temporary directory. The store's folder is a "store" subfolder that
// does not exist yet, so open has to create it, except where a test plants something there first.
class TestLocalStore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTripKeepsEverything();
    void outboxFoldsChangesToOneNote();
    void confirmKeepsALaterChange();
    void sentCreationDeletedHereWaitsAsADeletion();
    void viewShowsWaitingChanges();
    void sealedForKeyAccountAndNote_data();
    void sealedForKeyAccountAndNote();
    void nothingReadableInTheFiles();
    void refusesWhatIsNotAFile_data();
    void refusesWhatIsNotAFile();
    void filesAreTheUsers();
    void pullOfOneChangedNoteWritesOneRow();
    void crashMidChangeLeavesItWholeOrAbsent();
    void oldCacheIsImportedOnce();
    void storeOfTheRunBelongsToTheAccount();
    void creationConfirmedTwiceIsKept();
    void noteSentMeanwhileIsNamedByTheServiceId();

private:
    // The account and key default to the test constants. Tests pass others to stand for a second
    // account or a wrong key.
    std::unique_ptr<LocalStore> openStore(const QString& account = kAccount,
                                          const QByteArray& key = kKey)
    {
        return LocalStore::open(folder(), key, account);
    }
    QString folder() const { return dir->path() + QStringLiteral("/store"); }

    std::unique_ptr<QTemporaryDir> dir;
};

void TestLocalStore::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestLocalStore::cleanup()
{
    dir.reset();
}

// Everything is written through one store inside an inner scope, which closes it. The store is
// then reopened, so every check below reads from disk.
void TestLocalStore::roundTripKeepsEverything()
{
    const QDateTime loaded = QDateTime::fromMSecsSinceEpoch(1765720920000, Qt::UTC);
    const QJsonArray current{note("a", "Pinned", 4, true), note("b", "Zanzibar", 2),
                             note("c", "Packing", 7)};
    QJsonObject old = note("z", "Old passport", 3);
    old.insert("archived", true);
    QString createdId;
    QString key;
    {
        std::unique_ptr<LocalStore> store = openStore();
        QVERIFY(store);
        // replaceList returns the number of rows it wrote: all 3, since the list starts empty.
        QCOMPARE(store->replaceList(false, current, loaded), 3);
        // The first argument picks which list is replaced. The archived note comes back alone from
        // list(true).
        QCOMPARE(store->replaceList(true, QJsonArray{old}, loaded), 1);
        createdId = LocalStore::newLocalId();
        const auto created = store->addChange(LocalStore::ChangeKind::Create, createdId,
                                              QJsonObject{{"title", "Written offline"}});
        QVERIFY(created);
        key = created->idempotencyKey;
        QVERIFY(!key.isEmpty());
        QVERIFY(store->addChange(LocalStore::ChangeKind::Update, "b", note("b", "Zanzibar!", 2)));
        // The delete carries no note. Its baseRev of 7 is taken from the stored base of "c".
        QVERIFY(store->addChange(LocalStore::ChangeKind::Delete, "c", {}));
        QVERIFY(store->saveDraft(LocalStore::DraftKind::Editor,
                                 {"b", 2, QJsonObject{{"title", "Zanzibar, half typed"}}}));
        QVERIFY(store->saveDraft(LocalStore::DraftKind::Composer,
                                 {{}, -1, QJsonObject{{"body", "buy sunscreen"}}}));
    }
    std::unique_ptr<LocalStore> store = openStore();
    QVERIFY(store);
    QCOMPARE(store->list(false), current);
    QCOMPARE(store->list(true), QJsonArray{old});
    QCOMPARE(store->loadedAt(false), loaded);
    const QList<LocalStore::Change> outbox = store->outbox();
    QCOMPARE(outbox.size(), 3);
    QCOMPARE(outbox[0].kind, LocalStore::ChangeKind::Create);
    QCOMPARE(outbox[0].noteId, createdId);
    QCOMPARE(outbox[0].idempotencyKey, key);
    QCOMPARE(outbox[1].kind, LocalStore::ChangeKind::Update);
    QCOMPARE(outbox[1].note.value("title").toString(), QStringLiteral("Zanzibar!"));
    // An update keeps the stored note it was made against as its base, together with that note's
    // revision.
    QCOMPARE(outbox[1].base, current[1].toObject());
    QCOMPARE(outbox[1].baseRev, 2);
    QCOMPARE(outbox[2].kind, LocalStore::ChangeKind::Delete);
    QCOMPARE(outbox[2].baseRev, 7);
    // The three changes touch three different notes, so three notes wait.
    QCOMPARE(store->waitingNotes(), 3);
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->note.value("title").toString(),
             QStringLiteral("Zanzibar, half typed"));
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->baseRev, 2);
    QCOMPARE(store->draft(LocalStore::DraftKind::Composer)->note.value("body").toString(),
             QStringLiteral("buy sunscreen"));
    QVERIFY(store->removeDraft(LocalStore::DraftKind::Editor));
    QVERIFY(!store->draft(LocalStore::DraftKind::Editor));
}

void TestLocalStore::outboxFoldsChangesToOneNote()
{
    std::unique_ptr<LocalStore> store = openStore();
    QVERIFY(store->replaceList(false, QJsonArray{note("a", "A", 5)}, QDateTime::currentDateTimeUtc()) == 1);
    const QString local = LocalStore::newLocalId();
    const auto created = store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "one"}});
    // This update is made before the creation was ever marked sent.
    const auto edited = store->addChange(LocalStore::ChangeKind::Update, local, {{"title", "two"}});
    // Edits to a note not yet created go into its creation, with its place and key.
    QCOMPARE(edited->kind, LocalStore::ChangeKind::Create);
    QCOMPARE(edited->seq, created->seq);
    QCOMPARE(edited->idempotencyKey, created->idempotencyKey);
    QCOMPARE(store->outbox().size(), 1);
    QCOMPARE(store->outbox()[0].note.value("title").toString(), QStringLiteral("two"));
    // Deleted before it was ever sent: nothing is left to send.
    QCOMPARE(store->addChange(LocalStore::ChangeKind::Delete, local, {})->seq, 0);
    QVERIFY(store->outbox().isEmpty());

    // The update and then the delete of "a" fold into one delete. It keeps baseRev 5 from the
    // stored base, not from the edited copy.
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "A2", 5));
    const auto removed = store->addChange(LocalStore::ChangeKind::Delete, "a", {});
    QCOMPARE(store->outbox().size(), 1);
    QCOMPARE(removed->kind, LocalStore::ChangeKind::Delete);
    QCOMPARE(removed->baseRev, 5);
}

void TestLocalStore::creationConfirmedTwiceIsKept()
{
    std::unique_ptr<LocalStore> store = openStore();
    const QString local = LocalStore::newLocalId();
    const auto sent = store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "one"}});
    // markSent records what went out with the creation. Below, confirm is called twice with that
    // same change.
    QVERIFY(store->markSent(*sent, {{"title", "one"}}));
    // Two attempts with the same key (the note store's and the engine's) are both answered
    // with the note it made: the second answer finds the change confirmed already.
    QVERIFY(store->confirm(*sent, note("s1", "one", 1)));
    // The second confirm succeeds too, and the view holds one note rather than two.
    QVERIFY(store->confirm(*sent, note("s1", "one", 1)));
    QVERIFY(store->outbox().isEmpty());
    QCOMPARE(store->view(false).size(), 1);
}

void TestLocalStore::noteSentMeanwhileIsNamedByTheServiceId()
{
    std::unique_ptr<LocalStore> store = openStore();
    const QString local = LocalStore::newLocalId();
    const QJsonObject written{{"id", local}, {"title", "one"}};
    const auto sent = store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "one"}});
    // The fourth field is the note as the editor opened it, still under the local id.
    QVERIFY(store->saveDraft(LocalStore::DraftKind::Editor, {local, -1, {{"title", "one!"}}, written}));
    QVERIFY(store->confirm(*sent, note("s1", "one", 1)));
    // serviceId maps a confirmed local id to the service's id. An id the store does not know comes
    // back unchanged.
    QCOMPARE(store->serviceId(local), QStringLiteral("s1"));
    QCOMPARE(store->serviceId(QStringLiteral("a")), QStringLiteral("a"));
    // The draft restored after a kill opens the service's note, never the local id.
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->noteId, QStringLiteral("s1"));
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->opened.value("id").toString(),
             QStringLiteral("s1"));
    // The editor opened before keeps writing its draft under the local id.
    QVERIFY(store->saveDraft(LocalStore::DraftKind::Editor, {local, -1, {{"title", "one!!"}}, written}));
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->noteId, QStringLiteral("s1"));
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->opened.value("id").toString(),
             QStringLiteral("s1"));
}

void TestLocalStore::confirmKeepsALaterChange()
{
    std::unique_ptr<LocalStore> store = openStore();
    const QString local = LocalStore::newLocalId();
    const auto sent = store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "one"}});
    // Unlike sentCreationDeletedHereWaitsAsADeletion, this creation is never marked sent before
    // the later edit.
    QVERIFY(store->saveDraft(LocalStore::DraftKind::Editor, {local, -1, {{"title", "one!"}}}));
    // Edited again while the creation was on its way.
    store->addChange(LocalStore::ChangeKind::Update, local, {{"title", "one, edited"}});
    // Confirming the change as it was first made leaves the newer title in the outbox as an update
    // of "s1" against revision 1. The base now holds the title that was confirmed.
    QVERIFY(store->confirm(*sent, note("s1", "one", 1)));
    const QList<LocalStore::Change> outbox = store->outbox();
    QCOMPARE(outbox.size(), 1);
    QCOMPARE(outbox[0].kind, LocalStore::ChangeKind::Update);
    QCOMPARE(outbox[0].noteId, QStringLiteral("s1"));
    QCOMPARE(outbox[0].baseRev, 1);
    QCOMPARE(outbox[0].note.value("title").toString(), QStringLiteral("one, edited"));
    QCOMPARE(store->base("s1")->value("title").toString(), QStringLiteral("one"));
    QVERIFY(store->draft(LocalStore::DraftKind::Editor));
    QCOMPARE(store->draft(LocalStore::DraftKind::Editor)->noteId, QStringLiteral("s1"));
    // Confirmed as it now is: gone from the outbox.
    QVERIFY(store->confirm(outbox[0], note("s1", "one, edited", 2)));
    QVERIFY(store->outbox().isEmpty());
    QCOMPARE(store->base("s1")->value("rev").toInt(), 2);

    // Deleted here while its creation was on its way: the note there is deleted next.
    const QString other = LocalStore::newLocalId();
    const auto creation = store->addChange(LocalStore::ChangeKind::Create, other, {{"title", "x"}});
    // As in outboxFoldsChangesToOneNote, deleting the unsent creation empties the outbox. The
    // confirm below still records "s2" and puts a deletion of it in the outbox.
    store->addChange(LocalStore::ChangeKind::Delete, other, {});
    QVERIFY(store->confirm(*creation, note("s2", "x", 1)));
    QCOMPARE(store->outbox().size(), 1);
    QCOMPARE(store->outbox()[0].kind, LocalStore::ChangeKind::Delete);
    QCOMPARE(store->outbox()[0].noteId, QStringLiteral("s2"));
}

void TestLocalStore::sentCreationDeletedHereWaitsAsADeletion()
{
    const QString local = LocalStore::newLocalId();
    {
        std::unique_ptr<LocalStore> store = openStore();
        const auto created = store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "x"}});
        // Sent, and no answer came: the note may exist there.
        QVERIFY(store->markSent(*created, {{"title", "x"}}));
        const auto removed = store->addChange(LocalStore::ChangeKind::Delete, local, {});
        QCOMPARE(removed->seq, created->seq);
        QCOMPARE(removed->kind, LocalStore::ChangeKind::Delete);
    }
    // Kept as it was sent, across a restart.
    std::unique_ptr<LocalStore> store = openStore();
    const QList<LocalStore::Change> outbox = store->outbox();
    QCOMPARE(outbox.size(), 1);
    QCOMPARE(outbox[0].kind, LocalStore::ChangeKind::Delete);
    QCOMPARE(outbox[0].noteId, local);
    QVERIFY(!outbox[0].idempotencyKey.isEmpty());
    // What was sent is kept with the deletion, and the deleted note is left out of the view.
    QCOMPARE(outbox[0].sent, QJsonObject({{"title", "x"}}));
    QVERIFY(store->view(false).isEmpty());
}

void TestLocalStore::viewShowsWaitingChanges()
{
    std::unique_ptr<LocalStore> store = openStore();
    // Stored order: the pinned "p", then "a", then "b".
    store->replaceList(false, QJsonArray{note("p", "Pinned", 1, true), note("a", "A", 1),
                                         note("b", "B", 1)},
                       QDateTime::currentDateTimeUtc());
    const QString local = LocalStore::newLocalId();
    store->addChange(LocalStore::ChangeKind::Create, local, {{"title", "New"}, {"pinned", false}});
    QJsonObject archived = note("a", "A", 1);
    archived.insert("archived", true);
    store->addChange(LocalStore::ChangeKind::Update, "a", archived);
    store->addChange(LocalStore::ChangeKind::Update, "b", note("b", "B edited", 1));
    QStringList titles;
    for (const QJsonValue& value : store->view(false))
        titles.append(value.toObject().value("title").toString());
    // The view applies the waiting changes. "p" stays first, the new note follows it, "b" shows
    // its edited title, and "a", archived by its update, moves to view(true).
    QCOMPARE(titles, (QStringList{"Pinned", "New", "B edited"}));
    QCOMPARE(store->view(true).size(), 1);
    QCOMPARE(store->view(true)[0].toObject().value("id").toString(), QStringLiteral("a"));
    QVERIFY(store->isWaiting(local));
    QVERIFY(!store->isWaiting("p"));
    // One creation and two updates, each on a different note.
    QCOMPARE(store->waitingNotes(), 3);
}

void TestLocalStore::sealedForKeyAccountAndNote_data()
{
    // Each row damages the store one way: a wrong key, a note's row renamed, every row moved to
    // another account, or one flipped bit. An open afterwards must fail and give an error.
    QTest::addColumn<QString>("damage");
    QTest::newRow("another key") << "key";
    QTest::newRow("a note's row moved to another note") << "id";
    QTest::newRow("rows moved to another account") << "account";
    QTest::newRow("a flipped byte") << "flip";
}

void TestLocalStore::sealedForKeyAccountAndNote()
{
    QFETCH(QString, damage);
    {
        std::unique_ptr<LocalStore> store = openStore();
        store->replaceList(false, QJsonArray{note("a", "A", 1), note("b", "B", 1)},
                           QDateTime::currentDateTimeUtc());
    }
    // Opening the same folder as a second account must succeed but show none of the first
    // account's notes. It also leaves that account's check row, which the "account" row uses.
    std::unique_ptr<LocalStore> other = openStore(QStringLiteral("eve@example.org"));
    QVERIFY(other);
    // Another account sees nothing of these notes.
    QVERIFY(other->list(false).isEmpty());
    other.reset();

    QByteArray key = kKey;
    QString account = kAccount;
    // Changing the first byte is enough to make the key different.
    if (damage == QLatin1String("key"))
        key[0] = 'x';
    else if (damage == QLatin1String("id"))
        QVERIFY(tamper(folder(), "UPDATE notes SET id = 'c' WHERE id = 'a'"));
    else if (damage == QLatin1String("account")) {
        // Under the name of the other account, whose check row its open made.
        account = QStringLiteral("eve@example.org");
        // Moves every note row to the one account in checks that owns no notes, which is the
        // second account opened above. That account is then the one opened.
        QVERIFY(tamper(folder(), "UPDATE notes SET account = (SELECT account FROM checks WHERE "
                                 "account NOT IN (SELECT account FROM notes))"));
    } else if (damage == QLatin1String("flip"))
        QVERIFY(flipByte(folder()));
    QString error;
    QVERIFY(!LocalStore::open(folder(), key, account, &error));
    QVERIFY(!error.isEmpty());
}

void TestLocalStore::nothingReadableInTheFiles()
{
    std::unique_ptr<LocalStore> store = openStore();
    store->replaceList(false, QJsonArray{note("a", "Zanzibar itinerary", 1)},
                       QDateTime::currentDateTimeUtc());
    store->addChange(LocalStore::ChangeKind::Update, "a", note("a", "Stone Town snorkel", 1));
    store->saveDraft(LocalStore::DraftKind::Composer, {{}, -1, {{"body", "passport number"}}});
    const QString path = LocalStore::databasePath(folder());
    // The log is read along with the database, because recent writes may still sit only in the
    // -wal file. The size check makes sure real bytes were scanned.
    const QByteArray bytes = bytesOf(path) + bytesOf(path + "-wal");
    QVERIFY(bytes.size() > 1000);
    for (const QByteArray& text :
         {QByteArray("Zanzibar"), QByteArray("Ferry"), QByteArray("caf\xc3\xa9"),
          QByteArray("wanderlust"), QByteArray("snorkel"), QByteArray("passport"),
          kAccount.toUtf8(), kKey})
        QVERIFY2(!bytes.contains(text), text.constData());
}

void TestLocalStore::refusesWhatIsNotAFile_data()
{
    // The empty row stands for the folder itself. The "hard" row is handled apart because a hard
    // link is not a symlink.
    QTest::addColumn<QString>("planted");
    QTest::newRow("the database") << "notes.db";
    QTest::newRow("its log") << "notes.db-wal";
    QTest::newRow("its shared memory") << "notes.db-shm";
    QTest::newRow("the folder") << "";
    QTest::newRow("a hard link to the database") << "hard";
}

void TestLocalStore::refusesWhatIsNotAFile()
{
    QFETCH(QString, planted);
    const QString victim = dir->path() + QStringLiteral("/victim");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file's mode is set to 0604 below. Every row ends by checking that its bytes and its
        // mode are unchanged after the refused open.
        file.write("precious");
    }
    QVERIFY(QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    // The store's folder is a symlink to a 0755 directory (0x7755 in Qt's flags). The open must
    // fail without creating a database there and without narrowing the directory to 0700.
    if (planted.isEmpty()) {
        const QString elsewhere = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::Permissions(0x7755)));
        QVERIFY(QFile::link(elsewhere, folder()));
        QVERIFY(!openStore());
        QVERIFY(!QFile::exists(LocalStore::databasePath(elsewhere)));
        QCOMPARE(modeOf(elsewhere), 0755);
        return;
    }
    QVERIFY(QDir().mkpath(folder()));
    if (planted == QLatin1String("hard")) {
        planted = QStringLiteral("notes.db");
        // The database path becomes a second name for the same file. It passes for a plain file,
        // so the store has to tell it apart by other means and still leave the file's bytes and
        // mode alone.
        QCOMPARE(::link(QFile::encodeName(victim).constData(),
                        QFile::encodeName(LocalStore::databasePath(folder())).constData()),
                 0);
        QVERIFY(!LocalStore::open(folder(), kKey, kAccount));
        QCOMPARE(bytesOf(victim), QByteArray("precious"));
        QCOMPARE(modeOf(victim), 0604);
        return;
    }
    // A symlink takes the planted name, and the error must name that file. The link itself is
    // still there afterwards.
    QVERIFY(QFile::link(victim, folder() + u'/' + planted));
    QString error;
    QVERIFY(!LocalStore::open(folder(), kKey, kAccount, &error));
    QVERIFY(error.contains(planted));
    QCOMPARE(bytesOf(victim), QByteArray("precious"));
    QCOMPARE(modeOf(victim), 0604);
    QVERIFY(QFileInfo(folder() + u'/' + planted).isSymLink());
}

void TestLocalStore::filesAreTheUsers()
{
    // A folder that exists already, open to others, is narrowed.
    QVERIFY(QDir().mkpath(folder()));
    // 0x7755 in Qt's permission flags is mode 0755, so the folder starts out readable by others.
    QVERIFY(QFile::setPermissions(folder(), QFileDevice::Permissions(0x7755)));
    std::unique_ptr<LocalStore> store = openStore();
    QVERIFY(store);
    // Writing notes makes sure the -wal and -shm files exist before their modes are checked.
    store->replaceList(false, manyNotes(3), QDateTime::currentDateTimeUtc());
    QCOMPARE(modeOf(folder()), 0700);
    const QString path = LocalStore::databasePath(folder());
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(modeOf(path + "-wal"), 0600);
    QCOMPARE(modeOf(path + "-shm"), 0600);
    store.reset();
    // A file left wider by anyone is narrowed at the next open.
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6644)));
    QVERIFY(openStore());
    QCOMPARE(modeOf(path), 0600);
}

void TestLocalStore::pullOfOneChangedNoteWritesOneRow()
{
    std::unique_ptr<LocalStore> store = openStore();
    QJsonArray notes = manyNotes(5000);
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 5000);
    // The same 5000 notes again write no rows.
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 0);
    // Changed elsewhere: it comes back first in the list, at its new revision.
    QJsonObject changed = notes[2500].toObject();
    changed.insert("title", "Changed elsewhere");
    changed.insert("rev", 2);
    notes.removeAt(2500);
    notes.insert(0, changed);
    // Every other note's position shifts by one, yet one row is written, and the list still reads
    // back in the new order.
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 1);
    QCOMPARE(store->list(false), notes);
    // Deleted elsewhere: one row.
    notes.removeAt(10);
    // Dropping note 10 also writes one row. The reopen below shows the result is on disk.
    QCOMPARE(store->replaceList(false, notes, QDateTime::currentDateTimeUtc()), 1);
    store.reset();
    QCOMPARE(openStore()->list(false), notes);
}

void TestLocalStore::crashMidChangeLeavesItWholeOrAbsent()
{
    {
        std::unique_ptr<LocalStore> store = openStore();
        QVERIFY(store->putBase(note("n", "v0", 0)));
    }
    // The random seed is printed so that a failing run's kill times can be repeated.
    const quint32 start = QRandomGenerator::global()->generate();
    qInfo("kill times from %u", start);
    QRandomGenerator random(start);
    // Both values build up across rounds, since each writer carries on from the revision stored by
    // the one before.
    int lastConfirmed = 0;
    int lastMade = 0;
    for (int round = 0; round < 8; ++round) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QCoreApplication::applicationFilePath(), {"--writer", folder()});
        QVERIFY(writer.waitForStarted());
        // bounded(400) gives 0 to 399, so each kill comes 100 to 499 ms after the start.
        QTest::qWait(100 + int(random.bounded(400)));
        writer.kill(); // SIGKILL, mid-transaction as often as not
        QVERIFY(writer.waitForFinished());
        const QList<QByteArray> lines = writer.readAllStandardOutput().split('\n');
        for (const QByteArray& line : lines)
            if (line.startsWith("confirmed "))
                lastConfirmed = std::max(lastConfirmed, line.mid(10).toInt());
            else if (line.startsWith("made "))
                lastMade = std::max(lastMade, line.mid(5).toInt());

        std::unique_ptr<LocalStore> store = openStore();
        QVERIFY2(store, "the store opens after a kill");
        const QJsonObject base = *store->base("n");
        const int rev = base.value("rev").toInt();
        // Every change whose call returned is there; the base is whole.
        QVERIFY2(rev >= lastConfirmed, qPrintable(QStringLiteral("%1 < %2").arg(rev).arg(lastConfirmed)));
        QCOMPARE(base.value("title").toString(), QStringLiteral("v%1").arg(rev));
        // At most the one change under way waits, made against that very base.
        const QList<LocalStore::Change> outbox = store->outbox();
        QVERIFY(outbox.size() <= 1);
        // A change made is either confirmed or still waiting: never neither.
        QVERIFY(rev >= lastMade || (!outbox.isEmpty() && rev + 1 == lastMade));
        if (!outbox.isEmpty()) {
            QCOMPARE(outbox[0].baseRev, rev);
            QCOMPARE(outbox[0].note.value("title").toString(), QStringLiteral("v%1").arg(rev + 1));
            // The waiting change is dropped so that the next writer starts with an empty outbox
            // and the at-most-one check stays meaningful.
            QVERIFY(store->dropChange(outbox[0]));
        }
    }
    // Without at least one confirmed revision over all rounds, the checks above would prove
    // nothing.
    QVERIFY(lastConfirmed > 0);
}

void TestLocalStore::oldCacheIsImportedOnce()
{
    ClientTestState state;
    state.store.keepsCacheKey = true;
    QVERIFY(openNoteCache(QStringLiteral("tok")));
    const CachedNotes cached{QJsonArray{note("a", "Cached", 1)}, QJsonArray{},
                             QDateTime::fromMSecsSinceEpoch(1765720920000, Qt::UTC)};
    noteCache()->write(cached);
    noteCache()->waitForWrites();
    QVERIFY(QFile::exists(state.cachePath()));

    std::unique_ptr<LocalStore> store = openStore();
    // The import takes the current list and its load time, then removes the old cache file.
    QVERIFY(store->importCache(*noteCache()));
    QCOMPARE(store->list(false), cached.current);
    QCOMPARE(store->loadedAt(false), cached.loadedAt);
    QVERIFY(!QFile::exists(state.cachePath()));
    // Nothing there the next time: the store keeps what it has.
    QVERIFY(store->importCache(*noteCache()));
    QCOMPARE(store->list(false), cached.current);
    closeNoteCache();
}

void TestLocalStore::storeOfTheRunBelongsToTheAccount()
{
    ClientTestState state;
    state.store.keepsCacheKey = true;
    setLocalStoreFolder(folder());
    QVERIFY(openNoteCache(QStringLiteral("tok")));
    noteCache()->write({QJsonArray{note("a", "Cached", 1)}, QJsonArray{},
                        QDateTime::currentDateTimeUtc()});
    noteCache()->waitForWrites();
    // Opening the run's store for the account reads the old cache in and removes its file.
    QVERIFY(openLocalStore(kAccount));
    QCOMPARE(localStore()->list(false).size(), 1); // the cache read in
    QVERIFY(!QFile::exists(state.cachePath()));
    localStore()->addChange(LocalStore::ChangeKind::Create, LocalStore::newLocalId(), {{"title", "x"}});
    LocalStore* before = localStore();
    // A renewed sign-in of the same account keeps the store and what waits in it.
    QVERIFY(openLocalStore(kAccount));
    // The same pointer comes back: the store was not reopened.
    QCOMPARE(localStore(), before);
    closeLocalStore();
    closeNoteCache();

    // The next start, before the service said who is signed in: the last account's store.
    QVERIFY(openLocalStore(QString()));
    QCOMPARE(localStore()->accountName(), kAccount);
    QCOMPARE(localStore()->waitingNotes(), 1);
    // Another account gets a store of its own, empty.
    QVERIFY(openLocalStore(QStringLiteral("eve@example.org")));
    QCOMPARE(localStore()->waitingNotes(), 0);
    QVERIFY(localStore()->list(false).isEmpty());

    // Its key gone: nothing of it can be read, and a store is made anew.
    closeLocalStore();
    // With the cache key cleared, the account's earlier store cannot be read. The open still
    // succeeds, with nothing waiting.
    state.store.cacheKey.clear();
    QVERIFY(openLocalStore(kAccount));
    QCOMPARE(localStore()->waitingNotes(), 0);

    // Forgetting closes the store and deletes its database file.
    forgetLocalStore();
    QVERIFY(!localStore());
    QVERIFY(!QFile::exists(LocalStore::databasePath(folder())));
    setLocalStoreFolder(QString());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Started as "--writer <folder>", this same program runs the child of
    // crashMidChangeLeavesItWholeOrAbsent instead of the tests.
    if (argc == 3 && qstrcmp(argv[1], "--writer") == 0)
        return runWriter(QString::fromLocal8Bit(argv[2]));
    TestLocalStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localstore.moc"
