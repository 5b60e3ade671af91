#pragma once

// The session of this process: the signed-in user's token, the service it talks to, and
// whether a sign-out is under way.

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The signed-in user's bearer token and the rule that makes a request carry it.
// Never instantiated: there is one session per process.
class Session {
public:
    Session() = delete;

    // Empty while nobody is signed in.
    static QString token;
    // The account's e-mail address once known (from the sign-in or the account reply); the
    // sign-in asked for when the session expires shows it. Empty when not known.
    static QString email;

    // A request for url with "Authorization: Bearer <token>" while a token is held.
    static QNetworkRequest authReq(const QUrl& url);
};

// True while a sign-out is under way: nothing new may start on the session that ends.
bool signingOut();
// Marks a sign-out as under way, or done.
void setSigningOut(bool underWay);

// The service base URL: TESSELO_API, or the built-in origin, with one trailing "/" removed.
QString serviceBase();

// serviceBase() followed by path as plain text, parsed tolerantly. Read afresh on every call.
QUrl serviceUrl(const QString& path);

// The settings store's names; every reader opens its own QSettings with them.
inline constexpr const char* kSettingsOrganization = "Tesselo";
inline constexpr const char* kSettingsApplication = "Notes";
