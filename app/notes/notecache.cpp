// The note cache: the signed-in account's lists on disk, sealed, and the cache of this run.
#include "notes/notecache.h"

#include "notes/storefiles.h"
#include "session/tokenstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <sodium.h>

namespace {

// The file starts with this mark, then the nonce, then the sealed JSON.
const QByteArray kMark = QByteArrayLiteral("LKPC1");
// A sealed file holds the mark, the nonce, then the ciphertext with its tag, so 100 bytes of JSON
// make a file of 5 + kNonceBytes + 100 + kTagBytes bytes.
constexpr qsizetype kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Far above any board; a larger file is not read into memory.
constexpr qint64 kLargestFile = qint64(512) * 1024 * 1024;

// Empty unless setNoteCachePath set it; noteCachePath then falls back to the app data location.
QString overriddenPath;
// The one open cache. noteCache() hands out its raw pointer, which closeNoteCache and
// openNoteCache invalidate.
std::unique_ptr<NoteCache> activeCache;

void removeFile(const QString& path)
{
    QFile::remove(path);
}

QByteArray encode(const CachedNotes& notes)
{
    // loaded_at is stored as milliseconds since the epoch in a JSON number; the account is written
    // only when it is not empty.
    QJsonObject object{{QStringLiteral("loaded_at"), double(notes.loadedAt.toMSecsSinceEpoch())},
                       {QStringLiteral("current"), notes.current},
                       {QStringLiteral("archived"), notes.archived}};
    if (!notes.account.isEmpty())
        object.insert(QStringLiteral("account"), notes.account.toJson());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<CachedNotes> decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Anything other than an object with a numeric loaded_at and two arrays reads as no cache.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue loadedAt = object.value(QStringLiteral("loaded_at"));
    const QJsonValue current = object.value(QStringLiteral("current"));
    const QJsonValue archived = object.value(QStringLiteral("archived"));
    if (!loadedAt.isDouble() || !current.isArray() || !archived.isArray())
        return std::nullopt;
    // Files written before the account was kept have none: they open all the same.
    return CachedNotes{current.toArray(), archived.toArray(),
                       QDateTime::fromMSecsSinceEpoch(qint64(loadedAt.toDouble())),
                       Account::fromJson(object.value(QStringLiteral("account")).toObject())};
}

} // namespace

NoteCache::NoteCache(QString path, const QByteArray& key, const QByteArray& account)
    : filePath(std::move(path)), key(key)
{
    // The account binding is the additional data of every seal and open, so a file written for one
    // account fails to open for another.
    associated = bindingOf(account);
    // A single writer thread runs writePending, so writes to the file never overlap.
    writer.setMaxThreadCount(1);
}

// Hashes the account bytes with libsodium's generic hash and prefixes the mark, so only the hash
// of the account is held.
QByteArray NoteCache::bindingOf(const QByteArray& account)
{
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    QByteArray accountHash(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(accountHash.data()), accountHash.size(),
                       reinterpret_cast<const unsigned char*>(account.constData()), account.size(),
                       nullptr, 0);
    return kMark + accountHash;
}

bool NoteCache::isFor(const QByteArray& account) const
{
    return associated == bindingOf(account);
}

NoteCache::~NoteCache()
{
    // Queued writes finish before the key is wiped, because writePending seals with it on the
    // writer thread.
    writer.waitForDone();
    sodium_memzero(key.data(), key.size());
}

// Fresh random bytes of kKeyBytes, the length that open requires.
QByteArray NoteCache::makeKey()
{
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    QByteArray fresh(kKeyBytes, Qt::Uninitialized);
    randombytes_buf(fresh.data(), fresh.size());
    return fresh;
}

QByteArray NoteCache::seal(const QByteArray& plain) const
{
    QByteArray sealed(kMark.size() + kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::copy(kMark.cbegin(), kMark.cend(), out);
    unsigned char* nonce = out + kMark.size();
    // A new random nonce is drawn for every write and stored in the file, so open can read it
    // back.
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &sealedLength,
        reinterpret_cast<const unsigned char*>(plain.constData()), plain.size(),
        reinterpret_cast<const unsigned char*>(associated.constData()), associated.size(), nullptr,
        nonce, reinterpret_cast<const unsigned char*>(key.constData()));
    return sealed;
}

std::optional<QByteArray> NoteCache::open(const QByteArray& sealed) const
{
    // Rejects a key of the wrong length, a file too short to hold mark, nonce and tag, and a file
    // without the mark, all before any decryption.
    if (key.size() != kKeyBytes || sealed.size() < kMark.size() + kNonceBytes + kTagBytes ||
        !sealed.startsWith(kMark))
        return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData()) + kMark.size();
    const qsizetype cipherLength = sealed.size() - kMark.size() - kNonceBytes;
    // cipherLength includes the tag, so the plain text is that much shorter; the size check above
    // keeps this from going negative.
    QByteArray plain(cipherLength - kTagBytes, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    // Fails on a wrong key, a different account binding or any changed byte, and then nothing is
    // returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plainLength, nullptr,
            nonce + kNonceBytes, cipherLength,
            reinterpret_cast<const unsigned char*>(associated.constData()), associated.size(),
            nonce, reinterpret_cast<const unsigned char*>(key.constData())) != 0)
        return std::nullopt;
    plain.truncate(qsizetype(plainLength));
    return plain;
}

