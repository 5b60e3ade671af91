/*
 * Keeps requests that wait for a later event without a thread for each. hold checks a request
 * against its token's and account's share under one mutex, records it, and checks it at once
 * through Check. Later checks are posted through Post by wake, wakeAll, and the watch thread when
 * a deadline passes. A record is taken out the moment a check gives an answer. The watch thread
 * also sweeps every kSweepMs for clients that went away and answers them with Release, as closeAll
 * does for every record at shutdown; done always runs with the lock released.
 */
#include "http/heldrequests.h"

#include <chrono>
#include <cerrno>

#include <sys/socket.h>

namespace {

// Milliseconds on the steady clock, the clock deadlineMs is on, so a change of wall-clock time
// never moves a deadline.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A suspended connection is not read: a client that closed it, or a reset, shows only here.
bool clientWentAway(int socket)
{
    // A negative socket means none was given; such a request is never seen as gone.
    if (socket < 0)
        return false;
    char c = 0;
    // Peeks one byte without waiting and leaves it unread. A result of 0 means the client closed
    // its side, and an error other than would-block or an interrupt (a reset, say) counts as gone
    // too; waiting data or EAGAIN means the client is still there.
    const ssize_t n = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// How often deadlines are looked at.
const int kTickMs = 25;

} // namespace

HeldRequests::HeldRequests(Check check, Release release, Post post)
    : m_check(std::move(check)), m_release(std::move(release)), m_post(std::move(post))
{
    m_watch = std::thread([this] { watch(); });
}

HeldRequests::~HeldRequests()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock, which the watch thread holds whenever it tests m_stopping. Joining
        // before closeAll means no sweep runs while every record is released.
        m_stopping = true;
    }
    m_wakeWatch.notify_all();
    m_watch.join();
    closeAll();
}

int HeldRequests::size() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return int(m_records.size());
}

// Order matters: closed first, then the token's share, then the account's. Example: a token
// holding 2 requests is TokenFull even when its account holds only 2 of 32.
HeldRequests::Hold HeldRequests::refusal(const Request& request) const
{
    if (m_closed)
        return Hold::Closed;
    const auto token = m_perToken.find(request.token.toStdString());
    if (token != m_perToken.end() && token->second >= kMaxPerToken)
        return Hold::TokenFull;
    const auto account = m_perAccount.find(request.account);
    if (account != m_perAccount.end() && account->second >= kMaxPerAccount)
        return Hold::AccountFull;
    return Hold::Held;
}

HeldRequests::Hold HeldRequests::hold(const Request& request, HttpServer::Done done)
{
    std::vector<Record> gone;
    quint64 id = 0;
    Hold result = Hold::Held;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        result = refusal(request);
        // A full share is looked at for clients that went away before it is refused.
        if (result == Hold::TokenFull)
            dropGone(request.account, request.token, &gone);
        else if (result == Hold::AccountFull)
            dropGone(request.account, {}, &gone);
        if (result != Hold::Held && result != Hold::Closed)
            result = refusal(request);
        if (result == Hold::Held) {
            // Ids start at 1, so an id still at 0 below means the request was not held.
            id = m_next++;
            Record& record = m_records[id];
            record.request = request;
            record.done = std::move(done);
            // Marked as checking because run(id) below checks it on this thread. The watch thread
            // and wakes then set again instead of posting a second check.
            record.checking = true;
            m_byAccount.emplace(request.account, id);
            ++m_perToken[request.token.toStdString()];
            ++m_perAccount[request.account];
        }
    }
    // Answered after the lock is released, as are the records taken in run, watch and closeAll.
    for (Record& record : gone)
        record.done(m_release(record.request));
    if (id == 0)
        return result;
    run(id);
    return Hold::Held;
}

void HeldRequests::dropGone(qint64 account, const QByteArray& token, std::vector<Record>* gone)
{
    std::vector<quint64> away;
    const auto range = m_byAccount.equal_range(account);
    for (auto it = range.first; it != range.second; ++it) {
        const Record& record = m_records[it->second];
        // A record being checked is skipped: its check on another thread still holds it, and take
        // would pull it out from under that check.
        if ((token.isEmpty() || record.request.token == token) && !record.checking &&
            clientWentAway(record.request.socket))
            away.push_back(it->second);
    }
    for (const quint64 id : away)
        gone->push_back(take(id));
}

