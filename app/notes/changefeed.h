#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;
struct AsyncAnswer;

// Follows the service's change feed: once started, keeps exactly one request for changes held
// at the service, and hands each answer with changes to its owner before asking again. Every
// request is asynchronous (no local event loop) and never asks for the password.
//
// What ends it: a cursor the service no longer knows (cursorLost: load the full lists and start
// again from their cursor), a service without the feed (unsupported: keep reloading the lists
// as before; the feed stays stopped for this run) and an expired session (signInNeeded: start
// again after the user's next sign-in). Any other failure (refused, reset, the time-out, a 5xx,
// an answer that cannot be read) is tried again after a back-off, silently: doubling from one
// second to at most a minute, each drawn between half and all of it; an answer resets it.
class ChangeFeed : public QObject {
    Q_OBJECT

public:
    // The wait asked of the service: below its limit of 60 s, and below the 60 s idle limit
    // common to proxies and load balancers, so the service answers before anything between
    // cuts the connection.
    static constexpr int kWaitSeconds = 55;
    // A held request may go this long without data before it counts as a failure: the wait
    // and room for the service's answer.
    static constexpr int kTransferTimeoutMs = (kWaitSeconds + 10) * 1000;

    explicit ChangeFeed(QObject* parent = nullptr);
    ~ChangeFeed() override;

    // Starts following from cursor, or, without one, from the service's current cursor (asked
    // for first). A running feed starts afresh; the back-off starts from the beginning.
    void start(const QString& cursor = QString());
    // Ends the held request (its answer is never handled) and any wait for a retry.
    void stop();
    bool isRunning() const { return running; }

    // The cursor of the last answer (or the one started with): opaque text, for the owner to
    // keep. Empty until one is known.
    QString cursor() const { return current; }
    // Failures in a row since the last answer.
    int failuresInARow() const { return failures; }

    // Runs retry after delayMs. By default a single-shot timer of the feed; tests take the
    // delays and go on at will. A retry called after a stop or a new start does nothing.
    using RetryTimer = std::function<void(int delayMs, std::function<void()> retry)>;
    void setRetryTimer(RetryTimer timer);
    // The randomness of the back-off's jitter.
    void setRandom(QRandomGenerator random) { this->random = random; }

signals:
    // One answer with changes: the notes (full, current, with "archived" and "rev") and the
    // ids of deleted notes, oldest change first. cursor() already names the position after them.
    void changes(const QJsonArray& notes, const QStringList& deleted);
    // The service no longer knows the cursor (410): the feed has stopped.
    void cursorLost();
    // The service has no change feed (404, 405 or 400): the feed has stopped.
    void unsupported();
    // The session has expired (401): the feed has stopped.
    void signInNeeded();

private:
    void ask();
    void answered(const AsyncAnswer& answer, quint64 asked);
    void backOff();

    bool running = false;
    QString current;
    int failures = 0;
    // Changes with every start and stop: a late answer or retry of an older run is ignored.
    quint64 run = 0;
    // The context of the held request: deleting it ends the request.
    QPointer<QObject> request;
    QTimer* retryTimer = nullptr;
    std::function<void()> pendingRetry;
    RetryTimer customTimer;
    QRandomGenerator random{QRandomGenerator::securelySeeded()};
};
