// The notes service's connection to its database, one per thread, and what a failed statement
// answers and logs.
#include "api/notesservice.h"

#include "api/replies.h"
#include "store/store.h"

#include <cstdio>

Store* NotesService::store()
{
    if (!m_stores.hasLocalData()) {
        auto* store = new Store;
        m_stores.setLocalData(store);
        if (!store->open(m_database, kBusyTimeoutMs, m_settings.statementTimeoutMs))
            logDatabaseError(store->lastError());
        return store;
    }
    // A database server that went away is asked again at the next request: while it is
    // away, requests are answered 503, and they are served again once it is back.
    Store* s = m_stores.localData();
    if (!s->reconnect())
        logDatabaseError(s->lastError());
    else
        clearDatabaseError();
    return s;
}

void NotesService::clearDatabaseError()
{
    if (!m_errorLogged.load(std::memory_order_relaxed))
        return;
    QMutexLocker locked(&m_logLock);
    m_lastLoggedError.clear();
    m_errorLogged = false;
}

HttpResponse NotesService::storeError()
{
    Store* s = m_stores.hasLocalData() ? m_stores.localData() : nullptr;
    if (s && s->lastErrorLimit() == Store::Limit::Notes)
        return errorReply(403, QStringLiteral("The account holds %1 notes, the most it may; "
                                              "delete some first.")
                                   .arg(Store::kMaxNotesPerAccount));
    if (s && s->lastErrorLimit() == Store::Limit::Bytes)
        return errorReply(403, QStringLiteral("The account's notes would take more than %1 MiB; "
                                              "delete or shorten some first.")
                                   .arg(Store::kMaxBytesPerAccount >> 20));
    if (s && (s->lastErrorWasBusy() || s->lastErrorWasAuthentication()))
        return storeUnavailable(s);
    logDatabaseError(s ? s->lastError() : QStringLiteral("cannot open the database"));
    return errorReply(500, QStringLiteral("Internal error."));
}

HttpResponse NotesService::storeUnavailable(Store* s)
{
    // Credentials the server refuses take an operator to mend: a client asks again later,
    // not in a second. A server away or busy for a moment is worth a quick retry.
    if (s && s->lastErrorWasAuthentication()) {
        logDatabaseError(s->lastError());
        HttpResponse r = errorReply(
            503, QStringLiteral("The service cannot reach its database; try again later."));
        r.addHeader("Retry-After", "60");
        return r;
    }
    HttpResponse r =
        errorReply(503, QStringLiteral("The database is busy; try again in a moment."));
    r.addHeader("Retry-After", "1");
    return r;
}

// One line per database error, and one for a run of the same error (a server refusing the
// password, say), never an empty one.
void NotesService::logDatabaseError(const QString& text)
{
    const QString line = text.trimmed().isEmpty() ? QStringLiteral("unknown database error")
                                                  : text.trimmed();
    {
        QMutexLocker locked(&m_logLock);
        if (line == m_lastLoggedError)
            return;
        m_lastLoggedError = line;
        m_errorLogged = true;
    }
    std::fprintf(stderr, "database error: %s\n", qPrintable(line));
    std::fflush(stderr);
}

QMutex* NotesService::writeLock()
{
    // PostgreSQL orders writers by row locks: a process-wide lock would make every account
    // wait out another's lock wait.
    return m_database.isPostgres() ? nullptr : &m_writeLock;
}
