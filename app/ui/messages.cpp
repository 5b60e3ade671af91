// Message boxes (warnings, information, questions), which tests answer through a handler.
#include "ui/messages.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

MessageHandler& messageHandler()
{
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

bool askDiscard(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("discardQuestion"));
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardButton"));
    QPushButton* keep = box.addButton(QStringLiteral("Keep editing"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepEditingButton"));
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

bool askSignOutAnyway(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("signOutQuestion"));
    QPushButton* leave =
        box.addButton(QStringLiteral("Sign out anyway"), QMessageBox::DestructiveRole);
    leave->setObjectName(QStringLiteral("signOutAnywayButton"));
    leave->setAccessibleName(leave->text());
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelSignOutButton"));
    cancel->setAccessibleName(cancel->text());
    // Nothing unsent is lost without a choice made on purpose.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == leave;
}

void setMessageHandler(MessageHandler handler)
{
    messageHandler() = std::move(handler);
}
