// The token store: the bearer token (and the note cache's key) in the platform's credential
// store, every job with a time limit.
#include "session/tokenstore.h"

#include "session/session.h"

#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

const QString kTokenKey = QStringLiteral("token");
const QString kCacheKeyKey = QStringLiteral("cacheKey");
// Set by a sign-out that the store did not confirm; the next start removes what it holds.
const QString kRemovalPendingKey = QStringLiteral("storedTokenRemovalPending");

TokenStore* installedStore = nullptr;

QSettings clientSettings()
{
    return QSettings(QString::fromUtf8(kSettingsOrganization),
                     QString::fromUtf8(kSettingsApplication));
}

} // namespace

KeychainTokenStore::KeychainTokenStore(const QString& service, int timeoutMs)
    : service(service), timeoutMs(timeoutMs)
{}

// Runs a keychain job to its end, or gives up after timeoutMs: a store that never answers
// must not freeze sign-in or start-up. Once it has not answered, no job is started again this
// run, so the user waits for it once.
bool KeychainTokenStore::run(QKeychain::Job* job, const QString& key)
{
    if (gaveUp) {
        delete job;
        return false;
    }
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);

    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished)
        loop.exec();

    if (!finished) {
        // It may still end later; let it clean up after itself then.
        job->setAutoDelete(true);
        gaveUp = true;
        return false;
    }
    return true;
}

QString KeychainTokenStore::read()
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    if (!run(job, kTokenKey))
        return {};
    const QString token = job->error() == QKeychain::NoError ? job->textData() : QString();
    delete job;
    return token;
}

bool KeychainTokenStore::write(const QString& token)
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(token);
    if (!run(job, kTokenKey))
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool KeychainTokenStore::remove()
{
    auto* job = new QKeychain::DeletePasswordJob(service);
    if (!run(job, kTokenKey))
        return false;
    const bool ok = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    delete job;
    return ok;
}

std::optional<QByteArray> KeychainTokenStore::readCacheKey()
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    if (!run(job, kCacheKeyKey))
        return std::nullopt;
    std::optional<QByteArray> key;
    if (job->error() == QKeychain::NoError)
        key = QByteArray::fromBase64(job->textData().toLatin1());
    else if (job->error() == QKeychain::EntryNotFound)
        key = QByteArray();
    delete job;
    return key;
}

bool KeychainTokenStore::writeCacheKey(const QByteArray& key)
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(QString::fromLatin1(key.toBase64()));
    if (!run(job, kCacheKeyKey))
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool KeychainTokenStore::removeCacheKey()
{
    auto* job = new QKeychain::DeletePasswordJob(service);
    if (!run(job, kCacheKeyKey))
        return false;
    const bool ok = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    delete job;
    return ok;
}

TokenStore& tokenStore()
{
    static KeychainTokenStore keychain;
    return installedStore ? *installedStore : keychain;
}

void setTokenStore(TokenStore* store)
{
    installedStore = store;
}

QString loadStoredToken()
{
    QSettings settings = clientSettings();
    // A sign-out that the store did not confirm is finished first: its token never signs in.
    if (settings.value(kRemovalPendingKey).toBool()) {
        settings.remove(kTokenKey);
        if (tokenStore().remove() && tokenStore().removeCacheKey())
            settings.remove(kRemovalPendingKey);
        return {};
    }

    QString token = tokenStore().read();

    // A clear-text token left by an earlier version never stays in the settings, whatever the
    // credential store holds. Only when that holds none is it moved there. Even when the store
    // refuses it, the clear-text copy goes: this run keeps the token in memory, and the next
    // one asks the user to sign in again.
    if (!settings.contains(kTokenKey))
        return token;
    const QString legacy = settings.value(kTokenKey).toString();
    settings.remove(kTokenKey);
    if (token.isEmpty() && !legacy.isEmpty()) {
        keepStoredToken(legacy);
        token = legacy;
    }
    return token;
}

bool keepStoredToken(const QString& token)
{
    if (!tokenStore().write(token))
        return false;
    // The store holds this token now: nothing of a signed-out session is left to remove.
    clientSettings().remove(kRemovalPendingKey);
    return true;
}

void forgetStoredToken()
{
    QSettings settings = clientSettings();
    settings.remove(kTokenKey);
    if (tokenStore().remove())
        settings.remove(kRemovalPendingKey);
    else
        settings.setValue(kRemovalPendingKey, true);
}
