#pragma once

#include "notes/listedit.h"
#include "notes/notecache.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QSqlQuery;

// The client's own copy of one account's notes, on disk, durable and sealed: each note as the
// service last confirmed it (its base), the user's changes the service has not confirmed yet
// (the outbox, in the order they were made), the editor's and the composer's drafts, and when
// each list was loaded.
//
// One SQLite file in WAL mode with synchronous=FULL: every change is one transaction, durable
// when the call returns. Every note's content (and every change and draft) is sealed with
// XChaCha20-Poly1305 under the cache key, the account and the note's id bound in as associated
// data, so a row moved to another note or account never opens. The folder is the user's only
// (0700, made so even when it existed), the files 0600; a path of the store holding anything
// but a regular file (a planted symbolic link) makes the store refuse to open, never follow it.
// Lives on the thread that opened it.
class LocalStore {
public:
    static constexpr int kKeyBytes = 32;

    enum class ChangeKind { Create, Update, Delete };

    // One change waiting for the service.
    struct Change {
        qint64 seq = 0;     // the order changes were made in
        int version = 0;    // how often a later change to the note was folded into this one
        QString noteId;     // the service's id, or a local one for a note not yet created
        ChangeKind kind = ChangeKind::Update;
        QJsonObject note;   // the note as the user left it (nothing for a delete)
        QJsonObject base;   // the note as the service last confirmed it (nothing for a create)
        qint64 baseRev = -1; // the base's "rev", -1 when it carried none
        QString idempotencyKey; // for a create: the same on every attempt
        // What the last attempt sent (empty before the first): an attempt whose answer was
        // lost may have reached the service, so its note may hold this already.
        QJsonObject sent;
    };

    // An editor's unsaved content or the composer's text.
    struct Draft {
        QString noteId;     // empty for the composer or a note not opened from the board
        qint64 baseRev = -1;
        QJsonObject note;
        // The note as the editor opened it: what the draft's edits are merged against.
        QJsonObject opened;
    };
    enum class DraftKind { Editor, Composer };

    // Opens (or creates) the store in folder for account with key; null and why in error when
    // it cannot: a path that is not a regular file, a key of the wrong size, a broken database.
    // unreadable tells a store that no key at hand opens (sealed under another key, damaged
    // rows) from a failure that may pass (busy in another instance, a disk error).
    static std::unique_ptr<LocalStore> open(const QString& folder, const QByteArray& key,
                                            const QString& account, QString* error = nullptr,
                                            bool* unreadable = nullptr);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // The account whose store in folder was opened last, when key opens its record.
    static QString lastAccount(const QString& folder, const QByteArray& key);

    const QString& accountName() const { return account; }

    // The database file in folder.
    static QString databasePath(const QString& folder);
    // Sign-out: removes the database and its companion files (never what a link points at).
    static void erase(const QString& folder);

    // The account's name, e-mail and plan as the service last named them (sealed).
    bool setProfile(const QJsonObject& profile);
    QJsonObject profile() const;

    // --- The notes as last confirmed.
    // One list in the service's order.
    QJsonArray list(bool archived) const;
    QDateTime loadedAt(bool archived) const;
    std::optional<QJsonObject> base(const QString& id) const;
    // Replaces one list with what the service sent, in one transaction; only notes that
    // changed (content, list or place) are written. Returns the rows written, -1 on failure.
    int replaceList(bool archived, const QJsonArray& notes, const QDateTime& loadedAt);
    // The service confirmed note (a change answered, or one note read).
    bool putBase(const QJsonObject& note);
    bool removeBase(const QString& id);

    // --- The change feed (localstorefeed.cpp).
    // Applies one answer of the feed in one transaction: each note's base replaced, in the list
    // its "archived" names and first in its part of it (pinned or not), where the service puts
    // a note it changed; each deleted id's base removed. The outbox stays as it is. A cursor
    // given is kept in the same transaction, so it never runs ahead of the rows. Returns the
    // ids whose rows were written or removed (a pinned note moved to make room included), or
    // nullopt when nothing was stored.
    std::optional<QStringList> applyChanges(const QJsonArray& notes, const QStringList& deleted,
                                            const QString& cursor = QString());
    // The feed's cursor kept for the account; empty when none is.
    QString feedCursor() const;
    bool setFeedCursor(const QString& cursor);

