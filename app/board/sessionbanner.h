#pragma once

#include <QFrame>

#include <functional>

// The banner over a board whose own look at the service (a retry, a reload nobody asked for)
// met an expired session: "Your session has expired. Sign in to see new changes." and a
// "Sign in" button. The board keeps what it shows, and nothing asks for the password until
// the user does.
class QLabel;

class SessionBanner : public QFrame {
public:
    static inline const QString kText =
        QStringLiteral("Your session has expired. Sign in to see new changes.");

    // signIn: asked for by the button.
    explicit SessionBanner(std::function<void()> signIn, QWidget* parent = nullptr);
    // With changes waiting the banner asks to sign in to send them: "Sign in to send the 3
    // changes that are waiting."
    void setWaiting(int waiting);

private:
    QLabel* text = nullptr;
};
