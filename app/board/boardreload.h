#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

// When the board looks for changes made elsewhere: every period while its window is shown,
// and when the user comes back to the application from another one, at most once in the
// minimum gap. Any load of the list counts, so a reload just done is not repeated.
class ReloadSchedule : public QObject {
public:
    static constexpr int kDefaultPeriodMs = 60 * 1000;
    static constexpr int kDefaultMinGapMs = 10 * 1000;
    // A board's own dialog closing may leave the application inactive for a moment while the
    // focus passes back: only a longer absence counts as having been in another application.
    static constexpr int kDefaultMinAwayMs = 1000;

    // window: whose visibility counts; reload: asks the service, and calls loaded() when
    // a list came back.
    ReloadSchedule(QWidget* window, std::function<void()> reload);

    // A list was loaded, by a reload or by anything else.
    void loaded();
    // The application became active (from another application) or inactive.
    void applicationStateChanged(Qt::ApplicationState state);

    // For tests: the timings of schedules made afterwards.
    static void setTimings(int periodMs, int minGapMs, int minAwayMs);

private:
    void due();

    QWidget* window;
    std::function<void()> reload;
    QTimer period;
    QElapsedTimer sinceLoad;
    QElapsedTimer away; // since the application became inactive
    int minGapMs;
    int minAwayMs;
};