std::optional<CachedNotes> NoteCache::read()
{
    // Waits for queued writes, so the file read is the latest one written.
    waitForWrites();
    // Never read through a link planted at the path.
    if (!isRegularOrAbsent(filePath))
        return std::nullopt;
    QFile file(filePath);
    if (!file.exists())
        return std::nullopt;
    std::optional<CachedNotes> notes;
    // A file over kLargestFile, or one that cannot be opened, leaves notes empty and is removed
    // below.
    if (file.size() <= kLargestFile && file.open(QIODevice::ReadOnly))
        if (const std::optional<QByteArray> plain = open(file.readAll()))
            notes = decode(*plain);
    file.close();
    // Another account's, damaged, or sealed with a key that is gone: never shown, never kept.
    if (!notes)
        removeFile(filePath);
    return notes;
}

// Coalesces writes: only the newest notes are kept, and a task starts only when none is queued; a
// queued task picks up whatever is pending when it runs. After erase nothing is written.
void NoteCache::write(const CachedNotes& notes)
{
    QMutexLocker lock(&pendingLock);
    if (erased)
        return;
    pending = notes;
    if (writeQueued)
        return;
    writeQueued = true;
    writer.start([this] { writePending(); });
}

void NoteCache::writePending()
{
    for (;;) {
        std::optional<CachedNotes> notes;
        {
            QMutexLocker lock(&pendingLock);
            // Takes the pending notes under the lock but seals and writes them outside it, so
            // write() never waits on the disk. writeQueued is cleared under the same lock, so
            // notes set just after this check start a new task.
            notes.swap(pending);
            if (!notes || erased) {
                writeQueued = false;
                return;
            }
        }
        const QByteArray sealed = seal(encode(*notes));
        // When the folder cannot be made private or the path is not a plain file, this snapshot is
        // dropped and the loop moves on to any newer one.
        const QFileInfo info(filePath);
        // The directory too is the user's own: nobody else may list or replace the file. A
        // link (or anything but a file) at the path is never written through: the atomic
        // write would replace what it points at.
        if (!makePrivateFolder(info.absolutePath()) || !isRegularOrAbsent(filePath))
            continue;
        // QSaveFile writes to a temporary file and replaces the cache only on commit, so a failed
        // write leaves the previous file in place.
        QSaveFile file(filePath);
        // Narrowed before a byte is written, so the sealed text is never readable by others.
        if (file.open(QIODevice::WriteOnly) &&
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) &&
            file.write(sealed) == sealed.size())
            file.commit();
        else
            file.cancelWriting();
    }
}

void NoteCache::waitForWrites()
{
    writer.waitForDone();
}

// erased is set under the lock before waiting, so writePending stops at its next check and later
// write() calls do nothing; the file is removed only once the writer is done.
void NoteCache::erase()
{
    {
        QMutexLocker lock(&pendingLock);
        erased = true;
        pending.reset();
    }
    waitForWrites();
    removeFile(filePath);
}

QString noteCachePath()
{
    if (!overriddenPath.isEmpty())
        return overriddenPath;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/notes.cache");
}

void setNoteCachePath(const QString& path)
{
    overriddenPath = path;
}

NoteCache* noteCache()
{
    return activeCache.get();
}

// Replaces any open cache. An empty token or an unreadable key store opens nothing. A stored key
// of the wrong length can open no file, so the file is removed and a new key stored before the
// cache is made.
bool openNoteCache(const QString& token)
{
    closeNoteCache();
    if (token.isEmpty())
        return false;
    std::optional<QByteArray> key = tokenStore().readCacheKey();
    if (!key)
        return false;
    if (key->size() != NoteCache::kKeyBytes) {
        // No key (or a mangled one): whatever file is there can never be opened.
        removeFile(noteCachePath());
        key = NoteCache::makeKey();
        if (!tokenStore().writeCacheKey(*key))
            return false;
    }
    activeCache = std::make_unique<NoteCache>(noteCachePath(), *key, token.toUtf8());
    // The cache keeps its own copy of the key, so this local copy is wiped.
    sodium_memzero(key->data(), key->size());
    return true;
}

void closeNoteCache()
{
    activeCache.reset();
}

// Erases through the open cache to stop its writes, then removes the file again in case no cache
// was open, and drops the stored key.
void forgetNoteCache()
{
    if (activeCache)
        activeCache->erase();
    closeNoteCache();
    removeFile(noteCachePath());
    tokenStore().removeCacheKey();
}
