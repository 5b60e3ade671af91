#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QQueue>
#include <QString>

#include <functional>

// Who waits where when requests crowd in: the tokens seen valid, the account each belongs to
// and each account's share of the workers reserved for them, and each client address's share
// of the sign-in slots. It decides where a request waits, never whether it is authorized.
// Safe from any thread.
class RequestShares {
public:
    // Sign-ins waiting or running at once, in all and from one client address.
    static constexpr int kMaxSignIns = 16;
    static constexpr int kMaxSignInsPerSource = 4;
    // Requests of one account on the reserved workers at once, whatever number of tokens it
    // sends them with, and waiting or running in all (beyond that it is turned away, so that
    // its waiting requests cannot hold every connection).
    static constexpr int kMaxRequestsPerAccount = 2;
    static constexpr int kMaxWaitingPerAccount = 64;
    enum class Claim { Run, Queued, Refused };
    // Token digests remembered; forgotten all at once beyond this many.
    static constexpr int kMaxKnownTokens = 10000;

    // The account a token was seen valid for, or 0.
    qint64 accountOf(const QByteArray& digest);
    void rememberToken(const QByteArray& digest, qint64 account);
    // A token signed out, revoked or expired loses its share.
    void forgetToken(const QByteArray& digest);

    // A share of the reserved workers for the account's request: Run when one is free;
    // otherwise the request is queued behind the account's own, so that an account that sends
    // more than its share waits for itself and never in the line of requests without a token;
    // Refused when the account already has kMaxWaitingPerAccount under way.
    Claim claimWorker(qint64 account, const std::function<void()>& request);
    // Ends one of the account's requests: the next one it queued, if any, takes over the share.
    std::function<void()> releaseWorker(qint64 account);

    bool claimSignIn(const QString& source);
    void releaseSignIn(const QString& source);

private:
    QMutex m_lock;
    QHash<QByteArray, qint64> m_knownTokens;
    QHash<qint64, int> m_workersByAccount;
    QHash<qint64, QQueue<std::function<void()>>> m_queuedByAccount;
    int m_signIns = 0;
    QHash<QString, int> m_signInsBySource;
};
