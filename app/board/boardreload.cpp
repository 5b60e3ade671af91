// When the board looks for changes made elsewhere: every period, and on coming back to the
// application.
#include "board/boardreload.h"

#include <QGuiApplication>
#include <QWidget>

namespace {

int periodMs = ReloadSchedule::kDefaultPeriodMs;
int minGapMs = ReloadSchedule::kDefaultMinGapMs;
int minAwayMs = ReloadSchedule::kDefaultMinAwayMs;

} // namespace

ReloadSchedule::ReloadSchedule(QWidget* window, std::function<void()> reload)
    : QObject(window), window(window), reload(std::move(reload)), minGapMs(::minGapMs),
      minAwayMs(::minAwayMs)
{
    period.setInterval(periodMs);
    connect(&period, &QTimer::timeout, this, [this] {
        if (this->window->isVisible() && !this->window->isMinimized())
            due();
    });
    period.start();
    // The application's state changes only between applications: the board's own dialogs
    // closing leave it active.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
}

void ReloadSchedule::loaded()
{
    sinceLoad.start();
    // The next periodic look comes a whole period after the newest list.
    period.start();
}

void ReloadSchedule::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive) {
        if (!away.isValid())
            away.start();
        return;
    }
    const bool cameBack = away.isValid() && away.elapsed() >= minAwayMs;
    away.invalidate();
    if (!cameBack || !window->isVisible())
        return;
    if (sinceLoad.isValid() && sinceLoad.elapsed() < minGapMs)
        return;
    // Queued: the reload waits in a nested loop, which the toolkit's delivery of the state
    // change should not hold.
    QTimer::singleShot(0, this, [this] { due(); });
}

void ReloadSchedule::due()
{
    // An attempt counts even when it fails, so a failing service is not asked at every turn.
    sinceLoad.start();
    reload();
}

void ReloadSchedule::setTimings(int newPeriodMs, int newMinGapMs, int newMinAwayMs)
{
    periodMs = newPeriodMs;
    ::minGapMs = newMinGapMs;
    ::minAwayMs = newMinAwayMs;
}
