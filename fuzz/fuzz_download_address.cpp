// The download link rule on any link text: the address is empty or on the service's own
// scheme, host and port.
#include "fuzzclient.h"
#include "session/session.h"
#include "account/updatecheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QUrl service = [] {
        qputenv("TESSELO_API", "http://127.0.0.1:8000/");
        return QUrl(serviceBase());
    }();
    const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QUrl address = downloadAddress(link);
    require(address.isEmpty() ||
                (address.scheme() == service.scheme() && address.host() == service.host() &&
                 address.port(80) == service.port(80)),
            "only the service's own addresses");
    require(!link.isEmpty() || address.isEmpty(), "no address without a link");
    return 0;
}
