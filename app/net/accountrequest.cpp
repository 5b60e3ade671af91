#include "net/accountrequest.h"

#include "net/apiclient.h"
#include "session/session.h"

#include <QDialog>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace {

enum class Method { Get, PostEmpty };

void sendAsync(QWidget* window, Method method, const QString& path, ReplyHandler onReply,
               bool retried = false)
{
    auto* manager = new QNetworkAccessManager(window);
    manager->setTransferTimeout(ApiClient::transferTimeoutMs());
    const QNetworkRequest request = Session::authReq(serviceUrl(path));
    // A custom POST without data carries no body and no content type; post() would add one.
    QNetworkReply* reply = method == Method::Get
                               ? manager->get(request)
                               : manager->sendCustomRequest(request, QByteArrayLiteral("POST"));
    const QString token = Session::token;
    QObject::connect(
        reply, &QNetworkReply::finished, window,
        [reply, manager, onReply = std::move(onReply), window, method, path, token, retried] {
            // Unparented, the reply outlives a window destroyed by the handler
            // (message boxes run nested loops) until its signal has returned.
            reply->setParent(nullptr);
            reply->deleteLater();
            manager->deleteLater();
            // An expired session asks for the password, then asks once more.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 401 && !retried) {
                // While a sign-in asks already, its answer is awaited without a loop of this
                // handler's own, which could sit above the sign-in's own wait and hold it up.
                if (QDialog* asking = ApiClient::renewalAsking()) {
                    auto once = std::make_shared<QMetaObject::Connection>();
                    *once = QObject::connect(asking, &QDialog::finished, window,
                                             [once, window, method, path, onReply, token] {
                                                 QObject::disconnect(*once);
                                                 if (!Session::token.isEmpty() &&
                                                     Session::token != token)
                                                     sendAsync(window, method, path, onReply, true);
                                                 else
                                                     onReply({});
                                             });
                    return;
                }
                const QPointer<QWidget> guard(window);
                if (ApiClient::renewSession(token)) {
                    if (guard)
                        sendAsync(guard, method, path, onReply, true);
                    return;
                }
                if (!guard)
                    return;
            }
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
