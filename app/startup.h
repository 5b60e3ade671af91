#pragma once

class QApplication;

// Finds the token to start with; without one, runs the sign-in dialog. Then opens the note
// cache of the account. False when the user closed the dialog without signing in.
bool ensureSignedIn();

// Everything after the application object exists: sign-in when needed, the main window and
// the event loop. Returns the process exit code.
int runLarkpad(QApplication& app);
