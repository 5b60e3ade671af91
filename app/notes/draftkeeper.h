#pragma once

#include "notes/localstore.h"

#include <QObject>

#include <functional>

class QTimer;

// Keeps what an editor or the composer holds in the local store as a draft, so that a kill, a
// crash or a power loss loses nothing typed: at most delayMs after a keystroke (one write per
// interval however fast the typing, none while nothing changes), and at once on flush (focus
// lost). The content is read only when it is written, never on a keystroke.
class DraftKeeper : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultDelayMs = 2000;
    using Source = std::function<LocalStore::Draft()>;

    DraftKeeper(LocalStore* store, LocalStore::DraftKind kind, Source source,
                QObject* parent = nullptr);

    // The content changed.
    void touched();
    // Writes a change not yet written, now.
    void flush();
    // Save, Discard, a closed editor: no draft is left, and none is written afterwards.
    void discard();
    void setDelayMs(int delayMs);
    bool isPending() const;

private:
    LocalStore* store;
    LocalStore::DraftKind kind;
    Source source;
    QTimer* timer = nullptr;
    bool dirty = false;
};
