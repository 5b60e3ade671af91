/*
 * Opens, checks and seals the local SQLite store of one account. open makes the files private and
 * creates the tables, then loadRows proves the key and reads every note, list time and outbox
 * change before the owner record is written. Every sealed value passes through sealFor and
 * openFor, which bind a purpose, the account and an id into the associated data, so a value opens
 * only where it was written.
 */
#include "notes/localstore.h"

#include "notes/storefiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <sodium.h>

namespace {

// Sealed values start with this mark, then the nonce, then the sealed compact JSON.
const QByteArray kMark = QByteArrayLiteral("LKPS1");
// The nonce and tag sizes of libsodium's XChaCha20-Poly1305 are 24 and 16 bytes, so a sealed value
// is 45 bytes longer than its JSON.
constexpr qsizetype kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
const QString kLocalPrefix = QStringLiteral("local:");
const char* const kFileName = "notes.db";
// The companion files SQLite makes beside the database.
const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

QString overriddenFolder;

} // namespace

LocalStore::LocalStore() = default;

// The key is wiped first. The row writer query and the inner database handle are released before
// removeDatabase, since Qt warns when a connection is removed while queries or handles still use
// it.
LocalStore::~LocalStore()
{
    sodium_memzero(key.data(), size_t(key.size()));
    rowWriter.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

QString LocalStore::databasePath(const QString& folder)
{
    return folder + u'/' + QLatin1String(kFileName);
}

// Works on paths alone, without opening the store, so it needs no key.
void LocalStore::erase(const QString& folder)
{
    const QString path = databasePath(folder);
    removeEntry(path);
    for (const char* companion : kCompanions)
        removeEntry(path + QLatin1String(companion));
}

// Gives, for example, local: followed by a 36-character UUID without braces; isLocalId tells such
// ids by the prefix alone.
QString LocalStore::newLocalId()
{
    return kLocalPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool LocalStore::isLocalId(const QString& id)
{
    return id.startsWith(kLocalPrefix);
}

// The key is checked before anything touches disk. The owner record is written only after prepare
// and loadRows both succeed, so a store that failed to open never names the account as the last
// one.
std::unique_ptr<LocalStore> LocalStore::open(const QString& folder, const QByteArray& key,
                                             const QString& account, QString* error,
                                             bool* unreadable)
{
    if (unreadable)
        *unreadable = false;
    // Without libsodium nothing can be sealed or opened, so the process stops.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    if (key.size() != kKeyBytes || account.isEmpty()) {
        if (error)
            *error = QStringLiteral("No key for the local store.");
        return nullptr;
    }
    std::unique_ptr<LocalStore> store(new LocalStore);
    store->key = key;
    store->account = account;
    // accountKey is the hex of a default-size BLAKE2b hash of the account's UTF-8 text: 32 bytes,
    // so 64 hex characters, the same for the same account on every run.
    QByteArray hash(crypto_generichash_BYTES, Qt::Uninitialized);
    const QByteArray name = account.toUtf8();
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), size_t(hash.size()),
                       reinterpret_cast<const unsigned char*>(name.constData()),
                       size_t(name.size()), nullptr, 0);
    store->accountKey = QString::fromLatin1(hash.toHex());
    // unreadable reports sealedElsewhere, which prepare sets for a damaged file and loadRows for a
    // value no key opens; any other failure leaves it false.
    if (!store->prepare(folder, error) || !store->loadRows(error)) {
        if (unreadable)
            *unreadable = store->sealedElsewhere;
        return nullptr;
    }
    // Recorded without the account bound in, so that it can be read before it is known.
    store->account.clear();
    // Bound to purpose owner, an empty account and an empty id, which is exactly what lastAccount
    // opens it with.
    const QByteArray owner = store->sealFor("owner", QString(), {{"account", account}});
    store->account = account;
    QSqlQuery query(QSqlDatabase::database(store->connection, false));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO owner (id, sealed) VALUES (1, ?)"));
    query.addBindValue(owner);
    if (!query.exec())
        return nullptr;
    return store;
}

// Returns empty on any failure: no file, a key of the wrong size, no owner row, or a record the
// key does not open. It runs prepare but not loadRows, so no account's check value is read or
// written here.
QString LocalStore::lastAccount(const QString& folder, const QByteArray& key)
{
    if (sodium_init() < 0 || key.size() != kKeyBytes ||
        !QFile::exists(databasePath(folder)))
        return {};
    std::unique_ptr<LocalStore> store(new LocalStore);
    store->key = key;
    if (!store->prepare(folder, nullptr))
        return {};
    QSqlQuery query(QSqlDatabase::database(store->connection, false));
    if (!query.exec(QStringLiteral("SELECT sealed FROM owner WHERE id = 1")) || !query.next())
        return {};
    const std::optional<QJsonObject> owner =
        store->openFor("owner", QString(), query.value(0).toByteArray());
    return owner ? owner->value(QStringLiteral("account")).toString() : QString();
}