HeldRequests::Record HeldRequests::take(quint64 id)
{
    // The id must be present, since the found entry is used without a test. Counts that reach zero
    // are erased, so the maps hold only tokens and accounts with live requests.
    const auto it = m_records.find(id);
    Record record = std::move(it->second);
    m_records.erase(it);
    const auto range = m_byAccount.equal_range(record.request.account);
    for (auto a = range.first; a != range.second; ++a) {
        if (a->second == id) {
            m_byAccount.erase(a);
            break;
        }
    }
    const auto count = m_perToken.find(record.request.token.toStdString());
    if (count != m_perToken.end() && --count->second <= 0)
        m_perToken.erase(count);
    const auto ofAccount = m_perAccount.find(record.request.account);
    if (ofAccount != m_perAccount.end() && --ofAccount->second <= 0)
        m_perAccount.erase(ofAccount);
    return record;
}

void HeldRequests::run(quint64 id)
{
    // Loops rather than returning when a wake came during the check: again is cleared before each
    // check, so a wake during it sets again and earns exactly one more pass.
    for (;;) {
        Request request;
        bool timeUp = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it = m_records.find(id);
            if (it == m_records.end())
                return;
            it->second.again = false;
            request = it->second.request;
            timeUp = steadyMs() >= request.deadlineMs;
        }
        std::optional<HttpResponse> answer = m_check(request, timeUp);
        Record record;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it = m_records.find(id);
            if (it == m_records.end())
                return; // answered by closeAll meanwhile
            if (!answer) {
                if (it->second.again)
                    continue;
                // No answer yet: the record waits for the next wake or deadline.
                it->second.checking = false;
                return;
            }
            record = take(id);
        }
        record.done(std::move(*answer));
        return;
    }
}

void HeldRequests::schedule(quint64 id, Record& record, bool urgent)
{
    // A check is running or queued, so again asks it to run once more instead of posting a second
    // one.
    if (record.checking) {
        record.again = true;
        return;
    }
    record.checking = true;
    m_post([this, id] { run(id); }, urgent);
}

void HeldRequests::wake(qint64 account)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto range = m_byAccount.equal_range(account);
    for (auto it = range.first; it != range.second; ++it)
        schedule(it->second, m_records[it->second], true);
}

void HeldRequests::wakeAll()
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [id, record] : m_records)
        schedule(id, record, true);
}

void HeldRequests::closeAll()
{
    std::vector<Record> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        for (auto& [id, record] : m_records)
            all.push_back(std::move(record));
        m_records.clear();
        m_byAccount.clear();
        m_perToken.clear();
        m_perAccount.clear();
    }
    for (Record& record : all)
        record.done(m_release(record.request));
}

void HeldRequests::watch()
{
    std::unique_lock<std::mutex> lock(m_lock);
    qint64 lastSweep = steadyMs();
    while (!m_stopping) {
        // Only the destructor notifies, so deadlines are looked at about every 25 ms; a passed
        // deadline posts a non-urgent check, which then runs with timeUp set.
        m_wakeWatch.wait_for(lock, std::chrono::milliseconds(kTickMs));
        const qint64 now = steadyMs();
        for (auto& [id, record] : m_records) {
            if (!record.checking && record.request.deadlineMs <= now)
                schedule(id, record, false);
        }
        if (now - lastSweep < kSweepMs)
            continue;
        lastSweep = now;
        std::vector<Record> gone;
        for (auto it = m_records.begin(); it != m_records.end();) {
            const quint64 id = it->first;
            const bool away = !it->second.checking && clientWentAway(it->second.request.socket);
            // The iterator is moved on before take erases the entry it pointed at.
            ++it;
            if (away)
                gone.push_back(take(id));
        }
        if (gone.empty())
            continue;
        // Answered so that the server resumes the connection, finds it closed and frees it.
        lock.unlock();
        for (Record& record : gone)
            record.done(m_release(record.request));
        lock.lock();
    }
}