    // --- The outbox.
    // Records a change, folded into a waiting change to the same note (a create keeps its
    // place and key; a delete of a note never sent drops its creation). Returns the change as
    // it now waits (seq 0 when nothing waits any more), or nullopt when it was not stored. A
    // delete of a note whose creation was sent but not confirmed waits as a delete of that
    // creation: it may have made the note.
    // made: the note the change was made against when it is not the store's base (an editor
    // opened before the list was loaded again); used when nothing waits for the note yet.
    std::optional<Change> addChange(ChangeKind kind, const QString& noteId, const QJsonObject& note,
                                    const QJsonObject* made = nullptr);
    QList<Change> outbox() const;
    // How many notes have changes waiting.
    int waitingNotes() const;
    bool isWaiting(const QString& noteId) const;
    // The ids of the notes with changes waiting.
    QSet<QString> waitingIds() const;
    // The note as the user now sees it: its waiting change over its base; nullopt when it is
    // neither known nor waiting, or waits to be deleted.
    std::optional<QJsonObject> current(const QString& id) const;
    // The service confirmed change (as read by outbox(), version included) with confirmed (the
    // note as the service now holds it; empty for a delete): the change leaves the outbox and
    // the note's base becomes confirmed, in one transaction. A change folded into it meanwhile
    // stays, now against the confirmed note; a local id becomes the service's everywhere.
    bool confirm(const Change& change, const QJsonObject& confirmed);
    // The id the service gave the note once known here as id (a creation confirmed this run;
    // an editor opened before still names it by its local id), or id itself.
    QString serviceId(const QString& id) const { return madeAs.value(id, id); }
    // Puts newBase under a waiting change (after a merge): what it is sent against next.
    bool rebase(const Change& change, const QJsonObject& newBase, const QJsonObject& note);
    // Drops a change without confirming it (a note deleted on both sides, say).
    bool dropChange(const Change& change);
    // Records, before a request for change goes out, the content it sends.
    bool markSent(const Change& change, const QJsonObject& content);

    // The note as a waiting change (not a delete) shows it: the user's version under the
    // change's id, with the revision of the note it was made against.
    static QJsonObject shownNote(const Change& change);
    // The board's view: each list with the waiting changes applied over it.
    QJsonArray view(bool archived) const;

    // --- The view kept up to date a few notes at a time (localstoreview.cpp), so that a change
    // to one note of tens of thousands costs what it changes, not a new view.
    // Where each of ids stands in view (what view(archived) gave, its rows unchanged since):
    // its position, or -1 when it is not there. nullopt when only view() can tell: one of ids
    // waits to be sent, or a waiting change put a note elsewhere than its row's place (made
    // here, or moved from the other list).
    std::optional<QList<qsizetype>> placesInView(const QJsonArray& view, bool archived,
                                                 const QStringList& ids) const;
    // After the rows of ids changed: the entries at places (as placesInView gave them) taken
    // out of view and the notes of ids now in the list put in where view() puts them. Returns
    // the edit made, or nullopt, with view as it was, when only view() can tell.
    std::optional<ListEdit> updateView(QJsonArray& view, bool archived, const QStringList& ids,
                                       const QList<qsizetype>& places) const;

    // --- Drafts.
    bool saveDraft(DraftKind kind, const Draft& draft);
    std::optional<Draft> draft(DraftKind kind) const;
    bool removeDraft(DraftKind kind);

    // Reads the old single-file cache into the store once and deletes its file.
    bool importCache(NoteCache& cache);

    // A local id for a note not yet created, and a key for its creation.
    static QString newLocalId();
    static bool isLocalId(const QString& id);

private:
    struct Row {
        QJsonObject note;
        bool archived = false;
        double position = 0;
        quint64 seenIn = 0; // the last pull whose list held the note
    };
    LocalStore();
    bool prepare(const QString& folder, QString* error);
    bool loadRows(QString* error);
    bool writeRow(const QString& id, const Row& row);
    bool writeChange(Change& change, bool insert);
    bool writeDraft(DraftKind kind, const Draft& draft);
    QByteArray sealFor(const char* purpose, const QString& id, const QJsonObject& object) const;
    std::optional<QJsonObject> openFor(const char* purpose, const QString& id,
                                       const QByteArray& sealed) const;
    bool inTransaction(const std::function<bool()>& work);
    // The outbox, or only the change numbered onlySeq when it is not 0.
    QList<Change> readOutbox(bool* ok, qint64 onlySeq = 0) const;
    double firstPlace(bool archived) const;
    // Where an entry with the row at (place, id) goes in view, by the order of list(); nullopt
    // when an entry it meets has no row in the list.
    std::optional<qsizetype> placeInView(const QJsonArray& view, bool archived, double place,
                                         const QString& id) const;
    // Whether every waiting change leaves the notes of the list's view in their rows' order.
    bool viewFollowsRows(bool archived, const QSet<QString>& waits) const;

    QString connection;
    QByteArray key;
    QString account;
    QString accountKey; // what names the account in the rows: a hash, never the e-mail
    QHash<QString, Row> rows;
    QHash<QString, QString> madeAs; // ids confirmed under another id this run, and that id
    quint64 pulls = 0;
    std::unique_ptr<QSqlQuery> rowWriter;
    QDateTime loaded[2];
    bool sealedElsewhere = false; // set by loadRows for rows no key at hand opens
};

// Where the store lives: the application's data location, unless a test set another.
QString localStoreFolder();
void setLocalStoreFolder(const QString& folder);
