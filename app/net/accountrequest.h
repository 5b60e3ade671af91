#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

// The account menu's requests never block the window: each one gets its own network manager,
// owned by window, with the client's transfer time-out, and its handler runs later on the GUI
// thread with window as context (never once window is gone). The handler receives the reply's
// top-level object, empty when the request failed or the body holds none; the reply and its
// manager are freed after it returns.
using ReplyHandler = std::function<void(const QJsonObject& reply)>;

// An authorized GET of the service path.
void getAsync(QWidget* window, const QString& path, ReplyHandler onReply);
// An authorized POST of the service path with an empty body and no content type.
void postEmptyAsync(QWidget* window, const QString& path, ReplyHandler onReply);
