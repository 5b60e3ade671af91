#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace QKeychain {
class Job;
}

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

    // Whether a request to the store went unanswered this run. From then on the store counts
    // as absent until the program ends: every call fails at once, without waiting again.
    virtual bool unanswered() const { return false; }
    // True once, the first time it is asked after the store went unanswered: the user is told
    // of it once a run, wherever that is first possible.
    bool takeUnansweredNotice()
    {
        if (!unanswered() || unansweredTold)
            return false;
        unansweredTold = true;
        return true;
    }

private:
    bool unansweredTold = false;
};

// The platform's credential store through QtKeychain. Its clear-text fallback stays off:
// where no store answers, the token lives only in memory for the current run. A store that
// keeps a request waiting past timeoutMs (a locked keyring whose prompt nobody answers, a hung
// bus) is waited for once: afterwards it counts as absent for the rest of the run, and a store
// unlocked meanwhile is used from the next start.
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
    bool unanswered() const override { return gaveUp; }

private:
    // Runs job to its end; false, with job given away, when the store did not answer.
    bool run(QKeychain::Job* job, const QString& key);

    QString service;
    int timeoutMs;
    bool gaveUp = false;
};

// The store in use: the platform's credential store unless a test installed another.
TokenStore& tokenStore();
// Installs store (not owned) for the process; nullptr goes back to the credential store.
void setTokenStore(TokenStore* store);

// The token to start with: the stored one, or else one that earlier versions left in the
// settings store under "token", which is then moved into the token store. The settings key is
// removed in either case.
QString loadStoredToken();

// Hands token to the token store; false when the store refused or did not answer, and the
// token then lasts for this run only.
bool keepStoredToken(const QString& token);

// Removes the stored token and any copy left in the settings store. When the store does not
// confirm the removal, a mark in the settings has the next start remove the token (and the
// cache key) before reading it, so a sign-out is never undone by a store unlocked later.
void forgetStoredToken();
