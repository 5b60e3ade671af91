// The service client: one request at a time, waited for in a local event loop, and sent once
// more after a sign-in that renews an expired session.
#include "net/apiclient.h"

#include "session/session.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>

namespace {

int transferTimeout = ApiClient::kDefaultTransferTimeoutMs;

ApiClient::Reauthenticator& reauthenticator()
{
    static ApiClient::Reauthenticator make;
    return make;
}

// The sign-in dialog asking right now, if any.
QPointer<QDialog> renewalDialog;

QJsonObject objectOf(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// An empty id would address the whole collection, and "." or ".." are path steps that URL
// handling resolves away; no note of the service carries one, so nothing is sent for them.
bool refusedId(const QString& id, ApiClient::Outcome* outcome)
{
    const bool refused = id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..");
    if (refused && outcome)
        *outcome = {QNetworkReply::ProtocolInvalidOperationError, 0, false, {}, {}};
    return refused;
}

} // namespace

ApiClient::ApiClient() : manager(std::make_unique<QNetworkAccessManager>()) {}

ApiClient::~ApiClient() = default;

QJsonObject ApiClient::reqObj(const char* method, const QString& path, const QJsonObject* body,
                              Outcome* outcome, const Conditions& conditions, Renewal renewal)
{
    Outcome own;
    Outcome* result = outcome ? outcome : &own;
    const QByteArray verb(method);
    const QString token = Session::token;
    const QJsonObject reply = sendOnce(verb, path, body, result, conditions);
    if (!result->unauthorized() || renewal == Renewal::Never)
        return reply;

    const std::weak_ptr<int> alive = lifetime;
    if (!renewSession(token))
        return reply;
    if (alive.expired()) {
        *result = {QNetworkReply::OperationCanceledError, 0, false, {}, {}};
        return {};
    }
    // Once only: a fresh token that is refused as well is reported as it came.
    return sendOnce(verb, path, body, result, conditions);
}

QJsonObject ApiClient::sendOnce(const QByteArray& verb, const QString& path,
                                const QJsonObject* body, Outcome* outcome,
                                const Conditions& conditions)
{
    QByteArray bodyBytes;
    if (body)
        bodyBytes = QJsonDocument(*body).toJson(QJsonDocument::Indented);

    QNetworkRequest request = Session::authReq(serviceUrl(path));
    request.setTransferTimeout(transferTimeout);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
    if (!conditions.ifMatch.isEmpty())
        request.setRawHeader("If-Match", conditions.ifMatch);
    if (!conditions.ifNoneMatch.isEmpty())
        request.setRawHeader("If-None-Match", conditions.ifNoneMatch);
    if (!conditions.idempotencyKey.isEmpty())
        request.setRawHeader("Idempotency-Key", conditions.idempotencyKey);

    QPointer<QNetworkReply> reply;
    if (verb == "PUT")
        reply = manager->put(request, bodyBytes);
    else if (verb == "POST")
        reply = manager->post(request, bodyBytes);
    else if (verb == "DELETE")
        reply = manager->deleteResource(request);
    else
        reply = manager->get(request);

    // The client may be destroyed while the reply is awaited (its window closed meanwhile):
    // the manager takes the reply with it, and nothing of the client is touched afterwards.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (!reply) {
        if (outcome)
            *outcome = {QNetworkReply::OperationCanceledError, 0, false, {}, {}};
        return {};
    }

    // A reply aborted by the time-out is closed and has nothing to read.
    const QByteArray replyBytes = reply->isOpen() ? reply->readAll() : QByteArray();
    if (outcome) {
        outcome->networkError = reply->error();
        outcome->httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome->readable = true;
        outcome->entityTag = reply->rawHeader("ETag");
        outcome->cursor = reply->rawHeader("Larkpad-Cursor");
    }
    reply->deleteLater();
    return objectOf(replyBytes);
}

QJsonObject ApiClient::me(Outcome* outcome)
{
    return reqObj("GET", QStringLiteral("/api/me"), nullptr, outcome);
}

QJsonArray ApiClient::listNotes(bool archived, Outcome* outcome, const QByteArray& ifNoneMatch,
                                Renewal renewal)
{
    const QString path = QStringLiteral("/api/notes?archived=%1")
                             .arg(archived ? QStringLiteral("true") : QStringLiteral("false"));
    const QJsonValue notes = reqObj("GET", path, nullptr, outcome, {{}, ifNoneMatch, {}}, renewal)
                                 .value(QStringLiteral("notes"));
    if (outcome && !notes.isArray() && outcome->httpStatus != 304)
        outcome->readable = false;
    return notes.toArray();
}

QJsonObject ApiClient::createNote(const QJsonObject& note, Outcome* outcome,
                                  const QByteArray& idempotencyKey)
{
    return reqObj("POST", QStringLiteral("/api/notes"), &note, outcome,
                  {{}, {}, idempotencyKey});
}

QJsonObject ApiClient::updateNote(const QString& id, const QJsonObject& note, Outcome* outcome,
                                  const QByteArray& ifMatch)
{
    if (!refusedId(id, outcome))
        return reqObj("PUT", notePath(id), &note, outcome, {ifMatch, {}, {}});
    return {};
}

void ApiClient::deleteNote(const QString& id, Outcome* outcome, const QByteArray& ifMatch,
                           QJsonObject* reply)
{
    if (refusedId(id, outcome))
        return;
    const QJsonObject object = reqObj("DELETE", notePath(id), nullptr, outcome, {ifMatch, {}, {}});
    if (reply)
        *reply = object;
}

bool ApiClient::Outcome::unreachable() const
{
    if (httpStatus != 0)
        return false;
    switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer time-out
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

QString ApiClient::notePath(const QString& id)
{
    // An id is data, never path syntax: "/", "?", "#" and ".." stay inside its segment.
    return QStringLiteral("/api/notes/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

void ApiClient::setReauthenticator(Reauthenticator make)
{
    reauthenticator() = std::move(make);
}

bool ApiClient::renewSession(const QString& rejectedToken)
{
    const auto renewed = [&rejectedToken] {
        return !Session::token.isEmpty() && Session::token != rejectedToken;
    };
    if (renewed())
        return true;
    // A session that is being ended is not renewed: the sign-out would forget the new token
    // without ending its session on the service.
    if (signingOut())
        return false;
    if (renewalDialog) {
        // Answered already (its call has not returned yet): that answer holds for this too.
        if (!renewalDialog->isVisible())
            return renewed();
        // Quit on finished, not when the asking call returns: that call cannot return before
        // this wait, which runs inside its dialog.
        QEventLoop loop;
        QObject::connect(renewalDialog, &QDialog::finished, &loop, &QEventLoop::quit);
        QObject::connect(renewalDialog, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
        return renewed();
    }
    if (!reauthenticator())
        return false;
    QWidget* over = QApplication::activeModalWidget();
    if (!over)
        over = QApplication::activeWindow();
    // Owned by over, which may be destroyed while the dialog runs.
    QPointer<QDialog> dialog = reauthenticator()(over);
    if (!dialog)
        return false;
    renewalDialog = dialog;
    dialog->exec();
    delete dialog.data();
    return renewed();
}

QDialog* ApiClient::renewalAsking()
{
    return renewalDialog && renewalDialog->isVisible() ? renewalDialog.data() : nullptr;
}

int ApiClient::transferTimeoutMs()
{
    return transferTimeout;
}

void ApiClient::setTransferTimeoutMs(int timeoutMs)
{
    transferTimeout = timeoutMs;
}
