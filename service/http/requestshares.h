#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QQueue>
#include <QString>

#include <functional>

// Who waits where when requests crowd in: the tokens seen valid and each one's share of the
// workers reserved for them, and each client address's share of the sign-in slots. It decides
// where a request waits, never whether it is authorized. Safe from any thread.
class RequestShares {
public:
    // Sign-ins waiting or running at once, in all and from one client address.
    static constexpr int kMaxSignIns = 16;
    static constexpr int kMaxSignInsPerSource = 4;
    // Requests of one token on the reserved workers at once.
    static constexpr int kMaxRequestsPerToken = 2;
    // Token digests remembered; forgotten all at once beyond this many.
    static constexpr int kMaxKnownTokens = 10000;

    bool isKnownToken(const QByteArray& digest);
    void rememberToken(const QByteArray& digest);
    // A token signed out, revoked or expired loses its share.
    void forgetToken(const QByteArray& digest);

    // A share of the reserved workers for the token's request: true when one is free;
    // otherwise the request is queued behind the token's own, so that a token that sends more
    // than its share waits for itself and never in the line of requests without a token.
    bool claimWorker(const QByteArray& digest, const std::function<void()>& request);
    // Ends one of the token's requests: the next one it queued, if any, takes over the share.
    std::function<void()> releaseWorker(const QByteArray& digest);

    bool claimSignIn(const QString& source);
    void releaseSignIn(const QString& source);

private:
    QMutex m_lock;
    QSet<QByteArray> m_knownTokens;
    QHash<QByteArray, int> m_workersByToken;
    QHash<QByteArray, QQueue<std::function<void()>>> m_queuedByToken;
    int m_signIns = 0;
    QHash<QString, int> m_signInsBySource;
};
