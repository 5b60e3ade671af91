#pragma once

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
