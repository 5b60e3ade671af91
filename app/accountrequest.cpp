#include "accountrequest.h"

#include "apiclient.h"
#include "session.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWidget>

namespace {

enum class Method { Get, PostEmpty };

void sendAsync(QWidget* window, Method method, const QString& path, ReplyHandler onReply)
{
    auto* manager = new QNetworkAccessManager(window);
    manager->setTransferTimeout(ApiClient::transferTimeoutMs());
    const QNetworkRequest request = Session::authReq(serviceUrl(path));
    // A custom POST without data carries no body and no content type; post() would add one.
    QNetworkReply* reply = method == Method::Get
                               ? manager->get(request)
                               : manager->sendCustomRequest(request, QByteArrayLiteral("POST"));
    QObject::connect(reply, &QNetworkReply::finished, window,
                     [reply, manager, onReply = std::move(onReply)] {
                         // Unparented, the reply outlives a window destroyed by the handler
                         // (message boxes run nested loops) until its signal has returned.
                         reply->setParent(nullptr);
                         reply->deleteLater();
                         manager->deleteLater();
                         // A reply aborted by the time-out is closed and holds nothing.
                         const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
                         onReply(QJsonDocument::fromJson(body).object());
                     });
}

} // namespace

void getAsync(QWidget* window, const QString& path, ReplyHandler onReply)
{
    sendAsync(window, Method::Get, path, std::move(onReply));
}

void postEmptyAsync(QWidget* window, const QString& path, ReplyHandler onReply)
{
    sendAsync(window, Method::PostEmpty, path, std::move(onReply));
}