// A companion path that exists as anything but a regular file is refused, and existing companions
// are made private, before SQLite can open or follow them.
bool LocalStore::prepare(const QString& folder, QString* error)
{
    if (!makePrivateFolder(folder, error))
        return false;
    const QString path = databasePath(folder);
    for (const char* companion : kCompanions) {
        const QString companionPath = path + QLatin1String(companion);
        if (!isRegularOrAbsent(companionPath) ||
            (QFile::exists(companionPath) && !makePrivateFile(companionPath, error))) {
            if (error)
                *error = QStringLiteral("%1 is not a regular file.").arg(companionPath);
            return false;
        }
    }
    // Made 0600 before SQLite opens it; SQLite gives its companions the database's mode.
    if (!makePrivateFile(path, error))
        return false;

    // A counter shared by every store in the process gives each one its own connection name, for
    // example larkpad-localstore-0 and then larkpad-localstore-1, so two open stores never share a
    // QSqlDatabase connection.
    static QAtomicInt connections;
    connection = QStringLiteral("larkpad-localstore-%1").arg(connections.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    const QStringList statements{
        QStringLiteral("PRAGMA journal_mode=WAL"),
        QStringLiteral("PRAGMA synchronous=FULL"),
        QStringLiteral("PRAGMA foreign_keys=OFF"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS checks (account TEXT PRIMARY KEY, "
                       "sealed BLOB NOT NULL)"),
        // The account opened last, for a start that has not asked the service who it is.
        QStringLiteral("CREATE TABLE IF NOT EXISTS owner (id INTEGER PRIMARY KEY CHECK (id = 1), "
                       "sealed BLOB NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS notes (account TEXT NOT NULL, id TEXT NOT "
                       "NULL, archived INTEGER NOT NULL, position REAL NOT NULL, rev INTEGER "
                       "NOT NULL, sealed BLOB NOT NULL, PRIMARY KEY (account, id))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY "
                       "AUTOINCREMENT, account TEXT NOT NULL, note_id TEXT NOT NULL, kind TEXT "
                       "NOT NULL, version INTEGER NOT NULL, base_rev INTEGER NOT NULL, "
                       "idempotency_key TEXT NOT NULL, sealed BLOB NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS drafts (account TEXT NOT NULL, kind TEXT NOT "
                       "NULL, note_id TEXT NOT NULL, base_rev INTEGER NOT NULL, sealed BLOB NOT "
                       "NULL, PRIMARY KEY (account, kind))"),
        // The account's name, e-mail and plan, so that an offline start shows its menu.
        QStringLiteral("CREATE TABLE IF NOT EXISTS profile (account TEXT PRIMARY KEY, sealed "
                       "BLOB NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS lists (account TEXT NOT NULL, archived "
                       "INTEGER NOT NULL, loaded_at INTEGER NOT NULL, PRIMARY KEY (account, "
                       "archived))"),
    };
    for (const QString& statement : statements) {
        if (!query.exec(statement)) {
            if (error)
                *error = query.lastError().text();
            // SQLITE_NOTADB: a damaged file, which nothing will open again.
            sealedElsewhere = query.lastError().nativeErrorCode() == QLatin1String("26");
            return false;
        }
    }
    return true;
}

// The output is the mark, a fresh random 24-byte nonce, then the ciphertext with its 16-byte tag:
// sealing {} (2 bytes) gives 5 + 24 + 2 + 16 = 47 bytes. The NUL bytes keep purpose, account and
// id apart in the associated data.
QByteArray LocalStore::sealFor(const char* purpose, const QString& id,
                               const QJsonObject& object) const
{
    const QByteArray plain = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QByteArray associated = kMark + purpose + '\0' + account.toUtf8() + '\0' + id.toUtf8();
    QByteArray sealed(kMark.size() + kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::copy(kMark.cbegin(), kMark.cend(), out);
    unsigned char* nonce = out + kMark.size();
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &sealedLength,
        reinterpret_cast<const unsigned char*>(plain.constData()), size_t(plain.size()),
        reinterpret_cast<const unsigned char*>(associated.constData()), size_t(associated.size()),
        nullptr, nonce, reinterpret_cast<const unsigned char*>(key.constData()));
    return sealed;
}

std::optional<QJsonObject> LocalStore::openFor(const char* purpose, const QString& id,
                                               const QByteArray& sealed) const
{
    // Anything shorter than mark, nonce and tag together (45 bytes), or without the mark, is
    // refused before decryption.
    if (sealed.size() < kMark.size() + kNonceBytes + kTagBytes || !sealed.startsWith(kMark))
        return std::nullopt;
    const QByteArray associated = kMark + purpose + '\0' + account.toUtf8() + '\0' + id.toUtf8();
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData()) + kMark.size();
    const qsizetype cipherLength = sealed.size() - kMark.size() - kNonceBytes;
    QByteArray plain(cipherLength - kTagBytes, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    // Fails, giving nullopt, for a wrong key, any changed byte, or a purpose, account or id other
    // than those it was sealed with.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plainLength, nullptr,
            nonce + kNonceBytes, size_t(cipherLength),
            reinterpret_cast<const unsigned char*>(associated.constData()),
            size_t(associated.size()), nonce,
            reinterpret_cast<const unsigned char*>(key.constData())) != 0)
        return std::nullopt;
    plain.truncate(qsizetype(plainLength));
    const QJsonDocument document = QJsonDocument::fromJson(plain);
    // The decrypted JSON text is wiped once parsed; only the parsed object is kept.
    sodium_memzero(plain.data(), size_t(plain.size()));
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// Runs work between begin and commit. A false from work or a failed commit rolls everything back
// and returns false, so the caller sees all of work's writes or none.
bool LocalStore::inTransaction(const std::function<bool()>& work)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.transaction())
        return false;
    if (work() && db.commit())
        return true;
    db.rollback();
    return false;
}

