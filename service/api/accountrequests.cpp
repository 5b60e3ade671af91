// The account endpoints of the notes service: sign-in, sign-out and who is signed in.
#include "api/notesservice.h"

#include "api/crypto.h"
#include "api/note.h"
#include "api/replies.h"
#include "store/store.h"

#include <QJsonObject>

#include <algorithm>

namespace {

const char kWrongCredentials[] = "Wrong e-mail or password.";

// Made once, before the first lookup, so that not even the first answer's timing tells known
// and unknown e-mails apart.
const QByteArray& dummyHash()
{
    static const QByteArray hash = Crypto::hashPassword(Crypto::randomPassword(20).toUtf8());
    return hash;
}

} // namespace

HttpResponse NotesService::signIn(const HttpRequest& request)
{
    QJsonObject body;
    QString error;
    if (!parseJsonObject(request.body, &body, &error))
        return errorReply(400, error);
    const QJsonValue email = body.value(QStringLiteral("email"));
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!email.isString() || !password.isString())
        return errorReply(400, QStringLiteral("\"email\" and \"password\" must be strings"));
    // No address is longer; a longer one would only fill the failure records.
    if (email.toString().size() > kMaxEmailLength)
        return errorReply(
            400, QStringLiteral("\"email\" is longer than %1 characters").arg(kMaxEmailLength));
    // Nor does any hold a control character; a NUL could not even be stored on PostgreSQL.
    const QString emailText = email.toString();
    if (std::any_of(emailText.cbegin(), emailText.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        return errorReply(400, QStringLiteral("\"email\" holds a control character"));

    Store* s = store();
    if (!s)
        return storeError();
    // Counted before the password is checked, so that attempts running at once cannot pass
    // the lock between them.
    const QString key = Store::emailKey(email.toString());
    qint64 lockedForMs = 0;
    {
        QMutexLocker writing(writeLock());
        if (!s->countSignInAttempt(key, kMaxFailedSignIns, kLockoutMs, &lockedForMs))
            return storeError();
    }
    if (lockedForMs > 0) {
        const qint64 seconds = (lockedForMs + 999) / 1000;
        HttpResponse response =
            errorReply(429, QStringLiteral("Too many failed sign-ins. Try again in %1 minutes.")
                                .arg((seconds + 59) / 60));
        response.addHeader("Retry-After", QByteArray::number(seconds));
        return response;
    }

    dummyHash();
    Store::Account account;
    QByteArray hash;
    const Store::Result found = s->accountByEmail(email.toString(), &account, &hash);
    if (found == Store::Result::Failed)
        return storeError();
    const QByteArray secret = password.toString().toUtf8();
    bool ok = false;
    if (found == Store::Result::Ok) {
        ok = Crypto::verifyPassword(hash, secret);
    } else {
        // The same work as for a known e-mail, so the answer's timing does not tell either.
        Crypto::verifyPassword(dummyHash(), secret);
    }
    if (!ok)
        return errorReply(401, QLatin1String(kWrongCredentials));
    const QString token = Crypto::newToken();
    const QByteArray digest = Crypto::tokenDigest(token.toLatin1());
    QMutexLocker writing(writeLock());
    switch (s->addToken(digest, account.id, hash, key)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound: // the password was changed while it was checked
        return errorReply(401, QLatin1String(kWrongCredentials));
    default:
        return storeError();
    }
    m_shares.rememberToken(digest, account.id);
    return jsonReply({{QStringLiteral("token"), token}});
}

HttpResponse NotesService::me(qint64 userId)
{
    Store::Account account;
    if (store()->accountById(userId, &account) != Store::Result::Ok)
        return storeError();
    return jsonReply({
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("name"), account.name},
                                             {QStringLiteral("email"), account.email}}},
        {QStringLiteral("plan_label"), account.planLabel},
        {QStringLiteral("tesselo"), QJsonObject{{QStringLiteral("included"), account.tesselo}}},
    });
}

HttpResponse NotesService::signOut(const HttpRequest& request)
{
    // Only the token that asks: the account's other clients stay signed in.
    QMutexLocker writing(writeLock());
    const QByteArray digest = Crypto::tokenDigest(extractBearer(request).toUtf8());
    if (!store()->revokeToken(digest))
        return storeError();
    m_shares.forgetToken(digest);
    HttpResponse r;
    r.status = 204;
    return r;
}
