#pragma once

// The signed-in account as the client shows it: from the service's account reply, or from the
// note cache while the service has not answered.

#include <QJsonObject>
#include <QString>

// The account's name, e-mail and plan as the account menu shows them.
struct Account {
    QString name;
    QString email;
    QString plan; // the plan's label, and "  ·  Tesselo included" when it is

    bool isEmpty() const { return name.isEmpty() && email.isEmpty() && plan.isEmpty(); }
    bool operator==(const Account& other) const
    {
        return name == other.name && email == other.email && plan == other.plan;
    }
    bool operator!=(const Account& other) const { return !(*this == other); }

    // From the body of "/api/me"; a field of another type counts as absent.
    static Account fromReply(const QJsonObject& reply);
    // As the note cache keeps it, and back; what is not a string there counts as absent.
    QJsonObject toJson() const;
    static Account fromJson(const QJsonObject& object);
};
