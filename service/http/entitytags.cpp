// Entity tags: If-Match and If-None-Match read, and held against a note's revision or a
// list's tag.
#include "http/entitytags.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace {

bool isTagChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u <= 0x7E) || u >= 0x80;
}

// An entity-tag list ("*" alone, or tags separated by commas) with the weak ones marked; false
// when the text is not one.
bool parseTags(const QByteArray& text, bool* any, QList<QPair<bool, QByteArray>>* tags)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed == "*") {
        *any = true;
        return true;
    }
    bool sawTag = false;
    for (const QByteArray& raw : trimmed.split(',')) {
        QByteArray item = raw.trimmed();
        if (item.isEmpty())
            continue; // empty list elements are allowed
        bool weak = false;
        if (item.startsWith("W/")) {
            weak = true;
            item = item.mid(2);
        }
        if (item.size() < 2 || !item.startsWith('"') || !item.endsWith('"'))
            return false;
        const QByteArray inner = item.mid(1, item.size() - 2);
        for (char c : inner) {
            if (!isTagChar(c))
                return false;
        }
        tags->append({weak, inner});
        sawTag = true;
    }
    return sawTag;
}

} // namespace

bool IfMatch::holds(qint64 rev) const
{
    if (!present || any)
        return true;
    return strong.contains(QByteArray::number(rev));
}

IfMatch readIfMatch(const HttpRequest& request)
{
    IfMatch condition;
    QList<QByteArray> values;
    for (const auto& [name, value] : request.headers) {
        if (name.compare("If-Match", Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    if (values.isEmpty())
        return condition;
    condition.present = true;
    QList<QPair<bool, QByteArray>> tags;
    bool any = false;
    for (const QByteArray& value : std::as_const(values)) {
        if (!parseTags(value, &any, &tags)) {
            condition.malformed = true;
            return condition;
        }
    }
    // "*" together with tags is no list at all.
    if (any && !tags.isEmpty()) {
        condition.malformed = true;
        return condition;
    }
    condition.any = any;
    // A weak tag never matches here: If-Match compares strongly.
    for (const auto& [weak, tag] : std::as_const(tags)) {
        if (!weak)
            condition.strong.append(tag);
    }
    return condition;
}

QByteArray listEntityTag(const QByteArray& state)
{
    // Keyed anew by each run of the service: a database made anew or put back from a copy
    // counts its changes from an earlier point, and a tag from before must not name its lists.
    // Nor can the tag be reversed to the account or how often its notes changed.
    static const QByteArray key = [] {
        quint32 words[8];
        QRandomGenerator::system()->fillRange(words);
        return QByteArray(reinterpret_cast<const char*>(words), sizeof(words));
    }();
    return '"' +
           QMessageAuthenticationCode::hash(state, key, QCryptographicHash::Sha256)
               .toHex()
               .left(32) +
           '"';
}

bool ifNoneMatchHits(const HttpRequest& request, const QByteArray& tag)
{
    const QByteArray bare = tag.mid(1, tag.size() - 2);
    for (const auto& [name, value] : request.headers) {
        if (name.compare("If-None-Match", Qt::CaseInsensitive) != 0)
            continue;
        bool any = false;
        QList<QPair<bool, QByteArray>> tags;
        // A header that is no tag list names nothing: the full list goes out.
        if (!parseTags(value, &any, &tags))
            continue;
        if (any)
            return true;
        for (const auto& [weak, candidate] : std::as_const(tags)) {
            if (candidate == bare)
                return true;
        }
    }
    return false;
}
