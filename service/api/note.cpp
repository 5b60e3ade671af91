// A note as the service takes it: read from a request body, checked, and written as JSON.
#include "api/note.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

// Id and rev are written as they are held; updatedMs becomes ISO 8601 UTC with milliseconds, so 0
// gives "1970-01-01T00:00:00.000Z".
QJsonObject Note::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("title"), title},
        {QStringLiteral("body"), body},
        {QStringLiteral("checklist"), checklist},
        {QStringLiteral("labels"), QJsonArray::fromStringList(labels)},
        {QStringLiteral("color"), color},
        {QStringLiteral("pinned"), pinned},
        {QStringLiteral("archived"), archived},
        {QStringLiteral("rev"), rev},
        {QStringLiteral("updated_at"),
         QDateTime::fromMSecsSinceEpoch(updatedMs, Qt::UTC).toString(Qt::ISODateWithMs)},
    };
}

// Counts the UTF-8 bytes of title, body and color plus the compact JSON of checklist and labels;
// id, flags, rev and time are not counted. A note titled "Hi" with all else empty gives 2 + 0 + 0
// + 2 ("[]") + 2 ("[]") = 6.
qint64 Note::storedBytes() const
{
    const auto json = [](const QJsonArray& array) {
        return qint64(QJsonDocument(array).toJson(QJsonDocument::Compact).size());
    };
    return title.toUtf8().size() + body.toUtf8().size() + color.toUtf8().size() + json(checklist) +
           json(QJsonArray::fromStringList(labels));
}

bool NotePatch::isEmpty() const
{
    // A field sent as an empty string or false still counts as given, so only a patch naming none
    // of the fields is empty.
    return !title && !body && !checklist && !labels && !color && !pinned && !archived;
}

// Only the fields the patch holds overwrite the note; id, rev and updatedMs are left to the
// caller.
void NotePatch::applyTo(Note& note) const
{
    if (title)
        note.title = *title;
    if (body)
        note.body = *body;
    if (checklist)
        note.checklist = *checklist;
    if (labels)
        note.labels = *labels;
    if (color)
        note.color = *color;
    if (pinned)
        note.pinned = *pinned;
    if (archived)
        note.archived = *archived;
}

namespace {

QString typeError(const QString& key, const char* expected)
{
    return QStringLiteral("\"%1\" must be %2").arg(key, QLatin1String(expected));
}

// An absent key succeeds and leaves out unset; a present key with any other type, null included,
// fails with the message in error.
bool readString(const QJsonObject& object, const QString& key, std::optional<QString>* out,
                QString* error)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return true;
    if (!it->isString()) {
        *error = typeError(key, "a string");
        return false;
    }
    *out = it->toString();
    return true;
}

bool readBool(const QJsonObject& object, const QString& key, std::optional<bool>* out,
              QString* error)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return true;
    if (!it->isBool()) {
        *error = typeError(key, "true or false");
        return false;
    }
    *out = it->toBool();
    return true;
}

// The count is checked before the element types, so an oversized array is refused without reading
// it; label text itself is not limited here.
bool readLabels(const QJsonObject& object, std::optional<QStringList>* out, QString* error)
{
    const QString key = QStringLiteral("labels");
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return true;
    if (!it->isArray()) {
        *error = typeError(key, "an array of strings");
        return false;
    }
    QStringList labels;
    const QJsonArray array = it->toArray();
    if (array.size() > Note::kMaxLabels) {
        *error = QStringLiteral("A note holds at most %1 labels.").arg(Note::kMaxLabels);
        return false;
    }
    for (const QJsonValue& v : array) {
        if (!v.isString()) {
            *error = typeError(key, "an array of strings");
            return false;
        }
        labels.append(v.toString());
    }
    *out = labels;
    return true;
}

// Each item is rebuilt rather than copied, so the stored checklist holds exactly the text and done
// keys.
bool readChecklist(const QJsonObject& object, std::optional<QJsonArray>* out, QString* error)
{
    const QString key = QStringLiteral("checklist");
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return true;
    const char* expected = "an array of {\"text\": string, \"done\": bool} objects";
    if (!it->isArray()) {
        *error = typeError(key, expected);
        return false;
    }
    QJsonArray items;
    const QJsonArray array = it->toArray();
    if (array.size() > Note::kMaxChecklistItems) {
        *error =
            QStringLiteral("A checklist holds at most %1 items.").arg(Note::kMaxChecklistItems);
        return false;
    }
    for (const QJsonValue& v : array) {
        if (!v.isObject()) {
            *error = typeError(key, expected);
            return false;
        }
        const QJsonObject item = v.toObject();
        const QJsonValue text = item.value(QStringLiteral("text"));
        const QJsonValue done = item.value(QStringLiteral("done"));
        // Either key may be missing: toString then gives "" and toBool gives false, so {} becomes
        // {"text": "", "done": false}.
        if (!(text.isUndefined() || text.isString()) || !(done.isUndefined() || done.isBool())) {
            *error = typeError(key, expected);
            return false;
        }
        // Only the two known keys are kept.
        items.append(QJsonObject{{QStringLiteral("text"), text.toString()},
                                 {QStringLiteral("done"), done.toBool()}});
    }
    *out = items;
    return true;
}

} // namespace

