// The update and download replies as the update check reads them: the bytes up to the first
// NUL are the body of the reply to the version request, the rest that of the download request.
// Every question is answered Yes, so a newer version goes on to the download.
#include "fuzzclient.h"
#include "ui/messages.h"
#include "session/session.h"
#include "account/updatecheck.h"
#include "urlcatcher.h"

#include <QDesktopServices>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    static int questions = 0;
    static int warnings = 0;
    static UrlCatcher* catcher = [] {
        setMessageHandler([](QWidget*, MessageKind kind, const QString&, const QString&) {
            questions += kind == MessageKind::Question;
            warnings += kind == MessageKind::Warning;
            return true;
        });
        auto* made = new UrlCatcher;
        for (const char* scheme : {"http", "https", "file", "mailto", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), made, "open");
        return made;
    }();

    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    client.server.answerAside("/api/updates?client=qt&app=notes",
                              ScriptedReply::raw(200, bytes.left(split), "application/json"));
    client.server.answerAside("/api/download/qt/notes",
                              ScriptedReply::raw(200,
                                                 split < 0 ? QByteArray() : bytes.mid(split + 1),
                                                 "application/json"));
    questions = warnings = 0;
    catcher->opened.clear();

    auto window = std::make_unique<QWidget>();
    startUpdateCheck(window.get(), QStringLiteral("notes"), QStringLiteral("0.1.0"));
    waitForAsyncRequests(window.get());

    // A download either opens one address on the service or says it could not.
    const QUrl service(serviceBase());
    require(catcher->opened.size() <= questions, "nothing opened unasked");
    for (const QUrl& url : std::as_const(catcher->opened))
        require(url.scheme() == service.scheme() && url.host() == service.host() &&
                    url.port() == service.port(),
                "only the service's own addresses open");
    require(questions == 0 || catcher->opened.size() + warnings == 1,
            "a download ends in an address or a warning");
    return 0;
}
