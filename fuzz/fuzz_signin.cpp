// The sign-in reply as the sign-in dialog reads it: the first byte picks the HTTP status, the
// rest is the body of the reply to the sign-in request.
#include "fuzzclient.h"
#include "session/logindialog.h"
#include "session/session.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    static constexpr std::array<int, 6> kStatuses{200, 400, 401, 429, 500, 201};
    const int status = size > 0 ? kStatuses[data[0] % kStatuses.size()] : 200;
    const QByteArray body =
        size > 0 ? QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1))
                 : QByteArray();
    client.answer(body, status);
    Session::token.clear();
    client.state.store.stored.clear();

    LoginDialog dialog;
    dialog.findChild<QLineEdit*>(QStringLiteral("emailEdit"))->setText(QStringLiteral("a@b.c"));
    dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw"));
    dialog.doLogin();

    // Either signed in with a token that was stored, or still asking with a message.
    if (dialog.result() == QDialog::Accepted) {
        require(!Session::token.isEmpty(), "a token once accepted");
        require(client.state.store.stored == Session::token, "the token is stored");
    } else {
        require(Session::token.isEmpty(), "no token while asking");
        require(!dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->text().isEmpty(),
                "a failure says why");
        require(dialog.findChild<QPushButton*>(QStringLiteral("signInButton"))->isEnabled(),
                "another attempt is possible");
    }
    Session::token.clear();
    return 0;
}
