#pragma once

// The note cache: the signed-in account's lists on disk, sealed, for a start that paints at
// once and for reading offline.

#include "session/account.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <optional>

// The lists of the last board, as the cache keeps them, and the account they are of.
struct CachedNotes {
    QJsonArray current;
    QJsonArray archived;
    QDateTime loadedAt; // when the lists were loaded
    Account account;    // empty until the service named it (and in files written before)

    const QJsonArray& list(bool archivedView) const { return archivedView ? archived : current; }
};

// The signed-in account's last board on disk, for a start that paints at once and for reading
// offline. One file, readable by the user only and replaced atomically, sealed with
// XChaCha20-Poly1305 under a random 256-bit key kept in the credential store. The account is
// bound into every seal as associated data, so a file written for another one never opens;
// a file that does not open is deleted.
class NoteCache {
public:
    static constexpr int kKeyBytes = 32;

    // The cache in file path, sealed with key for account (any bytes that name it).
    NoteCache(QString path, const QByteArray& key, const QByteArray& account);
    // Waits for a write under way, then wipes the key from memory.
    ~NoteCache();
    NoteCache(const NoteCache&) = delete;
    NoteCache& operator=(const NoteCache&) = delete;

    // What the file holds; nullopt when there is none or it does not open, which deletes it.
    std::optional<CachedNotes> read();
    // Seals and writes notes on a thread of its own; only the newest of writes waiting is
    // written, and a later write always ends up in the file.
    void write(const CachedNotes& notes);
    void waitForWrites();
    // Deletes the file after any write under way; nothing is written afterwards.
    void erase();

    const QString& path() const { return filePath; }
    // Whether the cache was opened for account.
    bool isFor(const QByteArray& account) const;

    // A fresh random key.
    static QByteArray makeKey();

private:
    void writePending();
    static QByteArray bindingOf(const QByteArray& account);
    QByteArray seal(const QByteArray& plain) const;
    std::optional<QByteArray> open(const QByteArray& sealed) const;

    QString filePath;
    QByteArray key;
    QByteArray associated; // the format's mark and a hash of the account
    QThreadPool writer;
    QMutex pendingLock;
    std::optional<CachedNotes> pending;
    bool writeQueued = false;
    bool erased = false;
};

// Where the cache lives: the application's data location, unless a test set another path.
QString noteCachePath();
void setNoteCachePath(const QString& path);

// The cache of this run, or null: without a credential store there is none.
NoteCache* noteCache();
// Opens the cache of the account signed in with token, its key read from the credential store
// or made and stored there when none is. False, and no cache, when the store keeps no key.
bool openNoteCache(const QString& token);
// Closes the cache of this run (after its last write), leaving file and key.
void closeNoteCache();
// Sign-out: the cache file and its key are deleted.
void forgetNoteCache();
