// Requests that never block the window: each with a network manager of its own, its answer
// handed to a handler later.
#include "net/accountrequest.h"

#include "session/session.h"

#include <QDialog>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

namespace {

enum class Method { Get, PostEmpty };

struct Request {
    Method method = Method::Get;
    QString path;
    ApiClient::Renewal renewal = ApiClient::Renewal::Ask;
    int transferTimeoutMs = 0; // 0: the client's
};

void sendAsync(QObject* owner, const Request& what, AnswerHandler onAnswer, bool retried = false)
{
    auto* manager = new QNetworkAccessManager(owner);
    manager->setTransferTimeout(what.transferTimeoutMs > 0 ? what.transferTimeoutMs
                                                           : ApiClient::transferTimeoutMs());
    const QNetworkRequest request = Session::authReq(serviceUrl(what.path));
    // A custom POST without data carries no body and no content type; post() would add one.
    QNetworkReply* reply = what.method == Method::Get
                               ? manager->get(request)
                               : manager->sendCustomRequest(request, QByteArrayLiteral("POST"));
    const QString token = Session::token;
    QObject::connect(
        reply, &QNetworkReply::finished, owner,
        [reply, manager, onAnswer = std::move(onAnswer), owner, what, token, retried] {
            // Unparented, the reply outlives an owner destroyed by the handler
            // (message boxes run nested loops) until its signal has returned.
            reply->setParent(nullptr);
            reply->deleteLater();
            manager->deleteLater();
            // An expired session asks for the password, then asks once more; unless the user
            // did not start the request.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 401 && !retried && what.renewal == ApiClient::Renewal::Ask) {
                // While a sign-in asks already, its answer is awaited without a loop of this
                // handler's own, which could sit above the sign-in's own wait and hold it up.
                if (QDialog* asking = ApiClient::renewalAsking()) {
                    auto once = std::make_shared<QMetaObject::Connection>();
                    *once = QObject::connect(asking, &QDialog::finished, owner,
                                             [once, owner, what, onAnswer, token] {
                                                 QObject::disconnect(*once);
                                                 if (!Session::token.isEmpty() &&
                                                     Session::token != token)
                                                     sendAsync(owner, what, onAnswer, true);
                                                 else
                                                     onAnswer({{}, 401, token});
                                             });
                    return;
                }
                const QPointer<QObject> guard(owner);
                if (ApiClient::renewSession(token)) {
                    if (guard)
                        sendAsync(guard, what, onAnswer, true);
                    return;
                }
                if (!guard)
                    return;
            }
            // A reply aborted by the time-out is closed and holds nothing.
            const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
            onAnswer({QJsonDocument::fromJson(body).object(), status, token});
        });
}

AnswerHandler replyOnly(ReplyHandler onReply)
{
    return [onReply = std::move(onReply)](const AsyncAnswer& answer) { onReply(answer.reply); };
}

} // namespace

void getAsync(QObject* owner, const QString& path, ReplyHandler onReply)
{
    sendAsync(owner, {Method::Get, path}, replyOnly(std::move(onReply)));
}

void postEmptyAsync(QObject* owner, const QString& path, ReplyHandler onReply)
{
    sendAsync(owner, {Method::PostEmpty, path}, replyOnly(std::move(onReply)));
}

void getAnswer(QObject* owner, const QString& path, ApiClient::Renewal renewal,
               AnswerHandler onAnswer)
{
    sendAsync(owner, {Method::Get, path, renewal}, std::move(onAnswer));
}

void getHeld(QObject* owner, const QString& path, int transferTimeoutMs, AnswerHandler onAnswer)
{
    sendAsync(owner, {Method::Get, path, ApiClient::Renewal::Never, transferTimeoutMs},
              std::move(onAnswer));
}
