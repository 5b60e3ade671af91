#pragma once

#include "notes/localstore.h"

#include <QString>

// The local store of this run: the signed-in account's, sealed under the cache key of the
// credential store. Without a credential store there is none, and writes need the service.

// The store of this run, or null.
LocalStore* localStore();
// Opens the store of account (empty: the account opened last, for a start that has not asked
// the service yet), its key read from the credential store or made there when none is. A
// store its key no longer opens is removed and made anew. The old single-file cache, when
// one is open, is read into it once and deleted. False, and no store, without a key.
bool openLocalStore(const QString& account);
// Closes the store of this run, leaving its files and key.
void closeLocalStore();
// Sign-out: the store's files are removed (the key goes with the cache's).
void forgetLocalStore();
