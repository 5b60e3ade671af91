#pragma once

#include "http/httpserver.h"

#include <QByteArray>

#include <string>
#include <vector>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

// Requests answered later, when something they wait for happens or their time is up: each is a
// suspended connection and this small record, never a thread. A request is checked when it
// arrives, at every wake of its account and when its time is up; a wake that comes while it is
// being checked makes it checked once more, so that none is missed. Safe from any thread.
class HeldRequests {
public:
    // Held at once per token, and per account whatever number of tokens it holds them with;
    // the connection of each counts in the account's share of connections, so the account's
    // limit leaves it room for its other requests (see ChangeFeed).
    static constexpr int kMaxPerToken = 2;
    static constexpr int kMaxPerAccount = 32;
    // How often held connections are looked at for clients that went away: a suspended
    // connection is not read, so its end is seen only here.
    static constexpr int kSweepMs = 2000;

    struct Request {
        qint64 account = 0;
        QByteArray token;     // its digest
        int socket = -1;      // the connection's, to see whether the client went away
        qint64 deadlineMs = 0; // on the steady clock
        QByteArray state;     // the holder's own: what the request waits for
    };
    // The answer, or nothing to keep it held; timeUp when its time has run out (an answer is
    // then expected). Runs on the thread that checks.
    using Check = std::function<std::optional<HttpResponse>(const Request&, bool timeUp)>;
    // The answer given without checking: at shutdown, and to a client that went away.
    using Release = std::function<HttpResponse(const Request&)>;
    // Runs a check on a worker; an urgent one (a wake) before those waiting that are not (time
    // run out), so that many waits ending at once never delay a change.
    using Post = std::function<void(std::function<void()>, bool urgent)>;

    HeldRequests(Check check, Release release, Post post);
    ~HeldRequests();
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    enum class Hold { Held, TokenFull, AccountFull, Closed };
    // Holds the request and checks it at once on this thread: done is called exactly once,
    // now or later. Anything but Held (done untouched) when its token or its account already
    // holds its share of live requests, or after closeAll().
    Hold hold(const Request& request, HttpServer::Done done);
    // Checks again every request of the account, or of every account.
    void wake(qint64 account);
    void wakeAll();
    // Answers every held request at once with the release answer; later holds are refused.
    void closeAll();
    int size() const;

private:
    struct Record {
        Request request;
        HttpServer::Done done;
        bool checking = false;
        bool again = false;
    };

    void run(quint64 id);
    // Removes a record, with the lock held, and gives it back.
    Record take(quint64 id);
    void schedule(quint64 id, Record& record, bool urgent); // with the lock held
    void watch();
    // Takes out, with the lock held, the records of the token (or, with an empty token, of
    // the account) whose client went away.
    void dropGone(qint64 account, const QByteArray& token, std::vector<Record>* gone);
    // Why the request cannot be held now, with the lock held; Held when it can.
    Hold refusal(const Request& request) const;

    Check m_check;
    Release m_release;
    Post m_post;

    mutable std::mutex m_lock;
    std::unordered_map<quint64, Record> m_records;
    std::unordered_multimap<qint64, quint64> m_byAccount;
    std::unordered_map<std::string, int> m_perToken;
    std::unordered_map<qint64, int> m_perAccount;
    quint64 m_next = 1;
    bool m_closed = false;
    bool m_stopping = false;
    std::condition_variable m_wakeWatch;
    std::thread m_watch;
};

// Half of an account's connections at most: the other half stays for its sign-outs, lists and
// note changes, whatever number of feeds its clients ask to hold.
static_assert(HeldRequests::kMaxPerAccount * 2 <= int(HttpServer::Limits{}.connectionsPerAccount));
