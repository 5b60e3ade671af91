#pragma once

#include <QDateTime>
#include <QLabel>

#include <functional>

class QTimer;

// The banner over a board that shows the cached notes because the service cannot be reached,
// "Offline: showing your notes as of 14:02.", and the retry it asks for every 30 seconds while
// it is shown.
class OfflineBanner : public QLabel {
public:
    static constexpr int kRetryMs = 30000;

    // retry: asked to load again, on every turn of the timer while the banner is shown.
    explicit OfflineBanner(std::function<void()> retry, QWidget* parent = nullptr);

    // Shown for lists loaded at loadedAt (the time in the locale's short format, without
    // seconds, with the date when it was not today), retrying; hidden, no retry.
    // waiting: the notes with changes that will be sent when the service is back.
    void showFor(const QDateTime& loadedAt, int waiting = 0);
    void hideAndStop();

private:
    QTimer* retryTimer = nullptr;
};
