#pragma once

// Sign-out: the session ended on the service and forgotten here, then the client started anew.

#include <QString>

#include <functional>

class QWidget;

// Starts program (the client's own executable) anew; by default detached, with no arguments.
using RestartHandler = std::function<void(const QString& program)>;
// Replaces how the client restarts itself; an empty handler restores the detached start.
void setRestartHandler(RestartHandler handler);

// How long sign-out waits for the service to end the session.
inline constexpr int kSignOutWaitMs = 3000;

// Signs out. With changes waiting in the local store it first asks whether to lose them
// ("Cancel" does nothing more). Then it asks the service to revoke the session's token (waiting at most kSignOutWaitMs,
// with user input held back), then clears the session token, removes the stored token (and a
// token setting left by earlier versions, but not the accent), the local store, and the note
// cache with its key,
// starts a new instance of the client, which opens at the sign-in dialog, and quits this one. When
// the service could not end the session (no answer, a refused connection, a 5xx), the user is
// told so over window before the restart; the sign-out goes on. A service without the request
// (404, 405) restarts at once. While it runs, signingOut() (of the session) is true.
void signOut(QWidget* window = nullptr);
