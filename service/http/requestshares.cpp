// Who waits where when requests crowd in: the workers' and the sign-in slots' shares.
#include "http/requestshares.h"

// Keeps, under one mutex, a set of known token digests, a per-token count of running workers with
// a queue of requests waiting behind each token, and sign-in slots counted overall and per source.
// claimWorker either counts a request in or queues it; releaseWorker then hands back the next
// queued request, which keeps the slot, or frees the slot. Each successful claimSignIn needs one
// releaseSignIn for the same source.
bool RequestShares::isKnownToken(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    return m_knownTokens.contains(digest);
}

void RequestShares::rememberToken(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    // Reaching kMaxKnownTokens empties the whole set at once instead of dropping single entries,
    // so every remembered token becomes unknown again.
    if (m_knownTokens.size() >= kMaxKnownTokens)
        m_knownTokens.clear();
    m_knownTokens.insert(digest);
}

void RequestShares::forgetToken(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    m_knownTokens.remove(digest);
}

bool RequestShares::claimWorker(const QByteArray& digest, const std::function<void()>& request)
{
    QMutexLocker locker(&m_lock);
    int& running = m_workersByToken[digest];
    if (running >= kMaxRequestsPerToken) {
        m_queuedByToken[digest].enqueue(request);
        return false;
    }
    ++running;
    return true;
}

std::function<void()> RequestShares::releaseWorker(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    const auto queued = m_queuedByToken.find(digest);
    // A queued request takes over the finishing one's slot, so the running count stays as it is;
    // whoever runs the returned request calls releaseWorker again when it ends.
    if (queued != m_queuedByToken.end()) {
        std::function<void()> next = queued->dequeue();
        if (queued->isEmpty())
            m_queuedByToken.erase(queued);
        return next;
    }
    if (--m_workersByToken[digest] <= 0)
        m_workersByToken.remove(digest);
    return {};
}

bool RequestShares::claimSignIn(const QString& source)
{
    QMutexLocker locker(&m_lock);
    int& fromSource = m_signInsBySource[source];
    // The operator[] above inserts a zero count for a new source, so a refused first claim removes
    // that entry again and refused sources leave nothing behind.
    if (m_signIns >= kMaxSignIns || fromSource >= kMaxSignInsPerSource) {
        if (fromSource == 0)
            m_signInsBySource.remove(source);
        return false;
    }
    ++m_signIns;
    ++fromSource;
    return true;
}

void RequestShares::releaseSignIn(const QString& source)
{
    QMutexLocker locker(&m_lock);
    --m_signIns;
    if (--m_signInsBySource[source] <= 0)
        m_signInsBySource.remove(source);
}
