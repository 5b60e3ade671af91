// Who waits where when requests crowd in: the workers' and the sign-in slots' shares.
#include "http/requestshares.h"

qint64 RequestShares::accountOf(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    return m_knownTokens.value(digest, 0);
}

void RequestShares::rememberToken(const QByteArray& digest, qint64 account)
{
    QMutexLocker locker(&m_lock);
    if (m_knownTokens.size() >= kMaxKnownTokens && !m_knownTokens.contains(digest))
        m_knownTokens.clear();
    m_knownTokens.insert(digest, account);
}

void RequestShares::forgetToken(const QByteArray& digest)
{
    QMutexLocker locker(&m_lock);
    m_knownTokens.remove(digest);
}

RequestShares::Claim RequestShares::claimWorker(qint64 account,
                                               const std::function<void()>& request)
{
    QMutexLocker locker(&m_lock);
    int& running = m_workersByAccount[account];
    if (running >= kMaxRequestsPerAccount) {
        QQueue<std::function<void()>>& queued = m_queuedByAccount[account];
        if (running + queued.size() >= kMaxWaitingPerAccount)
            return Claim::Refused;
        queued.enqueue(request);
        return Claim::Queued;
    }
    ++running;
    return Claim::Run;
}

std::function<void()> RequestShares::releaseWorker(qint64 account)
{
    QMutexLocker locker(&m_lock);
    const auto queued = m_queuedByAccount.find(account);
    if (queued != m_queuedByAccount.end()) {
        std::function<void()> next = queued->dequeue();
        if (queued->isEmpty())
            m_queuedByAccount.erase(queued);
        return next;
    }
    if (--m_workersByAccount[account] <= 0)
        m_workersByAccount.remove(account);
    return {};
}

bool RequestShares::claimSignIn(const QString& source)
{
    QMutexLocker locker(&m_lock);
    int& fromSource = m_signInsBySource[source];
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
