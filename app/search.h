#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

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
// a worker thread while the board is painted; a search before that is done takes over the runs
// not started yet, so it waits at most for the run the worker is on.
class SearchIndex {
public:
    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Starts indexing notes; the index of the list before is dropped.
    void reset(const QJsonArray& notes);
    // The positions in the list of the notes whose key contains key (a searchKey), in order;
    // every note for an empty key.
    QList<int> matching(const QString& key);
    // Whether every run is indexed (for tests and benchmarks).
    bool ready() const;

    struct Build;

private:
    std::shared_ptr<Build> build;
};
