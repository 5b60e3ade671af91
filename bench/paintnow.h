#pragma once

#include <QCoreApplication>
#include <QWidget>

// Until the window is painted: deferred deletions and every posted event (layout requests,
// polishing, and those they post in turn) delivered, then the whole window repainted. Timers
// do not run, so the board's idle work (measuring further down, making the cards next to the
// view) is not counted: it comes after the paint, as in the running program.
inline void paintNow(QWidget* window)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    window->repaint();
}
