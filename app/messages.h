#pragma once

#include <functional>

#include <QString>

class QWidget;

// Shows a warning over parent: a message box unless a handler was installed.
void showWarning(QWidget* parent, const QString& title, const QString& text);

// Receives every warning instead of the message box; an empty handler restores the box.
using WarningHandler =
    std::function<void(QWidget* parent, const QString& title, const QString& text)>;
void setWarningHandler(WarningHandler handler);
