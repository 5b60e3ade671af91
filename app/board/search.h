#pragma once

// Search over the notes of a board: texts folded once per load into an index, built on a
// worker thread, and the notes whose texts contain what was typed.

#include "notes/listedit.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// The form in which search compares texts: compatibility-decomposed, with the combining marks
// (accents, diacritics) dropped and the case folded, so that "cafe" finds "Café", "MULLER"
// finds "Müller" and "strasse" finds "Straße". Spacing vowel signs stay: in the scripts that
// have them they are letters to the reader.
QString searchKey(const QString& text);

// What search looks through in a note: its title, body, labels and checklist items' texts,
// joined by single spaces, as searchKey gives them.
QString noteSearchKey(const QJsonObject& note);

// The search keys of a list of notes, kept compact: the keys of a run of notes lie end to end
// in one UTF-8 buffer, with where each note's ends. A list of more than one run is indexed on
// a worker thread, run after run from the top, while the board is painted. A search never
// waits for it: before it is done, a search looks through the runs indexed so far, which
// give the first part of the full answer, and the owner is told when the rest is there.
class SearchIndex {
public:
    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Starts indexing notes; the index of the list before is dropped. When a list of more
    // than one run is complete, whenReady is called on the worker thread, unless the list has
    // been replaced or the index is gone by then; it must only post to the owner's thread.
    void reset(const QJsonArray& notes, std::function<void()> whenReady = {});
    // The positions in the list of the notes whose key contains key (a searchKey), in order;
    // every note for an empty key. Looks through the runs indexed so far only; complete (when
    // given) tells whether that was all of them.
    QList<int> matching(const QString& key, bool* complete = nullptr) const;
    // The same over the runs from firstRun on only (those a search over part of the index did
    // not reach); searchedRuns gets how many runs from the first on are searched now.
    QList<int> matchingFrom(const QString& key, int firstRun, int* searchedRuns,
                            bool* complete = nullptr) const;
    // Makes a complete index the index of notes, the list before with edit made to it: only
    // the runs that hold the notes taken out or put in are written again. False, and nothing
    // changes, while the index is not complete.
    bool change(const QJsonArray& notes, const ListEdit& edit);
    // Whether every run is indexed.
    bool ready() const;
    // Indexes on this thread the runs not started yet and waits for those under way.
    void complete();

    // For tests: while held, new lists are not indexed on a worker thread (lists of one run
    // still are at once); indexNextRun does it one run at a time. False when none was left.
    static void holdWorker(bool held);
    bool indexNextRun();

    struct Build;

private:
    std::shared_ptr<Build> build;
};
