#pragma once

#include "net/apiclient.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class QObject;

// Requests that never block the window (the account menu's, the note cache's fetch aside):
// each one gets its own network manager, owned by owner, with the client's transfer time-out,
// and its handler runs later on the GUI thread with owner as context (never once owner is
// gone). The handler receives the reply's top-level object, empty when the request failed or
// the body holds none; the reply and its manager are freed after it returns.
using ReplyHandler = std::function<void(const QJsonObject& reply)>;

// An authorized GET of the service path.
void getAsync(QObject* owner, const QString& path, ReplyHandler onReply);
// An authorized POST of the service path with an empty body and no content type.
void postEmptyAsync(QObject* owner, const QString& path, ReplyHandler onReply);

// What came of a request, for handlers that must tell a refusal from a failure, or an answer
// for the session of now from one for a session renewed since.
struct AsyncAnswer {
    QJsonObject reply; // the body's top-level object, empty when there is none
    int status = 0;    // the HTTP status, 0 when no answer came
    QString token;     // the session token the request carried

    bool ok() const { return status >= 200 && status < 300; }
};
using AnswerHandler = std::function<void(const AsyncAnswer& answer)>;

// An authorized GET of the service path. With Renewal::Never a 401 never asks for the password
// (for requests the user did not start) and comes to the handler as it came.
void getAnswer(QObject* owner, const QString& path, ApiClient::Renewal renewal,
               AnswerHandler onAnswer);

// An authorized GET of the service path that the service may hold open (a wait for changes):
// it may go transferTimeoutMs without data instead of the client's usual time-out, and a 401
// never asks for the password. Deleting owner ends the request; the handler then never runs.
void getHeld(QObject* owner, const QString& path, int transferTimeoutMs, AnswerHandler onAnswer);
