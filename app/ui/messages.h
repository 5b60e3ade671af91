#pragma once

// Message boxes (warnings, information, questions), which tests answer through a handler, and
// the texts several windows show.

#include <functional>

#include <QString>

class QWidget;

enum class MessageKind { Warning, Information, Question, Notice };

// What the user is told wherever the service answers that the token is no longer accepted.
inline const QString kSessionExpiredText =
    QStringLiteral("Your session has expired. Sign out and sign in again.");

// What the user is told when a change met an expired session and the sign-in asked for then
// was cancelled: nothing was sent, and trying again asks for the password once more.
inline const QString kNotSentText =
    QStringLiteral("You are not signed in, so the change was not sent. Try again to sign in.");

// What the user is told once a run when the credential store did not answer in time.
inline const QString kStoreUnansweredText = QStringLiteral(
    "Your keyring didn't answer (it may be locked), so this sign-in lasts only until Larkpad "
    "closes, and no notes are kept for reading offline.");

// A warning box over parent with one OK button.
void showWarning(QWidget* parent, const QString& title, const QString& text);
// An information box over parent with one OK button.
void showInformation(QWidget* parent, const QString& title, const QString& text);
// An information box over parent that waits for nobody: it takes neither the keyboard nor
// the input of other windows, and closes with its OK button.
void showNotice(QWidget* parent, const QString& title, const QString& text);
// A question box over parent with Yes and No and no default named; true only for Yes.
bool askYesNo(QWidget* parent, const QString& title, const QString& text);

// A question box over parent with "Discard" and "Keep editing"; Escape keeps editing. True only
// for Discard.
bool askDiscard(QWidget* parent, const QString& title, const QString& text);

// For edits whose note is gone: a question box over parent with "Save as a new note" (the
// default) and "Back to editing" (Escape). True only for "Save as a new note".
bool askSaveAsNew(QWidget* parent, const QString& title, const QString& text);

// A question box over parent with "Sign out anyway" and "Cancel" (the default; Escape too).
// True only for "Sign out anyway".
bool askSignOutAnyway(QWidget* parent, const QString& title, const QString& text);

// After edits left unsaved by a run that ended abruptly: a question box over parent with
// "Restore" (the default) and "Discard". True only for "Restore".
bool askRestore(QWidget* parent, const QString& title, const QString& text);
// Receives every message instead of the box; for a question its result is the answer (true
// for Yes). An empty handler restores the boxes.
using MessageHandler = std::function<bool(QWidget* parent, MessageKind kind, const QString& title,
                                          const QString& text)>;
void setMessageHandler(MessageHandler handler);
