#include "messages.h"

#include <QMessageBox>

namespace {

WarningHandler& warningHandler()
{
    static WarningHandler handler;
    return handler;
}

} // namespace

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    if (warningHandler()) {
        warningHandler()(parent, title, text);
        return;
    }
    QMessageBox::warning(parent, title, text);
}

void setWarningHandler(WarningHandler handler)
{
    warningHandler() = std::move(handler);
}
