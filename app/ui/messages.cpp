// Message boxes (warnings, information, questions), which tests answer through a handler.
#include "ui/messages.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

// A function-local static, so the handler exists from its first use; while it holds no target,
// every function below shows a real box.
MessageHandler& messageHandler()
{
    static MessageHandler handler;
    return handler;
}

} // namespace

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    // With a handler installed no box appears, and the handler's boolean result is ignored for a
    // warning.
    if (messageHandler()) {
        messageHandler()(parent, MessageKind::Warning, title, text);
        return;
    }
    // The static box is modal and returns only after OK is pressed or the box is closed.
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

void showNotice(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler()) {
        messageHandler()(parent, MessageKind::Notice, title, text);
        return;
    }
    // Modeless and deleted on close, so the call returns at once and the box frees itself when OK
    // closes it; as a child of parent it also goes when parent is destroyed.
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("noticeBox"));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Shown beside what the user is doing, never taking the keyboard from it.
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->show();
}

bool askYesNo(QWidget* parent, const QString& title, const QString& text)
{
    // Every ask function passes MessageKind::Question, so a handler tells them apart only by title
    // and text, and its result is taken as the answer.
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

bool askDiscard(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    // No standard buttons: both are added with roles, and the result compares the clicked button,
    // so anything but Discard returns false.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("discardQuestion"));
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardButton"));
    QPushButton* keep = box.addButton(QStringLiteral("Keep editing"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepEditingButton"));
    // Default and escape are both Keep editing, so Enter and Escape alike return false.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

bool askSaveAsNew(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    // On the heap: the editor that owns the box may be destroyed while it is open.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("deletedElsewhereBox"));
    QPushButton* asNew =
        box->addButton(QStringLiteral("Save as a new note"), QMessageBox::AcceptRole);
    asNew->setObjectName(QStringLiteral("saveAsNewButton"));
    QPushButton* back = box->addButton(QStringLiteral("Back to editing"), QMessageBox::RejectRole);
    back->setObjectName(QStringLiteral("backToEditingButton"));
    box->setDefaultButton(asNew);
    box->setEscapeButton(back);
    box->exec();
    // exec() runs a nested event loop; if parent was destroyed meanwhile, it took the box with it
    // and the QPointer is null, so the answer counts as not saving.
    if (!box)
        return false;
    const bool yes = box->clickedButton() == asNew;
    // Deleted by hand because the box was created on the heap with a live parent; otherwise it
    // would stay a child of parent until parent goes.
    delete box.data();
    return yes;
}

bool askRestore(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(parent, MessageKind::Question, title, text);
    // Heap-allocated and watched by a QPointer for the same reason as in askSaveAsNew: a parent
    // destroyed during exec() takes the box along, and the answer is then false.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("restoreDraftBox"));
    QPushButton* restore = box->addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
    restore->setObjectName(QStringLiteral("restoreDraftButton"));
    restore->setAccessibleName(QStringLiteral("Restore"));
    QPushButton* discard = box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardDraftButton"));
    discard->setAccessibleName(QStringLiteral("Discard"));
    box->setDefaultButton(restore);
    box->exec();
    if (!box)
        return false;
    // Only a click on Restore yields true; Discard or any other close yields false.
    const bool yes = box->clickedButton() == restore;
    delete box.data();
    return yes;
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
    // Cancel is both default and escape button, so only a click on Sign out anyway returns true.
    return box.clickedButton() == leave;
}

void setMessageHandler(MessageHandler handler)
{
    // Replaces the handler for every box in this file; an empty handler brings the real boxes
    // back.
    messageHandler() = std::move(handler);
}
