/*
 * Merges three versions of a note field by field. mergeNote walks the content fields and takes a
 * change made on one side directly. A field changed on both sides goes to a set merge for labels,
 * an item merge for checklists, or the line merge for title and body. The line merge diffs the
 * base against each side with diffLines, sorts both sides' hunks together by base position, and
 * groups hunks that overlap or meet at an insertion; it fails when the two sides change one group
 * differently. Any field that cannot be merged turns the whole result into a conflict that keeps
 * theirs and builds a copy from mine.
 */
#include "notes/merge.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QSet>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

const QString kTitle = QStringLiteral("title");
const QString kBody = QStringLiteral("body");
const QString kLabels = QStringLiteral("labels");
const QString kChecklist = QStringLiteral("checklist");
const QString kText = QStringLiteral("text");
const QString kDone = QStringLiteral("done");

// Above this many cells the line diff does not look for the longest common run inside what
// differs and treats it as one change: a merge may then see a conflict it could have avoided,
// never the other way round.
constexpr qint64 kLargestDiffTable = qint64(4) * 1024 * 1024;

// One change of a text against its base: lines [baseStart, baseEnd) became lines.
struct Hunk {
    int baseStart = 0;
    int baseEnd = 0;
    QStringList lines;
    // Which side's diff produced the hunk; sideLines and mergeLines use it to tell the two sides
    // apart once their hunks are sorted together.
    bool mine = false;

    // An empty base range means the hunk only adds lines before baseStart; such hunks sort first
    // at their start and make changes next to them touch.
    bool isInsertion() const { return baseStart == baseEnd; }
};

// Strips the common head and tail first, so only the differing middle goes into the quadratic
// table. A middle that is empty on one side, or whose table would exceed kLargestDiffTable cells,
// becomes one hunk. Example: a = A,B,C and b = A,X,C leave a one-by-one middle, and the walk below
// yields the single hunk {1, 2, [X]}.
QList<Hunk> diffLines(const QStringList& a, const QStringList& b, bool mine)
{
    const int n = int(a.size());
    const int m = int(b.size());
    int prefix = 0;
    while (prefix < n && prefix < m && a[prefix] == b[prefix])
        ++prefix;
    int suffix = 0;
    // The suffix is bounded by what the prefix left, so no line is counted in both.
    while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix])
        ++suffix;
    const int rows = n - prefix - suffix;
    const int cols = m - prefix - suffix;
    QList<Hunk> hunks;
    if (rows == 0 && cols == 0)
        return hunks;
    // The cell count is computed in 64 bits, so large texts cannot overflow before the comparison.
    if (rows == 0 || cols == 0 || qint64(rows + 1) * (cols + 1) > kLargestDiffTable) {
        hunks.append({prefix, n - suffix, b.mid(prefix, cols), mine});
        return hunks;
    }
    // Lines as numbers, so the table compares integers.
    QHash<QString, int> numbers;
    const auto number = [&numbers](const QString& line) {
        // Looks up the line's number, or the next free one, and stores it back, so equal lines on
        // both sides get the same integer.
        return *numbers.insert(line, numbers.value(line, int(numbers.size())));
    };
    std::vector<int> x(rows), y(cols);
    for (int i = 0; i < rows; ++i)
        x[i] = number(a[prefix + i]);
    for (int j = 0; j < cols; ++j)
        y[j] = number(b[prefix + j]);
    // Longest common subsequence of the suffixes from (i, j).
    std::vector<int> table(size_t(rows + 1) * (cols + 1), 0);
    const auto at = [&](int i, int j) -> int& { return table[size_t(i) * (cols + 1) + j]; };
    // Filled from the bottom right, since each cell depends on the cells below it and to its
    // right; the extra last row and column stay zero.
    for (int i = rows - 1; i >= 0; --i)
        for (int j = cols - 1; j >= 0; --j)
            at(i, j) = x[i] == y[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    int i = 0, j = 0;
    Hunk open;
    bool inHunk = false;
    const auto close = [&] {
        if (inHunk)
            hunks.append(open);
        inHunk = false;
    };
    const auto start = [&] {
        if (!inHunk)
            open = Hunk{prefix + i, prefix + i, {}, mine};
        inHunk = true;
    };
    // Walks the table from the top left. Matching lines close any open hunk; otherwise the step
    // that keeps the longer common subsequence is taken, and a base line is dropped when both
    // steps keep the same length. Consecutive drops and adds join one hunk whose base range starts
    // where the first of them happened.
    while (i < rows || j < cols) {
        if (i < rows && j < cols && x[i] == y[j]) {
            close();
            ++i;
            ++j;
        } else if (j == cols || (i < rows && at(i + 1, j) >= at(i, j + 1))) {
            start();
            ++i;
            // baseEnd follows the last dropped base line, so a hunk that only adds lines keeps
            // baseStart equal to baseEnd.
            open.baseEnd = prefix + i;
        } else {
            start();
            open.lines.append(b[prefix + j]);
            ++j;
        }
    }
    close();
    return hunks;
}

