#pragma once

// What the editor tests share: the real editor run by a board against a recording server,
// driven from inside its modal loop.
#include "support/boardharness.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QVBoxLayout>

#include <functional>

inline QDialog* activeEditor()
{
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

// Runs the board's real editor for note; interact runs inside the dialog's modal loop. An
// editor that interact leaves open is then closed without being accepted. True when interact
// left it open.
inline bool editNote(MainWindow* board, const QJsonObject& note,
                     const std::function<void(QDialog*)>& interact)
{
    bool leftOpen = false;
    bool ran = false;
    QTimer::singleShot(0, board, [&] {
        QPointer<QDialog> dialog = activeEditor();
        if (!dialog)
            return;
        ran = true;
        QApplication::setActiveWindow(dialog);
        interact(dialog);
        if (dialog && dialog->isVisible()) {
            leftOpen = true;
            dialog->done(QDialog::Rejected);
        }
    });
    board->MainWindow::openEditor(note);
    if (!ran)
        qWarning("the editor did not open");
    return leftOpen;
}

template <typename T> T* child(QWidget* dialog, const char* name)
{
    return dialog->findChild<T*>(QString::fromLatin1(name));
}

// The checklist area from top to bottom: a row as its text, then "|x" when done or "|" when
// not; the "+ Add item" button as "+". Rows removed are gone once deferred deletions ran.
inline QStringList checklistLayout(QWidget* dialog)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList shown;
    QLayout* layout = child<QWidget>(dialog, "checklistArea")->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (!widget)
            continue;
        if (widget->objectName() == QLatin1String("addItemButton")) {
            shown.append(QStringLiteral("+"));
            continue;
        }
        const bool done = child<QCheckBox>(widget, "rowDone")->isChecked();
        shown.append(child<QLineEdit>(widget, "rowText")->text() +
                     (done ? QStringLiteral("|x") : QStringLiteral("|")));
    }
    return shown;
}

inline QList<QWidget*> rowWidgets(QWidget* dialog)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return dialog->findChildren<QWidget*>(QStringLiteral("checklistRow"));
}

inline QList<QToolButton*> swatches(QWidget* dialog)
{
    return dialog->findChildren<QToolButton*>(QStringLiteral("swatch"));
}

// The swatches ringed in the brand amber, by position.
inline QList<int> ringedSwatches(QWidget* dialog)
{
    QList<int> ringed;
    const QList<QToolButton*> all = swatches(dialog);
    for (int i = 0; i < all.size(); ++i)
        if (all.at(i)->styleSheet().contains(QLatin1String("solid #F59E0B")))
            ringed.append(i);
    return ringed;
}

// The requests that reached the server, as "METHOD target".
inline QStringList requestLines(const RecordingServer& server)
{
    QStringList lines;
    for (const RecordedRequest& request : server.requests())
        lines.append(QString::fromLatin1(request.method + ' ' + request.target));
    return lines;
}
