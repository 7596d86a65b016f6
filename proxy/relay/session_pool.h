// Kept sessions (module vozarudu): in the resident mode, a session that served a page stays
// logged on, and the next request for the same server, port and administrator ID sends its
// command on it: one command, one page, one round trip instead of a whole logon.
//
// A kept session is used again only while it has been idle less than the keeping time and while
// a look at its connection just before use shows it open and quiet. Kept sessions are signed off
// with BYE and wiped (the session key with them) when they expire, when the settings or the
// credentials change on disk, and when the process ends. A CGI process keeps nothing: keeping is
// off until setSessionKeeping turns it on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "session/session.h"

// Turns keeping on for `idleSeconds` since a session's last use (0: off; sessions kept so far
// are signed off).
void setSessionKeeping(int idleSeconds);
bool sessionKeepingOn();

// The kept session for `host` (in any case), `port` and the administrator `id` (exact
// matches), taken out of the pool; null when there is none fit for use. Expired ones and ones
// whose connection shows an end, an error or unasked bytes are signed off on the way.
SessionDesc* takeKeptSession(const char* host, const char* port, const char* id);

// Puts a ready session into the pool under `host`, `port` and `id`, its idle time starting now;
// the pool owns it from here. With keeping off it is signed off at once.
void keepSession(SessionDesc* session, const char* host, const char* port, const char* id);

// Signs off the sessions idle for the keeping time or longer.
void expireKeptSessions();

// Time until the first kept session expires; none when nothing is kept.
std::optional<std::chrono::milliseconds> timeToNextExpiry();

// Signs off every kept session.
void closeKeptSessions();

// Signs off every kept session when the options file, the password file or the web users'
// credentials directory changed on disk (another identity or time stamp or size) since the
// last call; the first call only takes note.
void closeKeptSessionsIfSettingsChanged();

// How many sessions are kept now.
std::size_t keptSessionCount();
