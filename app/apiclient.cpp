#include "apiclient.h"

#include "session.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>

namespace {

int transferTimeout = ApiClient::kDefaultTransferTimeoutMs;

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
        *outcome = {QNetworkReply::ProtocolInvalidOperationError, 0, false};
    return refused;
}

} // namespace

ApiClient::ApiClient() : manager(std::make_unique<QNetworkAccessManager>()) {}

ApiClient::~ApiClient() = default;

QJsonObject ApiClient::reqObj(const char* method, const QString& path, const QJsonObject* body,
                              Outcome* outcome, const Conditions& conditions)
{
    QByteArray bodyBytes;
    if (body)
        bodyBytes = QJsonDocument(*body).toJson(QJsonDocument::Indented);

    const QByteArray verb(method);
    QNetworkRequest request = Session::authReq(serviceUrl(path));
    request.setTransferTimeout(transferTimeout);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
    if (!conditions.ifMatch.isEmpty())
        request.setRawHeader("If-Match", conditions.ifMatch);
    if (!conditions.ifNoneMatch.isEmpty())
        request.setRawHeader("If-None-Match", conditions.ifNoneMatch);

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
            *outcome = {QNetworkReply::OperationCanceledError, 0, false};
        return {};
    }

    // A reply aborted by the time-out is closed and has nothing to read.
    const QByteArray replyBytes = reply->isOpen() ? reply->readAll() : QByteArray();
    if (outcome) {
        outcome->networkError = reply->error();
        outcome->httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome->readable = true;
        outcome->entityTag = reply->rawHeader("ETag");
    }
    reply->deleteLater();
    return objectOf(replyBytes);
}

QJsonObject ApiClient::me(Outcome* outcome)
{
    return reqObj("GET", QStringLiteral("/api/me"), nullptr, outcome);
}

QJsonArray ApiClient::listNotes(bool archived, Outcome* outcome, const QByteArray& ifNoneMatch)
{
    const QString path = QStringLiteral("/api/notes?archived=%1")
                             .arg(archived ? QStringLiteral("true") : QStringLiteral("false"));
    const QJsonValue notes =
        reqObj("GET", path, nullptr, outcome, {{}, ifNoneMatch}).value(QStringLiteral("notes"));
    if (outcome && !notes.isArray() && outcome->httpStatus != 304)
        outcome->readable = false;
    return notes.toArray();
}

QJsonObject ApiClient::createNote(const QJsonObject& note, Outcome* outcome)
{
    return reqObj("POST", QStringLiteral("/api/notes"), &note, outcome);
}

QJsonObject ApiClient::updateNote(const QString& id, const QJsonObject& note, Outcome* outcome,
                                  const QByteArray& ifMatch)
{
    if (!refusedId(id, outcome))
        return reqObj("PUT", notePath(id), &note, outcome, {ifMatch, {}});
    return {};
}

void ApiClient::deleteNote(const QString& id, Outcome* outcome, const QByteArray& ifMatch,
                           QJsonObject* reply)
{
    if (refusedId(id, outcome))
        return;
    const QJsonObject object = reqObj("DELETE", notePath(id), nullptr, outcome, {ifMatch, {}});
    if (reply)
        *reply = object;
}

QString ApiClient::notePath(const QString& id)
{
    // An id is data, never path syntax: "/", "?", "#" and ".." stay inside its segment.
    return QStringLiteral("/api/notes/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

int ApiClient::transferTimeoutMs()
{
    return transferTimeout;
}

void ApiClient::setTransferTimeoutMs(int timeoutMs)
{
    transferTimeout = timeoutMs;
}
