#pragma once

// Answers every endpoint of the notes service builds alike, and the bearer token a request
// shows.

#include "http/httpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

inline HttpResponse jsonReply(const QJsonObject& object, int status = 200)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return r;
}

inline HttpResponse errorReply(int status, const QString& detail)
{
    return HttpServer::jsonError(status, detail);
}

inline QString extractBearer(const HttpRequest& request)
{
    const QByteArray header = request.header("Authorization").trimmed();
    const qsizetype space = header.indexOf(' ');
    if (space <= 0 || header.left(space).toLower() != "bearer")
        return {};
    return QString::fromLatin1(header.mid(space + 1).trimmed());
}
