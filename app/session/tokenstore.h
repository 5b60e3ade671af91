#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where the bearer token lives between runs. Reads and writes happen on the GUI thread and
// never take longer than a few seconds, whatever the platform's store does.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The stored token, or empty text when there is none or the store cannot be read.
    virtual QString read() = 0;
    // Replaces the stored token; false when the store refused or did not answer.
    virtual bool write(const QString& token) = 0;
    // Deletes the stored token; true when nothing is stored afterwards.
    virtual bool remove() = 0;

    // The note cache's key, kept beside the token. nullopt when the store cannot keep one (the
    // default: a store without room for it means no cache); empty when none is stored.
    virtual std::optional<QByteArray> readCacheKey() { return std::nullopt; }
    virtual bool writeCacheKey(const QByteArray& key)
    {
        Q_UNUSED(key);
        return false;
    }
    // Deletes the cache key; true when none is stored afterwards.
    virtual bool removeCacheKey() { return true; }
};

// The platform's credential store through QtKeychain. Its clear-text fallback stays off:
// where no store answers, the token lives only in memory for the current run.
class KeychainTokenStore : public TokenStore {
public:
    explicit KeychainTokenStore(const QString& service = QStringLiteral("Larkpad"),
                                int timeoutMs = 5000);

    QString read() override;
    bool write(const QString& token) override;
    bool remove() override;
    std::optional<QByteArray> readCacheKey() override;
    bool writeCacheKey(const QByteArray& key) override;
    bool removeCacheKey() override;

private:
    QString service;
    int timeoutMs;
};

// The store in use: the platform's credential store unless a test installed another.
TokenStore& tokenStore();
// Installs store (not owned) for the process; nullptr goes back to the credential store.
void setTokenStore(TokenStore* store);

// The token to start with: the stored one, or else one that earlier versions left in the
// settings store under "token", which is then moved into the token store. The settings key is
// removed in either case.
QString loadStoredToken();

// Removes the stored token and any copy left in the settings store.
void forgetStoredToken();
