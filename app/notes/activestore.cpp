#include "notes/activestore.h"

#include "notes/notecache.h"
#include "notes/storefiles.h"
#include "session/tokenstore.h"

#include <memory>
#include <sodium.h>

namespace {

std::unique_ptr<LocalStore> active;

} // namespace

LocalStore* localStore()
{
    return active.get();
}

bool openLocalStore(const QString& account)
{
    // A store that left a request unanswered counts as absent for the rest of the run.
    if (tokenStore().unanswered())
        return false;
    const QString folder = localStoreFolder();
    std::optional<QByteArray> key = tokenStore().readCacheKey();
    if (!key)
        return false;
    if (key->size() != LocalStore::kKeyBytes) {
        // Nothing sealed under a key that is gone can be read again.
        LocalStore::erase(folder);
        key = NoteCache::makeKey();
        if (!tokenStore().writeCacheKey(*key))
            return false;
    }
    QString owner = account.isEmpty() ? LocalStore::lastAccount(folder, *key) : account;
    // A first start with the store, after runs that kept only the cache: the cache names it.
    if (owner.isEmpty() && noteCache())
        if (const std::optional<CachedNotes> cached = noteCache()->read())
            owner = cached->account.email;
    if (owner.isEmpty()) {
        sodium_memzero(key->data(), size_t(key->size()));
        return false;
    }
    if (active && active->accountName() == owner) {
        sodium_memzero(key->data(), size_t(key->size()));
        return true; // a renewed sign-in of the same account keeps its store and its changes
    }
    active.reset();
    bool unreadable = false;
    active = LocalStore::open(folder, *key, owner, nullptr, &unreadable);
    // Made anew only when no key at hand will ever open it: a store busy in another instance,
    // or a passing disk error, keeps every change waiting in it. Never through a folder that
    // is a link: what it points at is not the store's to remove.
    if (!active && unreadable && makePrivateFolder(folder)) {
        LocalStore::erase(folder);
        active = LocalStore::open(folder, *key, owner);
    }
    sodium_memzero(key->data(), size_t(key->size()));
    if (active && noteCache())
        active->importCache(*noteCache());
    return bool(active);
}

void closeLocalStore()
{
    active.reset();
}

void forgetLocalStore()
{
    active.reset();
    LocalStore::erase(localStoreFolder());
}
