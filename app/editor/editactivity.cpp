// What in a window counts as an edit worth keeping as a draft.
#include "editor/editactivity.h"

#include "notes/draftkeeper.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

EditActivity::EditActivity(QWidget* window, DraftKeeper* keeper) : window(window), keeper(keeper)
{
    // Installed on the application, so that events delivered to every widget inside the window
    // pass through here, not only events for the window itself.
    qApp->installEventFilter(this);
    // A flush happens only when focus goes from inside the window to outside it, or to no widget
    // at all. Moving between fields inside the window does not flush. window is null once the
    // window is destroyed.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (this->window && old && this->window->isAncestorOf(old) &&
            !(now && this->window->isAncestorOf(now)))
            this->keeper->flush();
    });
}

EditActivity::~EditActivity()
{
    qApp->removeEventFilter(this);
}

bool EditActivity::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::MouseButtonRelease ||
         type == QEvent::InputMethod) &&
        watched->isWidgetType() && window &&
        (watched == window || window->isAncestorOf(static_cast<QWidget*>(watched))))
        keeper->touched();
    // Always false: the filter only watches, and every event still reaches its target.
    return false;
}