// The lines of one side over base lines [from, to), given that side's hunks in that range.
QStringList sideLines(const QStringList& base, const QList<Hunk>& hunks, bool mine, int from,
                      int to)
{
    QStringList lines;
    int at = from;
    // Expects hunks sorted by baseStart and lying inside [from, to). Base lines between this
    // side's hunks are copied unchanged, and the other side's hunks are skipped.
    for (const Hunk& hunk : hunks) {
        if (hunk.mine != mine)
            continue;
        lines += base.mid(at, hunk.baseStart - at);
        lines += hunk.lines;
        at = hunk.baseEnd;
    }
    lines += base.mid(at, to - at);
    return lines;
}

// A field's value on each side, a missing field read as the service's default.
QJsonValue fieldOf(const QJsonObject& note, const QString& field)
{
    const QJsonValue value = note.value(field);
    if (!value.isUndefined())
        return value;
    // Labels and checklists default to an empty array, pinned and archived to false, and
    // everything else to an empty string, so a missing field equals an explicit default.
    if (field == kLabels || field == kChecklist)
        return QJsonArray();
    if (field == QLatin1String("pinned") || field == QLatin1String("archived"))
        return false;
    return QString();
}

// Keeps theirs' order, then appends what mine added. A label in base but gone from theirs is never
// re-added, since mine's loop only takes labels absent from base. Example: base a,b, mine a,c and
// theirs b,d give d,c, because mine removed b and theirs removed a.
QJsonArray mergeLabels(const QJsonArray& base, const QJsonArray& mine, const QJsonArray& theirs)
{
    const auto setOf = [](const QJsonArray& labels) {
        QSet<QString> set;
        for (const QJsonValue& label : labels)
            set.insert(label.toString());
        return set;
    };
    const QSet<QString> inBase = setOf(base);
    const QSet<QString> inMine = setOf(mine);
    QJsonArray merged;
    QSet<QString> kept;
    for (const QJsonValue& label : theirs) {
        const QString text = label.toString();
        // Removed here: gone, whatever the other side did not do to it.
        if ((inBase.contains(text) && !inMine.contains(text)) || kept.contains(text))
            continue;
        // kept also drops duplicates within theirs and stops mine's additions from repeating a
        // label theirs already has.
        kept.insert(text);
        merged.append(text);
    }
    for (const QJsonValue& label : mine) {
        const QString text = label.toString();
        if (!inBase.contains(text) && !kept.contains(text)) {
            kept.insert(text);
            merged.append(text);
        }
    }
    return merged;
}

// A checklist item is known by its text and which of the items with that text it is.
struct KeyedItem {
    QString key;
    QJsonObject item;
};

// Keys an item by its text, a NUL character and the count of earlier items with the same text. Two
// items reading Milk therefore get the keys Milk, NUL, 0 and Milk, NUL, 1, and stay distinct.
QList<KeyedItem> keyedItems(const QJsonArray& items)
{
    QList<KeyedItem> keyed;
    QHash<QString, int> seen;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        const QString text = item.value(kText).toString();
        const int occurrence = seen.value(text, 0);
        seen.insert(text, occurrence + 1);
        keyed.append({text + QChar(0) + QString::number(occurrence), item});
    }
    return keyed;
}

