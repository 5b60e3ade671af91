#pragma once

#include <QObject>
#include <QPointer>

class DraftKeeper;
class QWidget;

// Tells a draft keeper when the user works in a window: a key or a click inside it is a
// possible edit (the keeper reads the content only when it writes), and the focus leaving it
// writes what waits at once.
class EditActivity : public QObject {
public:
    EditActivity(QWidget* window, DraftKeeper* keeper);
    ~EditActivity() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window;
    DraftKeeper* keeper;
};
