/*
 * Writes an editor's or composer's content to the store as a draft through one single-shot timer.
 * touched marks the content dirty and arms the timer only if it is idle. The timeout or flush
 * writes once, and discard clears both flag and draft.
 */
#include "notes/draftkeeper.h"

#include <QTimer>

DraftKeeper::DraftKeeper(LocalStore* store, LocalStore::DraftKind kind, Source source,
                         QObject* parent)
    : QObject(parent), store(store), kind(kind), source(std::move(source))
{
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(kDefaultDelayMs);
    connect(timer, &QTimer::timeout, this, [this] { flush(); });
}

void DraftKeeper::touched()
{
    // Not restarted by later keystrokes: continuous typing is kept every interval.
    dirty = true;
    if (store && !timer->isActive())
        timer->start();
}

void DraftKeeper::flush()
{
    if (!dirty)
        return;
    dirty = false;
    timer->stop();
    // The content is read from source only here, at write time. Without a store or a source, the
    // change is still counted as written.
    if (store && source)
        store->saveDraft(kind, source());
}

void DraftKeeper::discard()
{
    dirty = false;
    timer->stop();
    if (store)
        store->removeDraft(kind);
}

void DraftKeeper::setDelayMs(int delayMs)
{
    timer->setInterval(delayMs);
}

bool DraftKeeper::isPending() const
{
    return dirty;
}
