// Ending a session (module smutil).
#pragma once

#include "session/session.h"

// Ends the session once: records `reason`, aborts the connection, sets the state to idle. Later
// calls keep the first reason. Returns 0.
int SmAbortSession(SessionDesc* session, int reason);