// Starts from theirs' items in theirs' order and applies mine's changes to them, then inserts
// mine's new items. Items that theirs removed do not come back, because the second loop skips
// every key found in base.
QJsonArray mergeChecklist(const QJsonArray& base, const QJsonArray& mine,
                          const QJsonArray& theirs)
{
    const QList<KeyedItem> baseItems = keyedItems(base);
    const QList<KeyedItem> mineItems = keyedItems(mine);
    const QList<KeyedItem> theirItems = keyedItems(theirs);
    QHash<QString, bool> baseDone, mineDone;
    for (const KeyedItem& k : baseItems)
        baseDone.insert(k.key, k.item.value(kDone).toBool());
    for (const KeyedItem& k : mineItems)
        mineDone.insert(k.key, k.item.value(kDone).toBool());

    QList<KeyedItem> merged;
    for (KeyedItem k : theirItems) {
        const bool inBase = baseDone.contains(k.key);
        // Removed here (ticked or not over there): gone.
        if (inBase && !mineDone.contains(k.key))
            continue;
        // A tick state that mine changed against the base wins over theirs; otherwise theirs'
        // state stays.
        if (inBase && mineDone.value(k.key) != baseDone.value(k.key))
            k.item.insert(kDone, mineDone.value(k.key));
        else if (!inBase && mineDone.value(k.key, false))
            k.item.insert(kDone, true); // added on both sides, ticked here
        merged.append(k);
    }
    // Items added here go after the item they follow here, or first.
    for (int i = 0; i < mineItems.size(); ++i) {
        const KeyedItem& added = mineItems[i];
        if (baseDone.contains(added.key))
            continue;
        const auto has = [&merged](const QString& key) {
            return std::any_of(merged.cbegin(), merged.cend(),
                               [&key](const KeyedItem& k) { return k.key == key; });
        };
        if (has(added.key))
            continue;
        // Searches back through mine for the nearest earlier item already merged and inserts right
        // after it; with none found, the item goes first. Example: mine A, N, B with N new and A
        // kept puts N directly after A.
        qsizetype insertAt = 0;
        for (int p = i - 1; p >= 0; --p) {
            const QString& before = mineItems[p].key;
            const auto found = std::find_if(merged.cbegin(), merged.cend(),
                                            [&before](const KeyedItem& k) { return k.key == before; });
            if (found != merged.cend()) {
                insertAt = (found - merged.cbegin()) + 1;
                break;
            }
        }
        merged.insert(insertAt, added);
    }
    QJsonArray items;
    for (const KeyedItem& k : merged)
        items.append(k.item);
    return items;
}

} // namespace

// Equal sides, or a side that left the base unchanged, return without diffing. Otherwise the texts
// are split on newline, so an empty text becomes one empty line.
bool mergeLines(const QString& base, const QString& mine, const QString& theirs, QString* merged)
{
    if (mine == theirs || mine == base) {
        *merged = theirs;
        return true;
    }
    if (theirs == base) {
        *merged = mine;
        return true;
    }
    const QChar newline(u'\n');
    const QStringList baseLines = base.split(newline);
    QList<Hunk> hunks = diffLines(baseLines, mine.split(newline), true) +
                        diffLines(baseLines, theirs.split(newline), false);
    // Insertions sort before other hunks at the same start, so a run begins with them and sees
    // later changes at that point as touching; the stable sort keeps each side's own order.
    std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& a, const Hunk& b) {
        return a.baseStart != b.baseStart ? a.baseStart < b.baseStart
                                          : a.isInsertion() && !b.isInsertion();
    });
    QStringList out;
    int copied = 0;
    for (qsizetype h = 0; h < hunks.size();) {
        // A run of changes that overlap, or touch where one of them inserts lines (whose
        // order against the other change nobody can tell).
        QList<Hunk> run{hunks[h]};
        int runStart = hunks[h].baseStart;
        int runEnd = hunks[h].baseEnd;
        bool insertionAtEnd = hunks[h].isInsertion();
        for (++h; h < hunks.size(); ++h) {
            const Hunk& next = hunks[h];
            // Hunks that merely meet end to end stay separate, so changes on neighbouring lines
            // merge; an insertion at the meeting point joins them. Example: base a,b,c with mine
            // changing b and theirs changing c gives hunks [1,2) and [2,3), two runs, and the text
            // a,B,C.
            const bool touches =
                next.baseStart < runEnd ||
                (next.baseStart == runEnd && (next.isInsertion() || insertionAtEnd));
            if (!touches)
                break;
            // runEnd only grows. A hunk ending exactly at runEnd updates insertionAtEnd only when
            // it is itself an insertion, so a following change at that point still joins the run.
            if (next.baseEnd > runEnd || (next.baseEnd == runEnd && next.isInsertion())) {
                insertionAtEnd = next.isInsertion();
                runEnd = std::max(runEnd, next.baseEnd);
            }
            run.append(next);
        }
        out += baseLines.mid(copied, runStart - copied);
        const bool hasMine = std::any_of(run.cbegin(), run.cend(), [](const Hunk& k) { return k.mine; });
        const bool hasTheirs = std::any_of(run.cbegin(), run.cend(), [](const Hunk& k) { return !k.mine; });
        const QStringList mineLines = sideLines(baseLines, run, true, runStart, runEnd);
        const QStringList theirLines = sideLines(baseLines, run, false, runStart, runEnd);
        // Both sides changing the run is a conflict only when their results differ, so identical
        // edits made on both sides merge.
        if (hasMine && hasTheirs && mineLines != theirLines)
            return false;
        out += hasMine ? mineLines : theirLines;
        copied = runEnd;
    }
    out += baseLines.mid(copied);
    *merged = out.join(newline);
    return true;
}

