// The initials rule on any name and e-mail: the bytes before the first line break are the
// name, the rest the e-mail, read once as UTF-8 and once as raw UTF-16.
#include "fuzzclient.h"
#include "account/profilemenu.h"

#include <cstddef>
#include <cstdint>

namespace {

bool hasLoneSurrogate(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

void check(const QString& text)
{
    const qsizetype lineBreak = text.indexOf(QLatin1Char('\n'));
    const QString name = lineBreak < 0 ? text : text.left(lineBreak);
    const QString email = lineBreak < 0 ? QString() : text.mid(lineBreak + 1);
    const QString initials = accountInitials(name, email);
    require(!initials.isEmpty(), "there are always initials");
    // Whole characters only: from well-formed text, never half of a surrogate pair.
    require(hasLoneSurrogate(name) || hasLoneSurrogate(email) || !hasLoneSurrogate(initials),
            "no half characters");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    check(QString::fromUtf8(bytes, qsizetype(size)));
    check(QString(reinterpret_cast<const QChar*>(bytes), qsizetype(size / 2)));
    return 0;
}
