// The note cache on disk: what it keeps, who may read it, and the files it refuses to show.
#include "notes/notecache.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QTest>

#include <sodium.h>

namespace {

// Session token the cache is opened with; fileWithoutAccountOpens hashes its UTF-8 bytes to build
// the associated data by hand, and unopenableFileIsDeleted opens with a different token to stand
// for another account's file.
const QString kToken = QStringLiteral("tok-reader");

// Notes whose every text is easy to look for in the file.
CachedNotes sampleNotes()
{
    // Two notes that cover a title, body, labels, a pinned flag and a nested checklist, so a round
    // trip shows that nested arrays and booleans come back unchanged.
    const QJsonArray current{
        QJsonObject{{"id", "n1"},
                    {"title", "Zanzibar itinerary"},
                    {"body", "Ferry at dawn, Stone Town café"},
                    {"labels", QJsonArray{"wanderlust"}},
                    {"pinned", true}},
        QJsonObject{
            {"id", "n2"},
            {"title", "Packing"},
            {"checklist", QJsonArray{QJsonObject{{"text", "snorkel mask"}, {"done", false}}}}},
    };
    // The archived list holds its own note, so a read that mixed up or dropped one of the lists
    // would fail the comparisons.
    const QJsonArray archived{QJsonObject{{"id", "n9"}, {"title", "Old passport number"}}};
    // A fixed millisecond value makes the loadedAt comparison exact; fileWithoutAccountOpens
    // writes the same number as "loaded_at" in its hand-built file.
    return {current, archived, QDateTime::fromMSecsSinceEpoch(1765720920000)};
}

// Fragments of every text in sampleNotes; fileIsTheUsersAndSealed requires none of them in the
// file's bytes. The accented word is given as raw UTF-8 because it is matched against raw file
// bytes.
const QList<QByteArray> kSecretTexts{"Zanzibar",   "Ferry at dawn", "caf\xc3\xa9",
                                     "wanderlust", "snorkel",       "passport"};

// A file that cannot be opened yields an empty array, so a missing file and an empty one look the
// same to callers.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// write can still be in flight when it returns (newestWriteWins and forgetRemovesFileAndKey rely
// on this), so the wait is needed before the file's bytes are inspected or the cache is reopened.
void writeAndWait(const CachedNotes& notes)
{
    noteCache()->write(notes);
    noteCache()->waitForWrites();
}

} // namespace

class TestNoteCache : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTripKeepsBothLists();
    void accountKeptBesideTheNotes();
    void fileWithoutAccountOpens();
    void fileIsTheUsersAndSealed();
    void unopenableFileIsDeleted_data();
    void unopenableFileIsDeleted();
    void noCredentialStoreNoCache_data();
    void noCredentialStoreNoCache();
    void newestWriteWins();
    void forgetRemovesFileAndKey();
    void linkAtThePathIsNeverFollowed();

private:
    // Fake credential store and cache path; init makes a new one for each test and cleanup deletes
    // it, so nothing carries over between tests.
    ClientTestState* state = nullptr;
};

void TestNoteCache::init()
{
    state = new ClientTestState;
    // Lets the fake store keep the generated cache key; noCredentialStoreNoCache turns this off
    // for one of its rows.
    state->store.keepsCacheKey = true;
}

void TestNoteCache::cleanup()
{
    delete state;
    state = nullptr;
}

void TestNoteCache::roundTripKeepsBothLists()
{
    QVERIFY(openNoteCache(kToken));
    // The first open makes a key of kKeyBytes and puts it in the store.
    QCOMPARE(state->store.cacheKey.size(), NoteCache::kKeyBytes);
    // Returns nothing while no file exists yet.
    QVERIFY(!noteCache()->read()); // nothing written yet
    writeAndWait(sampleNotes());

    // The next run opens it with the key from the store.
    const QByteArray key = state->store.cacheKey;
    // The key is copied before closing so the check after reopening proves the stored key is
    // reused rather than replaced.
    closeNoteCache();
    QVERIFY(openNoteCache(kToken));
    QCOMPARE(state->store.cacheKey, key);
    const std::optional<CachedNotes> read = noteCache()->read();
    QVERIFY(read);
    QCOMPARE(read->current, sampleNotes().current);
    QCOMPARE(read->archived, sampleNotes().archived);
    QCOMPARE(read->loadedAt, sampleNotes().loadedAt);
}

void TestNoteCache::accountKeptBesideTheNotes()
{
    QVERIFY(openNoteCache(kToken));
    CachedNotes notes = sampleNotes();
    notes.account = {QStringLiteral("Ann Lee"), QStringLiteral("ann@x.org"),
                     QStringLiteral("Team  \u00B7  Tesselo included")};
    writeAndWait(notes);
    // The address must not appear in clear text, so the account has to be sealed together with the
    // notes.
    QVERIFY(!fileBytes(state->cachePath()).contains("ann@x.org"));
    closeNoteCache();
    QVERIFY(openNoteCache(kToken));
    const std::optional<CachedNotes> read = noteCache()->read();
    QVERIFY(read);
    QVERIFY(read->account == notes.account);
    QCOMPARE(read->current, notes.current);
}

