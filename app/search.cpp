/*
 * Turns text into the form search compares. ASCII text is only lower-cased. Other text is
 * compatibility-decomposed, loses its non-spacing and enclosing marks (a surrogate pair is judged
 * as one code point), is case-folded, and has each sharp s spelled "ss". noteSearchKey joins a
 * note's fields with spaces and passes the whole through searchKey once.
 */
#include "search.h"

#include <QJsonArray>

namespace {

// Any code unit at or above 0x80 ends the scan. Empty text counts as ASCII and gives an empty key.
bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// Spacing combining marks are not in either category, so they stay.
bool isDroppedMark(char32_t codePoint)
{
    const QChar::Category category = QChar::category(codePoint);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing;
}

} // namespace

QString searchKey(const QString& text)
{
    // Most notes are plain ASCII, where all of it comes down to lower case.
    if (isAscii(text))
        return text.toLower();

    // Decomposition splits "é" into "e" plus U+0301, and that mark is then dropped.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (qsizetype i = 0; i < decomposed.size(); ++i) {
        const QChar c = decomposed.at(i);
        // A surrogate without its partner takes the single-unit path below.
        if (c.isHighSurrogate() && i + 1 < decomposed.size() &&
            decomposed.at(i + 1).isLowSurrogate()) {
            const QChar low = decomposed.at(i + 1);
            // The low half is used here, so the loop skips it.
            ++i;
            if (!isDroppedMark(QChar::surrogateToUcs4(c, low))) {
                kept += c;
                kept += low;
            }
            continue;
        }
        if (!isDroppedMark(c.unicode()))
            kept += c;
    }
    // The toolkit folds one character to one; the sharp s folds to two.
    QString key = kept.toCaseFolded();
    key.replace(QChar(0x00DF), QStringLiteral("ss"));
    return key;
}

// Absent or non-string fields add empty text, and each label or item still adds its space. Title
// "A", body "b", labels ["X"] give "A b X", which becomes "a b x".
QString noteSearchKey(const QJsonObject& note)
{
    QString text = note.value(QStringLiteral("title")).toString();
    text += QLatin1Char(' ');
    text += note.value(QStringLiteral("body")).toString();
    const QJsonArray labels = note.value(QStringLiteral("labels")).toArray();
    for (const QJsonValue& label : labels) {
        text += QLatin1Char(' ');
        text += label.toString();
    }
    const QJsonArray checklist = note.value(QStringLiteral("checklist")).toArray();
    for (const QJsonValue& item : checklist) {
        text += QLatin1Char(' ');
        text += item.toObject().value(QStringLiteral("text")).toString();
    }
    return searchKey(text);
}