const QStringList& noteContentFields()
{
    static const QStringList fields{kTitle,         kBody,
                                    kChecklist,     kLabels,
                                    QStringLiteral("color"), QStringLiteral("pinned"),
                                    QStringLiteral("archived")};
    return fields;
}

// Compares through fieldOf, so a field missing on one note and holding its default on the other
// counts as equal.
bool sameNoteContent(const QJsonObject& a, const QJsonObject& b)
{
    for (const QString& field : noteContentFields())
        if (fieldOf(a, field) != fieldOf(b, field))
            return false;
    return true;
}

QString conflictedCopyTitle(const QString& title)
{
    // trimmed keeps an empty title from leaving a leading space.
    return QStringLiteral("%1 (conflicted copy)").arg(title).trimmed();
}

NoteMerge mergeNote(const QJsonObject& base, const QJsonObject& mine, const QJsonObject& theirs)
{
    NoteMerge result;
    // Starting from theirs carries over the service's id, rev and any field outside
    // noteContentFields.
    result.merged = theirs;
    for (const QString& field : noteContentFields()) {
        // A field absent from all three versions is skipped, so the merge does not add it with a
        // default value.
        if (!base.contains(field) && !mine.contains(field) && !theirs.contains(field))
            continue;
        const QJsonValue b = fieldOf(base, field);
        const QJsonValue m = fieldOf(mine, field);
        const QJsonValue t = fieldOf(theirs, field);
        std::optional<QJsonValue> value;
        // Arrays compare element by element, so reordering labels or checklist items counts as a
        // change.
        if (m == b || m == t) {
            value = t;
        } else if (t == b) {
            value = m;
        } else if (field == kLabels) {
            value = mergeLabels(b.toArray(), m.toArray(), t.toArray());
        } else if (field == kChecklist) {
            value = mergeChecklist(b.toArray(), m.toArray(), t.toArray());
        } else if (field == kTitle || field == kBody) {
            QString text;
            if (mergeLines(b.toString(), m.toString(), t.toString(), &text))
                value = text;
        }
        // Color, pinned or archived changed differently on both sides, or line edits that collide,
        // leave value empty and mark the field as conflicting.
        if (!value) {
            result.conflictingFields.append(field);
            continue;
        }
        result.merged.insert(field, *value);
    }
    if (!result.conflictingFields.isEmpty()) {
        result.result = NoteMerge::Result::Conflict;
        // On any conflict merged is reset to theirs entirely, dropping even fields that did merge,
        // and the copy takes every content field from mine.
        result.merged = theirs;
        for (const QString& field : noteContentFields())
            result.copy.insert(field, fieldOf(mine, field));
        result.copy.insert(kTitle, conflictedCopyTitle(fieldOf(mine, kTitle).toString()));
    }
    // On a conflict merged equals theirs, so this is true, and only the copy remains to be
    // created.
    result.nothingToSend = sameNoteContent(result.merged, theirs);
    return result;
}