void TestNoteCache::fileWithoutAccountOpens()
{
    // A file sealed before the account was kept beside the notes, byte for byte as it was
    // written then: it opens, with no account.
    QVERIFY(openNoteCache(kToken));
    // Opening and closing only makes the store generate a key; the file is then sealed by hand
    // with that key.
    closeNoteCache();
    const QByteArray key = state->store.cacheKey;
    // The key must be exactly the XChaCha20-Poly1305 key size, because it is passed straight to
    // libsodium below.
    QCOMPARE(key.size(), int(crypto_aead_xchacha20poly1305_ietf_KEYBYTES));
    // Plaintext with no account field, in compact JSON, with loaded_at stored as a JSON number.
    const QByteArray plain = QJsonDocument(QJsonObject{{"loaded_at", 1765720920000.0},
                                                       {"current", sampleNotes().current},
                                                       {"archived", sampleNotes().archived}})
                                 .toJson(QJsonDocument::Compact);
    // The file starts with this mark, and the same mark also begins the associated data.
    const QByteArray mark("LKPC1");
    QByteArray accountHash(crypto_generichash_BYTES, Qt::Uninitialized);
    // Unkeyed generic hash of the token bytes; nothing about the account is stored in the file
    // except what is bound through this hash.
    crypto_generichash(reinterpret_cast<unsigned char*>(accountHash.data()), accountHash.size(),
                       reinterpret_cast<const unsigned char*>(kToken.toUtf8().constData()),
                       kToken.toUtf8().size(), nullptr, 0);
    // Associated data is the mark followed by the account hash, so a file sealed for one token
    // fails authentication when it is opened with another.
    const QByteArray associated = mark + accountHash;
    QByteArray nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, Qt::Uninitialized);
    // A fresh random nonce of NPUBBYTES (24 bytes) for this single seal.
    randombytes_buf(nonce.data(), nonce.size());
    // The ciphertext is the plaintext length plus ABYTES for the Poly1305 tag; for example, a
    // 300-byte plaintext gives 316 sealed bytes.
    QByteArray sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long sealedLength = 0;
    // The nullptr is libsodium's unused nsec argument.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &sealedLength,
        reinterpret_cast<const unsigned char*>(plain.constData()), plain.size(),
        reinterpret_cast<const unsigned char*>(associated.constData()), associated.size(),
        nullptr, reinterpret_cast<const unsigned char*>(nonce.constData()),
        reinterpret_cast<const unsigned char*>(key.constData()));
    QFile file(state->cachePath());
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // On-disk layout: mark, then nonce, then ciphertext with its tag.
    file.write(mark + nonce + sealed);
    file.close();

    QVERIFY(openNoteCache(kToken));
    const std::optional<CachedNotes> read = noteCache()->read();
    QVERIFY(read);
    QCOMPARE(read->current, sampleNotes().current);
    QCOMPARE(read->archived, sampleNotes().archived);
    QCOMPARE(read->loadedAt, sampleNotes().loadedAt);
    // A file with no account field opens and reports an empty account instead of being rejected.
    QVERIFY(read->account.isEmpty());
}

void TestNoteCache::fileIsTheUsersAndSealed()
{
    QVERIFY(openNoteCache(kToken));
    writeAndWait(sampleNotes());
    const QString path = state->cachePath();
    QCOMPARE(noteCache()->path(), path);

    // The user bits are masked out, and exactly owner read and write must remain: any
    // owner-execute, group or other bit makes the comparison fail.
    QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    // The directory must give group and others neither read nor search access.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
             QFileDevice::Permissions());

    const QByteArray bytes = fileBytes(path);
    QVERIFY(!bytes.isEmpty());
    // QVERIFY2 prints the fragment that was found when a check fails.
    for (const QByteArray& text : kSecretTexts)
        QVERIFY2(!bytes.contains(text), text.constData());
    // Neither the cache key nor the token may appear in the file.
    QVERIFY(!bytes.contains(state->store.cacheKey));
    QVERIFY(!bytes.contains(kToken.toUtf8()));
}

void TestNoteCache::unopenableFileIsDeleted_data()
{
    QTest::addColumn<QString>("damage");
    // Five ways a file can become impossible to open: corrupted, truncated, foreign, sealed for
    // another account, or orphaned from its key.
    QTest::newRow("a flipped byte") << "flip";
    QTest::newRow("cut short") << "truncate";
    QTest::newRow("not a cache") << "garbage";
    QTest::newRow("another account's") << "account";
    QTest::newRow("its key gone") << "key";
}

