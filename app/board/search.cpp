// Search over the notes of a board: the folded texts, their index and what it finds.
#include "board/search.h"

#include <QJsonArray>
#include <QMutex>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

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

    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (qsizetype i = 0; i < decomposed.size(); ++i) {
        const QChar c = decomposed.at(i);
        if (c.isHighSurrogate() && i + 1 < decomposed.size() &&
            decomposed.at(i + 1).isLowSurrogate()) {
            const QChar low = decomposed.at(i + 1);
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

namespace {

// Appends a note's texts, joined as noteSearchKey joins them, to text.
void appendNoteText(QString& text, const QJsonObject& note)
{
    text += note.value(QStringLiteral("title")).toString();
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
}

// Appends key in UTF-8 to out; a lone surrogate (which UTF-8 has no form for) is written as
// its own three bytes, so that every text keeps a form of its own and a match in the bytes is
// a match in the text.
void appendUtf8(QByteArray& out, QStringView key)
{
    const qsizetype start = out.size();
    out.resize(start + 3 * key.size());
    auto* to = reinterpret_cast<unsigned char*>(out.data() + start);
    const char16_t* from = key.utf16();
    const qsizetype size = key.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = from[i];
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(from[i + 1])) {
            c = QChar::surrogateToUcs4(char16_t(c), from[++i]);
            *to++ = 0xF0 | (c >> 18);
            *to++ = 0x80 | ((c >> 12) & 0x3F);
            *to++ = 0x80 | ((c >> 6) & 0x3F);
            *to++ = 0x80 | (c & 0x3F);
        } else if (c < 0x80) {
            *to++ = c;
        } else if (c < 0x800) {
            *to++ = 0xC0 | (c >> 6);
            *to++ = 0x80 | (c & 0x3F);
        } else {
            *to++ = 0xE0 | (c >> 12);
            *to++ = 0x80 | ((c >> 6) & 0x3F);
            *to++ = 0x80 | (c & 0x3F);
        }
    }
    out.resize(reinterpret_cast<char*>(to) - out.data());
}

// Whether key holds half of a surrogate pair on its own. Its bytes are not those of the pair's
// half, so such a key is looked for in the text, as it was typed, and not in the bytes.
bool hasLoneSurrogate(QStringView key)
{
    for (qsizetype i = 0; i < key.size(); ++i) {
        if (key.at(i).isHighSurrogate() && i + 1 < key.size() && key.at(i + 1).isLowSurrogate())
            ++i;
        else if (key.at(i).isSurrogate())
            return true;
    }
    return false;
}

// The text whose bytes appendUtf8 wrote from begin to end.
QString fromUtf8Key(const char* begin, const char* end)
{
    QString text;
    text.reserve(end - begin);
    const auto* from = reinterpret_cast<const unsigned char*>(begin);
    const auto* last = reinterpret_cast<const unsigned char*>(end);
    while (from < last) {
        char32_t c = *from;
        if (c < 0x80) {
            from += 1;
        } else if (c < 0xE0) {
            c = ((c & 0x1F) << 6) | (from[1] & 0x3F);
            from += 2;
        } else if (c < 0xF0) {
            c = ((c & 0x0F) << 12) | ((from[1] & 0x3F) << 6) | (from[2] & 0x3F);
            from += 3;
        } else {
            c = ((c & 0x07) << 18) | ((from[1] & 0x3F) << 12) | ((from[2] & 0x3F) << 6) |
                (from[3] & 0x3F);
            from += 4;
        }
        if (QChar::requiresSurrogates(c)) {
            text += QChar(QChar::highSurrogate(c));
            text += QChar(QChar::lowSurrogate(c));
        } else {
            text += QChar(char16_t(c));
        }
    }
    return text;
}

// Appends searchKey(text) in UTF-8 to out. Plain ASCII, most notes, is lowered as it is copied.
void appendKey(QByteArray& out, const QString& text)
{
    if (!isAscii(text)) {
        appendUtf8(out, searchKey(text));
        return;
    }
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char* to = out.data() + start;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        *to++ = char(unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit);
    }
}

// How many notes one run of the index holds.
constexpr int kRunNotes = 512;

} // namespace

QString noteSearchKey(const QJsonObject& note)
{
    QString text;
    appendNoteText(text, note);
    return searchKey(text);
}

namespace {
std::atomic<bool> workerHeld{false};
} // namespace

