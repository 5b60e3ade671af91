// The session of this process: the signed-in user's token, the service it talks to, and
// whether a sign-out is under way.
#include "session/session.h"

#include "buildconfig.h"

#include <QtGlobal>

QString Session::token;
QString Session::email;

namespace {
bool signOutUnderWay = false;
} // namespace

bool signingOut()
{
    return signOutUnderWay;
}

void setSigningOut(bool underWay)
{
    signOutUnderWay = underWay;
}

QNetworkRequest Session::authReq(const QUrl& url)
{
    QNetworkRequest request(url);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

QString serviceBase()
{
    QString base = qEnvironmentVariableIsSet("TESSELO_API")
                       ? qEnvironmentVariable("TESSELO_API")
                       : QString::fromUtf8(LARKPAD_DEFAULT_API_ORIGIN);
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QUrl serviceUrl(const QString& path)
{
    return QUrl(serviceBase() + path, QUrl::TolerantMode);
}
