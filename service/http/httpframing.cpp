// The request-head framing that RFC 9112 forbids and the HTTP library lets through.
#include "http/httpframing.h"

#include <algorithm>

QString framingFault(const HttpRequest& r, const QByteArray& version)
{
    for (const auto& [name, value] : r.headers) {
        // The library joins a line folded onto the next one to the header's name: a framing
        // header folded that way would be read by the library as no header at all.
        for (const char* framing : {"Content-Length", "Transfer-Encoding"}) {
            const qsizetype size = qstrlen(framing);
            if (name.size() > size && name.left(size).compare(framing, Qt::CaseInsensitive) == 0)
                return QStringLiteral("A %1 header is folded onto the next line.")
                    .arg(QLatin1String(framing));
        }
        for (const char c : value) {
            if ((uchar(c) < 0x20 && c != '\t') || c == 0x7f)
                return QStringLiteral("A header value holds a control character.");
        }
    }
    const int lengths = r.headerCount("Content-Length");
    const int codings = r.headerCount("Transfer-Encoding");
    if (lengths > 1)
        return QStringLiteral("The request has more than one Content-Length header.");
    if (lengths == 1) {
        const QByteArray length = r.header("Content-Length").trimmed();
        if (length.isEmpty() ||
            !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return QStringLiteral("Content-Length is not a number.");
    }
    if (codings > 0 && lengths > 0)
        return QStringLiteral("The request has both Content-Length and Transfer-Encoding.");
    if (codings > 1 ||
        (codings == 1 &&
         r.header("Transfer-Encoding").trimmed().compare("chunked", Qt::CaseInsensitive) != 0))
        return QStringLiteral("The only transfer coding taken is chunked.");
    if (version == "HTTP/1.1" && r.headerCount("Host") != 1)
        return QStringLiteral("An HTTP/1.1 request needs exactly one Host header.");
    return {};
}