struct SearchIndex::Build {
    // The keys of kRunNotes notes end to end (fewer or more once the list was edited), where
    // each note's ends, and the position in the list of its first note.
    struct Run {
        QByteArray keys;
        std::vector<qsizetype> ends;
        int first = 0;
    };

    Build(const QJsonArray& list, std::function<void()> whenReady)
        : notes(list), runCount(int((list.size() + kRunNotes - 1) / kRunNotes)), runs(runCount),
          done(runCount, false), ready(std::move(whenReady))
    {
        for (int run = 0; run < runCount; ++run)
            runs[run].first = run * kRunNotes;
    }
    // A complete index of list, of the runs given.
    Build(const QJsonArray& list, std::vector<Run> complete)
        : notes(list), runCount(int(complete.size())), runs(std::move(complete)),
          next(runCount), done(runCount, true), doneCount(runCount)
    {}

    // Indexes the next run nobody has taken; false when none is left.
    bool indexNext()
    {
        const int run = next.fetch_add(1);
        if (run >= runCount || cancelled.load())
            return false;
        fill(runs[run], run * kRunNotes, std::min<int>((run + 1) * kRunNotes, notes.size()));
        QMutexLocker locker(&lock);
        done[run] = true;
        ++doneCount;
        finished.wakeAll();
        // Under the lock, so that dropping the build (which clears ready under it too) means
        // that no call comes after.
        if (doneCount == runCount && ready)
            ready();
        return true;
    }

    void fill(Run& run, int first, int last)
    {
        QString text; // reused: its capacity carries over from note to note
        run.ends.reserve(last - first);
        for (int i = first; i < last; ++i) {
            text.resize(0);
            appendNoteText(text, notes.at(i).toObject());
            appendKey(run.keys, text);
            run.ends.push_back(run.keys.size());
        }
        run.keys.squeeze();
    }

    // How many runs from the first on are indexed.
    int donePrefix() const
    {
        QMutexLocker locker(&lock);
        return int(std::find(done.cbegin(), done.cend(), false) - done.cbegin());
    }

    // Takes the runs nobody has started, then waits for those the worker is on.
    void complete()
    {
        while (indexNext()) {
        }
        QMutexLocker locker(&lock);
        while (doneCount < runCount && !cancelled.load())
            finished.wait(&lock);
    }

    // Stops the work on this list and any call to say it is ready.
    void drop()
    {
        cancelled.store(true);
        QMutexLocker locker(&lock);
        ready = nullptr;
    }

    const QJsonArray notes;
    const int runCount;
    std::vector<Run> runs;
    std::atomic<int> next{0};
    std::atomic<bool> cancelled{false};
    mutable QMutex lock;
    QWaitCondition finished;
    std::vector<bool> done;      // under lock
    int doneCount = 0;           // under lock
    std::function<void()> ready; // under lock
};

SearchIndex::SearchIndex() = default;

SearchIndex::~SearchIndex()
{
    if (build)
        build->drop();
}

void SearchIndex::holdWorker(bool held)
{
    workerHeld.store(held);
}

void SearchIndex::reset(const QJsonArray& notes, std::function<void()> whenReady)
{
    if (build)
        build->drop();
    build = std::make_shared<Build>(notes, std::move(whenReady));
    // One run costs less than handing it to another thread, and is there before any search.
    if (build->runCount <= 1) {
        {
            QMutexLocker locker(&build->lock);
            build->ready = nullptr;
        }
        build->indexNext();
        return;
    }
    if (workerHeld.load())
        return;
    QThreadPool::globalInstance()->start([work = build] {
        while (work->indexNext()) {
        }
    });
}

bool SearchIndex::indexNextRun()
{
    return build && build->indexNext();
}

void SearchIndex::complete()
{
    if (build)
        build->complete();
}

namespace {

// The run that holds position (or, for one past a run's last note, that run), by the first
// positions of the runs.
size_t runOf(const std::vector<SearchIndex::Build::Run>& runs, qsizetype position)
{
    const auto after = std::upper_bound(
        runs.cbegin(), runs.cend(), position,
        [](qsizetype at, const SearchIndex::Build::Run& run) { return at < run.first; });
    return after == runs.cbegin() ? 0 : size_t(after - runs.cbegin() - 1);
}

} // namespace

