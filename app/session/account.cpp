// The signed-in account as the client shows it, read from the account reply or the cache.
#include "session/account.h"

// A missing or non-object "user" gives an empty object, so name and email stay empty.
Account Account::fromReply(const QJsonObject& reply)
{
    const QJsonObject user = reply.value(QStringLiteral("user")).toObject();
    Account account;
    account.name = user.value(QStringLiteral("name")).toString();
    account.email = user.value(QStringLiteral("email")).toString();
    account.plan = reply.value(QStringLiteral("plan_label")).toString();
    // A missing or non-boolean "included" reads as false.
    if (reply.value(QStringLiteral("tesselo"))
            .toObject()
            .value(QStringLiteral("included"))
            .toBool(false))
        account.plan += QStringLiteral("  \u00B7  Tesselo included");
    return account;
}

QJsonObject Account::toJson() const
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("plan"), plan}};
}

// The plan comes back with any suffix it was saved with. Nothing is re-derived here.
Account Account::fromJson(const QJsonObject& object)
{
    // The fields are filled in declaration order: name, email, plan.
    return Account{object.value(QStringLiteral("name")).toString(),
                   object.value(QStringLiteral("email")).toString(),
                   object.value(QStringLiteral("plan")).toString()};
}
