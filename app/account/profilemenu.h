#pragma once

// The account button and its menu: the account's name, e-mail and plan, the profile page, the
// update check, the accent colours and sign-out.

#include "session/account.h"

#include <QString>

#include <array>
#include <functional>

class QJsonObject;
class QWidget;

// One colour of the account menu's "Theme" row.
struct AccentColour {
    const char* name; // the swatch's tool tip and accessible name
    const char* hex;  // "#" and six upper-case hex digits
};

// The account button at the end of the toolbar and its menu: the account header, the profile
// page, the update check, the accent colours and sign-out.
class ProfileMenu {
public:
    ProfileMenu() = delete;

    // The swatches of the "Theme" row, left to right; the first is the default accent.
    static constexpr std::array<AccentColour, 7> kAccents{{
        {"Blue", "#2F6FED"},
        {"Green", "#107C41"},
        {"Orange", "#C4581C"},
        {"Red", "#C62F22"},
        {"Purple", "#6D3BD1"},
        {"Teal", "#0F8F8F"},
        {"Slate", "#334155"},
    }};

    // The account button, owned by parent (the main window), which also owns the menu's
    // network managers and parents its message boxes. appName names the settings store of the
    // accent, appKey the application in the update paths, version the running version. Starts
    // the account request at once; its reply fills in the header and the initials, and
    // onAccount learns the account the service named.
    static QWidget* makeButton(QWidget* parent, const QString& appName, const QString& appKey,
                               const QString& version,
                               std::function<void(const Account&)> onAccount = {});
};

// Shows account (the cached one, until the service answers) on an account button made by
// makeButton: the initials and the menu's header.
void showAccount(QWidget* button, const Account& account);

// Asks the service for the account of a button made by makeButton once more, never for the
// password (the user did not ask), unless the service named it already in this run or a
// request is on its way. expired runs when the session turned out to have expired.
void askAccountAgain(QWidget* button, std::function<void()> expired);

// Fills in an account button made by makeButton, and its menu's header, from the account
// reply (the body of "/api/me" as an object; empty when there is none).
void showAccountReply(QWidget* button, const QJsonObject& reply);

// The account button's text: the first letters of the first two parts of name (split on runs of
// " ._-"), or of the e-mail's local part when name is blank; "U" when there is no letter. Each
// letter is a whole user-perceived character, never half of one.
QString accountInitials(const QString& name, const QString& email);