bool SearchIndex::change(const QJsonArray& notes, const ListEdit& edit)
{
    if (!build || !ready())
        return false;
    // A copy: a worker may still hold the build before, though it has nothing left to do.
    std::vector<Build::Run> runs = build->runs;
    if (runs.empty())
        runs.push_back({});
    // Taken out from the last, so that the positions before stay where they were.
    for (auto at = edit.removed.crbegin(); at != edit.removed.crend(); ++at) {
        const size_t r = runOf(runs, *at);
        Build::Run& run = runs[r];
        const size_t note = size_t(*at - run.first);
        if (note >= run.ends.size())
            return false;
        const qsizetype start = note == 0 ? 0 : run.ends[note - 1];
        const qsizetype length = run.ends[note] - start;
        run.keys.remove(start, length);
        run.ends.erase(run.ends.begin() + qsizetype(note));
        for (size_t k = note; k < run.ends.size(); ++k)
            run.ends[k] -= length;
        for (size_t later = r + 1; later < runs.size(); ++later)
            --runs[later].first;
    }
    // Put in from the first, each at its place in the list as it then stands.
    QString text;
    QByteArray key;
    for (const qsizetype at : edit.inserted) {
        if (at < 0 || at >= notes.size())
            return false;
        const size_t r = runOf(runs, at);
        Build::Run& run = runs[r];
        const size_t note = size_t(at - run.first);
        if (note > run.ends.size())
            return false;
        text.resize(0);
        key.resize(0);
        appendNoteText(text, notes.at(at).toObject());
        appendKey(key, text);
        const qsizetype start = note == 0 ? 0 : run.ends[note - 1];
        run.keys.insert(start, key);
        run.ends.insert(run.ends.begin() + qsizetype(note), start + key.size());
        for (size_t k = note + 1; k < run.ends.size(); ++k)
            run.ends[k] += key.size();
        for (size_t later = r + 1; later < runs.size(); ++later)
            ++runs[later].first;
    }
    const Build::Run& last = runs.back();
    if (last.first + qsizetype(last.ends.size()) != notes.size())
        return false;
    build->drop();
    build = std::make_shared<Build>(notes, std::move(runs));
    return true;
}

bool SearchIndex::ready() const
{
    return !build || build->donePrefix() == build->runCount;
}

QList<int> SearchIndex::matching(const QString& key, bool* complete) const
{
    int searched = 0;
    return matchingFrom(key, 0, &searched, complete);
}

QList<int> SearchIndex::matchingFrom(const QString& key, int firstRun, int* searchedRuns,
                                     bool* complete) const
{
    QList<int> found;
    *searchedRuns = build ? build->runCount : 0;
    if (complete)
        *complete = true;
    if (!build)
        return found;
    const int count = int(build->notes.size());
    if (key.isEmpty()) {
        const int first = firstRun < build->runCount ? build->runs[firstRun].first : count;
        found.resize(count - first);
        std::iota(found.begin(), found.end(), first);
        return found;
    }
    // The runs below done are written and stay as they are.
    const int done = build->donePrefix();
    *searchedRuns = done;
    if (complete)
        *complete = done == build->runCount;
    if (hasLoneSurrogate(key)) {
        for (int run = firstRun; run < done; ++run) {
            const Build::Run& keys = build->runs[run];
            qsizetype start = 0;
            for (size_t note = 0; note < keys.ends.size(); ++note) {
                const char* base = keys.keys.constData();
                if (fromUtf8Key(base + start, base + keys.ends[note]).contains(key))
                    found.append(keys.first + int(note));
                start = keys.ends[note];
            }
        }
        return found;
    }
    QByteArray needle;
    appendUtf8(needle, key);
    const auto length = size_t(needle.size());
    for (int run = firstRun; run < done; ++run) {
        const Build::Run& keys = build->runs[run];
        const char* base = keys.keys.constData();
        const auto size = size_t(keys.keys.size());
        size_t from = 0;
        auto note = keys.ends.cbegin();
        while (from + length <= size) {
            const void* hit = memmem(base + from, size - from, needle.constData(), length);
            if (!hit)
                break;
            const auto at = qsizetype(static_cast<const char*>(hit) - base);
            // The note the match starts in; a match that runs on into the next note's key
            // does not count.
            note = std::upper_bound(note, keys.ends.cend(), at);
            if (at + qsizetype(length) <= *note) {
                found.append(keys.first + int(note - keys.ends.cbegin()));
                from = size_t(*note);
                ++note;
            } else {
                from = size_t(at) + 1;
            }
        }
    }
    return found;
}
