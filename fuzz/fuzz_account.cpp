// The account reply as the account menu reads it: the bytes are the body of the reply to
// "/api/me", which fills in the menu's header and the account button's initials, without a
// round trip to the service.
#include "fuzzclient.h"
#include "account/profilemenu.h"

#include <QJsonDocument>
#include <QToolButton>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    // One account button, as the window has; its own request is answered once, at start.
    static QWidget* window = [] {
        client.answer("{}");
        return new QWidget;
    }();
    static QToolButton* button = [] {
        auto* made = static_cast<QToolButton*>(
            ProfileMenu::makeButton(window, QStringLiteral("FuzzAccount"), QStringLiteral("notes"),
                                    QStringLiteral("0.1.0")));
        waitForAsyncRequests(window);
        return made;
    }();

    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    showAccountReply(button, QJsonDocument::fromJson(reply).object());
    require(!button->text().isEmpty(), "the button shows initials");
    return 0;
}
