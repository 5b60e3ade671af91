/*
 * Sends each warning, notice and yes/no question to the installed handler if one is set, and
 * otherwise to the matching message box. Only askYesNo uses what the handler returns, taking it as
 * the answer.
 */
#include "messages.h"

#include <QMessageBox>

namespace {

MessageHandler& messageHandler()
{
    // Built on first use, so installing a handler never depends on the order of static
    // initialization.
    static MessageHandler handler;
    return handler;
}

} // namespace

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler()) {
        messageHandler()(parent, MessageKind::Warning, title, text);
        return;
    }
    QMessageBox::warning(parent, title, text);
}

void showInformation(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler()) {
        messageHandler()(parent, MessageKind::Information, title, text);
        return;
    }
    QMessageBox::information(parent, title, text);
}

bool askYesNo(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void setMessageHandler(MessageHandler handler)
{
    messageHandler() = std::move(handler);
}
