/*
 * Rewrites a statement's ? and :name placeholders as PostgreSQL's $n in one pass over its UTF-8
 * bytes, copying quoted strings, quoted names, dollar-quoted bodies and -- comments unchanged.
 * Each ? takes the next number; each distinct name takes one number when first seen, reused after.
 */
#include "store/postgresstatement.h"

#include <cctype>

namespace postgres {

QByteArray numbered(const QString& text, const QList<QPair<QString, QVariant>>& named,
                    QList<int>* order)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size() + 16);
    int positional = 0;
    QList<QByteArray> names;
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = in.at(i);
        // An unclosed quote copies the rest of the text unchanged.
        if (c == '\'' || c == '"') {
            const qsizetype end = in.indexOf(c, i + 1);
            const qsizetype stop = end < 0 ? n : end + 1;
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == '$' && i + 1 < n && (in.at(i + 1) == '$' || std::isalpha(uchar(in.at(i + 1))))) {
            // The tag runs to the next $, as in $body$ ... $body$; $1 is not matched here, as a
            // digit follows the $.
            const qsizetype tagEnd = in.indexOf('$', i + 1);
            if (tagEnd < 0) {
                out.append(in.mid(i));
                break;
            }
            const QByteArray tag = in.mid(i, tagEnd - i + 1);
            const qsizetype close = in.indexOf(tag, tagEnd + 1);
            const qsizetype stop = close < 0 ? n : close + tag.size();
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == '-' && i + 1 < n && in.at(i + 1) == '-') {
            const qsizetype end = in.indexOf('\n', i);
            const qsizetype stop = end < 0 ? n : end;
            out.append(in.mid(i, stop - i));
            i = stop - 1;
        } else if (c == ':' && i + 1 < n && in.at(i + 1) == ':') {
            out.append("::");
            ++i;
        } else if (c == '?') {
            out.append('$' + QByteArray::number(++positional));
            order->append(positional - 1);
        } else if (c == ':' && i + 1 < n && (std::isalpha(uchar(in.at(i + 1))) || in.at(i + 1) == '_')) {
            qsizetype end = i + 1;
            while (end < n && (std::isalnum(uchar(in.at(end))) || in.at(end) == '_'))
                ++end;
            const QByteArray name = in.mid(i, end - i);
            // "a = :id OR b = :id" gives "a = $1 OR b = $1" with a single entry in order.
            qsizetype index = names.indexOf(name);
            if (index < 0) {
                names.append(name);
                index = names.size() - 1;
                // The name includes its colon, so a bound name matches only when written with it,
                // as ":id". The last match wins, and an unbound name gets -1, which execute sends
                // as a null.
                int slot = -1;
                for (int k = 0; k < named.size(); ++k) {
                    if (named.at(k).first.toUtf8() == name)
                        slot = k;
                }
                order->append(slot < 0 ? -1 : slot);
            }
            out.append('$' + QByteArray::number(index + 1));
            i = end - 1;
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace postgres
