// The account reply as the account menu reads it: the bytes are the body of the reply to
// "/api/me", which fills in the menu's header and the account button's initials.
#include "fuzzclient.h"
#include "profilemenu.h"

#include <QToolButton>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    client.answer(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));

    auto window = std::make_unique<QWidget>();
    auto* button = static_cast<QToolButton*>(
        ProfileMenu::makeButton(window.get(), QStringLiteral("FuzzAccount"),
                                QStringLiteral("notes"), QStringLiteral("0.1.0")));
    waitForAsyncRequests(window.get());
    require(!button->text().isEmpty(), "the button shows initials");
    return 0;
}