// Readers stop at the first failure, so error names only the first bad field; unknown keys are
// ignored and patch is assigned only on success, left as it was otherwise.
bool NotePatch::fromJson(const QJsonObject& object, NotePatch* patch, QString* error)
{
    NotePatch p;
    if (!readString(object, QStringLiteral("title"), &p.title, error) ||
        !readString(object, QStringLiteral("body"), &p.body, error) ||
        !readChecklist(object, &p.checklist, error) || !readLabels(object, &p.labels, error) ||
        !readString(object, QStringLiteral("color"), &p.color, error) ||
        !readBool(object, QStringLiteral("pinned"), &p.pinned, error) ||
        !readBool(object, QStringLiteral("archived"), &p.archived, error))
        return false;
    // Color is checked for its form only after every field passed its type check.
    if (p.color && !isValidColor(*p.color)) {
        *error = QStringLiteral("\"color\" must be \"\" or \"#\" followed by six hexadecimal "
                                "digits");
        return false;
    }
    *patch = p;
    return true;
}

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of a backslash-u escape (six characters) at text[at], or -1 when there is none.
int escapedUnit(const QByteArray& text, qsizetype at)
{
    // Needs all six characters in range; for the escape of U+00E9 the four hex digits parse to
    // 0xE9.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    for (int i = 2; i < 6; ++i) {
        if (!isHexDigit(text[at + i]))
            return -1;
    }
    return text.mid(at + 2, 4).toInt(nullptr, 16);
}

// The offset of the first backslash-u surrogate escape without its pair, or of U+FFFE or
// U+FFFF (which SQLite reads back as U+FFFD), or -1. Backslashes appear only inside JSON
// strings, so the text need not be parsed for this.
qsizetype unpairedSurrogate(const QByteArray& text)
{
    // Each pass starts at a backslash and moves past what it opens, so a backslash that is itself
    // escaped is never read as the start of another escape.
    for (qsizetype i = text.indexOf('\\'); i >= 0; i = text.indexOf('\\', i)) {
        const int unit = escapedUnit(text, i);
        if (unit < 0) {
            i += 2; // an escape of one character, such as \\ or \"
            continue;
        }
        // Values at or above 0xFFFE can only be U+FFFE and U+FFFF, since four hex digits top out
        // at 0xFFFF.
        if ((unit >= 0xDC00 && unit <= 0xDFFF) || unit >= 0xFFFE)
            return i; // a low surrogate with no high one before it, or U+FFFE/U+FFFF
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // When no escape follows, next is -1, below the low-surrogate range, so the high
            // surrogate counts as unpaired.
            const int next = escapedUnit(text, i + 6);
            if (next < 0xDC00 || next > 0xDFFF)
                return i;
            // Skips the high and the low escape together, six characters each.
            i += 12;
            continue;
        }
        i += 6;
    }
    return -1;
}

} // namespace

bool parseJsonObject(const QByteArray& body, QJsonObject* object, QString* error)
{
    // Checked before parsing to give a plainer message than the parser's for a blank body.
    if (body.trimmed().isEmpty()) {
        *error = QStringLiteral("The body is empty; a JSON object is expected");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("The body is not valid JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("The body must be a JSON object");
        return false;
    }
    // Runs only on text the parser accepted, where every backslash lies inside a string, which the
    // scan relies on.
    if (const qsizetype at = unpairedSurrogate(body); at >= 0) {
        *error = QStringLiteral("The body holds an unpaired UTF-16 surrogate at offset %1").arg(at);
        return false;
    }
    // The same two characters as UTF-8: stored, they would not come back as sent.
    for (const char* noncharacter : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
        // Matched on raw bytes; a lead byte can never appear inside another UTF-8 sequence, so a
        // hit is always the character itself.
        if (const qsizetype at = body.indexOf(noncharacter); at >= 0) {
            *error = QStringLiteral("The body holds U+FFFE or U+FFFF at offset %1").arg(at);
            return false;
        }
    }
    *object = doc.object();
    return true;
}

bool isValidColor(const QString& color)
{
    static const QRegularExpression kHex(
        QRegularExpression::anchoredPattern(QStringLiteral("#[0-9A-Fa-f]{6}")));
    // Empty clears the color; otherwise exactly "#" and six hex digits of either case, so
    // "#a0B1c2" passes and "#abc" fails.
    return color.isEmpty() || kHex.match(color).hasMatch();
}
