#pragma once

#include <QString>

#include <functional>

// Starts program (the client's own executable) anew; by default detached, with no arguments.
using RestartHandler = std::function<void(const QString& program)>;
// Replaces how the client restarts itself; an empty handler restores the detached start.
void setRestartHandler(RestartHandler handler);

// Signs out without asking the service: clears the session token, removes the stored token
// (and a token setting left by earlier versions, but not the accent) and the note cache with its
// key, starts a new instance of the client, which opens at the sign-in dialog, and quits this
// one.
void signOut();