bool LocalStore::loadRows(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // What no key at hand will ever open, as opposed to a failure that may pass (the database
    // busy in another instance, a disk error): only such a store may be made anew.
    const auto unreadable = [this, &fail](const QString& why) {
        sealedElsewhere = true;
        return fail(why);
    };
    // A value sealed when the account's rows were first written tells a wrong key at once.
    QSqlQuery check(db);
    check.prepare(QStringLiteral("SELECT sealed FROM checks WHERE account = ?"));
    check.addBindValue(accountKey);
    if (!check.exec())
        return fail(check.lastError().text());
    // A check value that exists but does not open means the key differs. A missing one means this
    // account's rows are written for the first time, so an empty object is sealed as the check
    // now.
    if (check.next()) {
        if (!openFor("check", accountKey, check.value(0).toByteArray()))
            return unreadable(QStringLiteral("The local store was sealed with another key."));
    } else {
        QSqlQuery write(db);
        write.prepare(QStringLiteral("INSERT INTO checks (account, sealed) VALUES (?, ?)"));
        write.addBindValue(accountKey);
        write.addBindValue(sealFor("check", accountKey, QJsonObject()));
        if (!write.exec())
            return fail(write.lastError().text());
    }

    QSqlQuery query(db);
    query.prepare(
        QStringLiteral("SELECT id, archived, position, sealed FROM notes WHERE account = ?"));
    query.addBindValue(accountKey);
    if (!query.exec())
        return fail(query.lastError().text());
    // Every note is opened now: a single note that does not open refuses the whole store rather
    // than showing part of a list.
    while (query.next()) {
        const QString id = query.value(0).toString();
        const std::optional<QJsonObject> note = openFor("note", id, query.value(3).toByteArray());
        if (!note)
            return unreadable(QStringLiteral("A note of the local store does not open."));
        rows.insert(id, Row{*note, query.value(1).toBool(), query.value(2).toDouble()});
    }
    query.prepare(QStringLiteral("SELECT archived, loaded_at FROM lists WHERE account = ?"));
    query.addBindValue(accountKey);
    if (!query.exec())
        return fail(query.lastError().text());
    // loaded[1] holds the archived list's time and loaded[0] the other list's; a list never loaded
    // keeps an invalid QDateTime.
    while (query.next())
        loaded[query.value(0).toBool() ? 1 : 0] =
            QDateTime::fromMSecsSinceEpoch(query.value(1).toLongLong(), Qt::UTC);
    // Every change and draft must open too: a store that cannot be read whole is not used.
    bool changesOpen = false;
    readOutbox(&changesOpen);
    if (!changesOpen)
        return unreadable(QStringLiteral("A change of the local store does not open."));
    return true;
}

// Returns the folder set by setLocalStoreFolder when there is one, otherwise the application's
// writable data location.
QString localStoreFolder()
{
    if (!overriddenFolder.isEmpty())
        return overriddenFolder;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void setLocalStoreFolder(const QString& folder)
{
    overriddenFolder = folder;
}

// Replaces the account's single profile row. It is sealed with purpose profile and an empty id,
// and the account is bound in by sealFor.
bool LocalStore::setProfile(const QJsonObject& profile)
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO profile (account, sealed) VALUES (?, ?)"));
    query.addBindValue(accountKey);
    query.addBindValue(sealFor("profile", QString(), profile));
    return query.exec();
}

QJsonObject LocalStore::profile() const
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("SELECT sealed FROM profile WHERE account = ?"));
    query.addBindValue(accountKey);
    if (!query.exec() || !query.next())
        return {};
    return openFor("profile", QString(), query.value(0).toByteArray()).value_or(QJsonObject());
}
