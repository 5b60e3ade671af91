#pragma once

// The client's start: the token to start with or the sign-in, the note cache, the main window
// and the event loop.

class QApplication;
class QDialog;
class QWidget;

// Finds the token to start with; without one, runs the sign-in dialog. Then opens the note
// cache of the account. False when the user closed the dialog without signing in.
bool ensureSignedIn();

// Everything after the application object exists: sign-in when needed, the main window and
// the event loop. Returns the process exit code.
int runLarkpad(QApplication& app);

// The sign-in asked for, over what is on screen, when a request meets an expired session: the
// account's e-mail filled in, the password asked for. Installed as the request runner's
// re-authenticator by runLarkpad.
QDialog* signInAgainDialog(QWidget* over);
