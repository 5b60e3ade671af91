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

TokenStore* installedStore = nullptr;

// Runs a keychain job to its end, or gives up after timeoutMs: a store that never answers
// (a prompt nobody sees, a hung bus) must not freeze sign-in or start-up.
bool runJob(QKeychain::Job* job, int timeoutMs, const QString& key = kTokenKey)
{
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
        return false;
    }
    return true;
}

} // namespace

KeychainTokenStore::KeychainTokenStore(const QString& service, int timeoutMs)
    : service(service), timeoutMs(timeoutMs)
{}

QString KeychainTokenStore::read()
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    if (!runJob(job, timeoutMs))
        return {};
    const QString token = job->error() == QKeychain::NoError ? job->textData() : QString();
    delete job;
    return token;
}

bool KeychainTokenStore::write(const QString& token)
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(token);
    if (!runJob(job, timeoutMs))
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool KeychainTokenStore::remove()
{
    auto* job = new QKeychain::DeletePasswordJob(service);
    if (!runJob(job, timeoutMs))
        return false;
    const bool ok = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    delete job;
    return ok;
}

std::optional<QByteArray> KeychainTokenStore::readCacheKey()
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    if (!runJob(job, timeoutMs, kCacheKeyKey))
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
    if (!runJob(job, timeoutMs, kCacheKeyKey))
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool KeychainTokenStore::removeCacheKey()
{
    auto* job = new QKeychain::DeletePasswordJob(service);
    if (!runJob(job, timeoutMs, kCacheKeyKey))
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
    QString token = tokenStore().read();

    // A clear-text token left by an earlier version never stays in the settings, whatever the
    // credential store holds. Only when that holds none is it moved there. Even when the store
    // refuses it, the clear-text copy goes: this run keeps the token in memory, and the next
    // one asks the user to sign in again.
    QSettings settings(QString::fromUtf8(kSettingsOrganization),
                       QString::fromUtf8(kSettingsApplication));
    if (!settings.contains(kTokenKey))
        return token;
    const QString legacy = settings.value(kTokenKey).toString();
    settings.remove(kTokenKey);
    if (token.isEmpty() && !legacy.isEmpty()) {
        tokenStore().write(legacy);
        token = legacy;
    }
    return token;
}

void forgetStoredToken()
{
    tokenStore().remove();
    QSettings settings(QString::fromUtf8(kSettingsOrganization),
                       QString::fromUtf8(kSettingsApplication));
    settings.remove(kTokenKey);
}