void TestNoteCache::unopenableFileIsDeleted()
{
    QFETCH(QString, damage);
    QVERIFY(openNoteCache(kToken));
    writeAndWait(sampleNotes());
    const QString path = state->cachePath();
    // The sealed bytes are kept so each row can damage them and write them back.
    QByteArray bytes = fileBytes(path);
    // Closing first makes the open below start the way a fresh run would, with the damaged file on
    // disk.
    closeNoteCache();

    QString token = kToken;
    // flip XORs the low bit of the middle byte (for a 200-byte file that is index 100), so
    // authentication fails. truncate drops the last 20 bytes. garbage replaces everything with
    // plain JSON that has no mark. account keeps the bytes and opens with another token. key
    // clears the stored key.
    if (damage == QLatin1String("flip"))
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x01);
    else if (damage == QLatin1String("truncate"))
        bytes.chop(20);
    else if (damage == QLatin1String("garbage"))
        bytes = "{\"current\":[{\"title\":\"planted\"}],\"archived\":[],\"loaded_at\":1}";
    else if (damage == QLatin1String("account"))
        token = QStringLiteral("tok-someone-else");
    else if (damage == QLatin1String("key"))
        state->store.cacheKey.clear();
    {
        // The scope closes the QFile, so the bytes are on disk before the cache is opened again.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Opening still succeeds in every row, even with the key cleared; only reading the old file
    // fails.
    QVERIFY(openNoteCache(token));
    QVERIFY(!noteCache()->read());
    // The unreadable file is deleted rather than left in place.
    QVERIFY(!QFile::exists(path));
    // The cache works again from the next write on.
    writeAndWait(sampleNotes());
    QVERIFY(noteCache()->read());
}

void TestNoteCache::noCredentialStoreNoCache_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("keepsKey");
    // Two rows: a store that refuses outright, and a store that is available but does not keep the
    // key.
    QTest::newRow("store refuses") << false << true;
    QTest::newRow("store keeps no key") << true << false;
}

void TestNoteCache::noCredentialStoreNoCache()
{
    QFETCH(bool, available);
    QFETCH(bool, keepsKey);
    state->store.available = available;
    state->store.keepsCacheKey = keepsKey;
    // Without a stored key there is no cache object and no file at all, not even an empty one.
    QVERIFY(!openNoteCache(kToken));
    QVERIFY(!noteCache());
    QVERIFY(!QFile::exists(state->cachePath()));
}

void TestNoteCache::newestWriteWins()
{
    QVERIFY(openNoteCache(kToken));
    CachedNotes notes = sampleNotes();
    // Twenty writes are queued without waiting; the last one carries id "19".
    for (int i = 0; i < 20; ++i) {
        notes.current = QJsonArray{QJsonObject{{"id", QString::number(i)}}};
        noteCache()->write(notes);
    }
    noteCache()->waitForWrites();
    // After the queue drains, only the last write's contents remain in the file.
    QCOMPARE(noteCache()->read()->current, notes.current);
}

void TestNoteCache::forgetRemovesFileAndKey()
{
    QVERIFY(openNoteCache(kToken));
    // A write still under way when the user signs out must not bring the file back.
    CachedNotes large = sampleNotes();
    // Twenty thousand extra notes make the write take long enough that forgetNoteCache runs while
    // it is still under way.
    for (int i = 0; i < 20000; ++i)
        large.current.append(QJsonObject{{"id", QString::number(i)}, {"title", "x"}});
    noteCache()->write(large);
    forgetNoteCache();
    QVERIFY(!noteCache());
    QVERIFY(!QFile::exists(state->cachePath()));
    // Forgetting also clears the key held in the credential store.
    QVERIFY(state->store.cacheKey.isEmpty());
}

void TestNoteCache::linkAtThePathIsNeverFollowed()
{
    QVERIFY(openNoteCache(kToken));
    // A link planted where the cache goes, pointing at a file of the user's.
    const QString path = state->cachePath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // The target is placed in the cache's own directory so the link can point at it.
    const QString victim = QFileInfo(path).absolutePath() + QStringLiteral("/victim.txt");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // QFile::link(target, linkName) puts a symbolic link at the exact path the cache writes to.
    QVERIFY(QFile::link(victim, path));

    // Writing must not go through the link: the target keeps its bytes and the path stays a link.
    writeAndWait(sampleNotes());
    QCOMPARE(fileBytes(victim), QByteArray("precious"));
    QVERIFY(QFileInfo(path).isSymLink());
    // A link at the path is not read as a cache file, and reading it leaves the target untouched.
    QVERIFY(!noteCache()->read());
    QCOMPARE(fileBytes(victim), QByteArray("precious"));
}

QTEST_GUILESS_MAIN(TestNoteCache)
#include "tst_notecache.moc"
