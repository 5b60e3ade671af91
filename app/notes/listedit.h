#pragma once

#include <QList>
#include <QtGlobal>

// How a list became the next one when only a few of its notes changed: the entries at removed
// (positions in the old list, rising) were taken out, and the entries at inserted (positions in
// the new list, rising) put in. A note changed in place is taken out and put in again; the
// other entries keep their order.
struct ListEdit {
    QList<qsizetype> removed;
    QList<qsizetype> inserted;

    bool isEmpty() const { return removed.isEmpty() && inserted.isEmpty(); }
    // For each position of the old list, where its entry stands in the new one; -1 for one
    // taken out.
    QList<qsizetype> mapOld(qsizetype oldSize) const
    {
        QList<qsizetype> to(oldSize, -1);
        qsizetype removedAt = 0;
        qsizetype insertedAt = 0;
        qsizetype next = 0; // the next position of the new list
        for (qsizetype old = 0; old < oldSize; ++old) {
            if (removedAt < removed.size() && removed[removedAt] == old) {
                ++removedAt;
                continue;
            }
            while (insertedAt < inserted.size() && inserted[insertedAt] == next) {
                ++insertedAt;
                ++next;
            }
            to[old] = next++;
        }
        return to;
    }
};
