#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QNetworkAccessManager;
class QWidget;

// The client of the note endpoints. Every call sends one request and waits for its reply in a
// local event loop, so other handlers may run meanwhile. It keeps no state of the notes; its
// one network access manager keeps connections to the service open between calls, so each
// request after the first costs one round trip. A request answered 401 asks the user to sign in
// again (see setReauthenticator) and, once signed in, is sent once more with the new token.
class ApiClient {
public:
    ApiClient();
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // What became of a call, for callers that must not lose an edit silently.
    struct Outcome {
        QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
        int httpStatus = 0;   // 0 when no HTTP reply arrived
        bool readable = true; // the reply held what the call reads
        QByteArray entityTag; // the reply's ETag, empty when it had none
        // The service could not be reached and the change was committed to the local store
        // instead: it counts as done, and is sent when the service is back.
        bool keptLocally = false;
        // A list's Larkpad-Cursor: where the change feed starts after it. Empty when the
        // reply had none (a service without the feed).
        QByteArray cursor;

        bool ok() const
        {
            return networkError == QNetworkReply::NoError && httpStatus >= 200 &&
                   httpStatus < 300 && readable;
        }
        bool unauthorized() const { return httpStatus == 401; }
        // The request never reached the service (refused, no such host, closed before the
        // answer, the transfer time-out), as opposed to one it answered with an error.
        bool unreachable() const;
        // The service refused a change because the note is no longer as the client saw it.
        bool changedElsewhere() const { return httpStatus == 412; }
    };

    // More request headers: If-Match, If-None-Match, Idempotency-Key (a creation retried with
    // the same key makes one note). None is sent when empty.
    struct Conditions {
        QByteArray ifMatch;
        QByteArray ifNoneMatch;
        QByteArray idempotencyKey;
    };

    // Whether a 401 asks the user to sign in again. A request the user did not start (a look
    // of the board's own) never does: it may come while the user types elsewhere.
    enum class Renewal { Ask, Never };

    // Sends method ("GET", "PUT", "POST" or "DELETE"; anything else goes as GET) to path on the
    // service, with body as indented JSON when it is not null. Returns the reply's top-level
    // object, or an empty one when the reply has none.
    QJsonObject reqObj(const char* method, const QString& path, const QJsonObject* body,
                       Outcome* outcome = nullptr, const Conditions& conditions = {},
                       Renewal renewal = Renewal::Ask);

    QJsonObject me(Outcome* outcome = nullptr);
    // The notes of one kind in the service's order; empty when the reply has no "notes" array.
    // With ifNoneMatch, a list still as tagged answers 304 (the outcome's status) and nothing.
    QJsonArray listNotes(bool archived, Outcome* outcome = nullptr,
                         const QByteArray& ifNoneMatch = {}, Renewal renewal = Renewal::Ask);
    QJsonObject createNote(const QJsonObject& note, Outcome* outcome = nullptr,
                           const QByteArray& idempotencyKey = {});
    // Nothing is sent for an id that cannot name a note ("", "." or ".."); the outcome says
    // the call failed.
    // With ifMatch (a revision tag), only a note still at that revision is changed.
    QJsonObject updateNote(const QString& id, const QJsonObject& note, Outcome* outcome = nullptr,
                           const QByteArray& ifMatch = {});
    // The reply's object is kept in reply when it is not null (a 412 holds the note).
    void deleteNote(const QString& id, Outcome* outcome = nullptr, const QByteArray& ifMatch = {},
                    QJsonObject* reply = nullptr);

    // Makes the dialog that asks the user to sign in again, over the widget given (what is on
    // screen). Accepted means Session::token holds a new token. Set once by the application;
    // without one, a 401 is reported as it came.
    using Reauthenticator = std::function<QDialog*(QWidget* over)>;
    static void setReauthenticator(Reauthenticator make);

    // For a request answered 401 that carried rejectedToken: true when another token is held
    // afterwards, so the request may go once more. Renewed meanwhile by another request, it is
    // true at once; while another request asks already, it waits for that answer instead of
    // asking twice; otherwise it asks. Every request of the process, blocking or not, goes
    // through here.
    static bool renewSession(const QString& rejectedToken);
    // The sign-in dialog asking right now, or null. A request that is not waiting in a loop of
    // its own can go on when it finishes instead of waiting for it in a new loop.
    static QDialog* renewalAsking();

    // "/api/notes/" followed by id as one percent-encoded path segment.
    static QString notePath(const QString& id);

    // How long a request of the client may go without any data moving before it fails as a
    // refused connection would; a service that accepts and never answers must not leave the
    // board or the editor waiting for ever. The same for every request of the process.
    static int transferTimeoutMs();
    static void setTransferTimeoutMs(int timeoutMs);
    static constexpr int kDefaultTransferTimeoutMs = 30000;

private:
    QJsonObject sendOnce(const QByteArray& verb, const QString& path, const QJsonObject* body,
                         Outcome* outcome, const Conditions& conditions);

    std::unique_ptr<QNetworkAccessManager> manager;
    // Expires with the client: a sign-in asked for in the middle of a call may outlast it.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};
