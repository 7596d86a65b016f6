// The page transfer of a relay (module vozarudu).
#pragma once

#include <cstdint>

#include "session/session.h"

// The largest page the proxy relays. A larger announced size is refused like a page that could
// not be allocated, before anything is allocated for it.
inline constexpr std::int32_t kMaxPageSize = 256 * 1024 * 1024;

// Sends `requestLine` to the server as one command, reads the return code, the page size and the
// deciphered page, and writes the proxy's own header and the page, its server header lines
// blanked, to the response. Returns 0 when the page was written or when a failure was reported
// on the error page (written here); -1 when the page could not be allocated (the error page was
// written too, and the relay adds the described second page). A return code other than success
// gives "Command issued against the server failed." and, after it, what the server said: that
// it has no page `pagePath` (RC_NOTFOUND, 404), that the administrator ID lacks the authority
// for it (RC_NOAUTH, 403), or the return code's name (502).
int transferData(SessionDesc* session, const char* requestLine, const char* pagePath);

// How a transfer on a session that may have been closed while it was kept ended.
struct TransferOutcome {
  bool noAnswer = false;       // it failed before a byte of the answer arrived and before a wait
                               // ran out; no page was written
  bool sessionUsable = false;  // the page arrived whole: the session can carry another command
};

// transferData for a relay that keeps sessions. With `quietWithoutAnswer` (a kept session), a
// failure before any byte of the answer arrived writes no page and says so in `outcome`, so
// that the relay can choose what follows; every other ending is transferData's.
int transferDataOn(SessionDesc* session, const char* requestLine, const char* pagePath,
                   bool quietWithoutAnswer, TransferOutcome* outcome);

// The page for a wait that ran out while talking to the session's server (status 504): the
// server did not answer in time, which wait ran out and the setting that bounds it.
void reportServerTimedOut(const SessionDesc* session);

// True when the session's server is the default server of the options: a page for a server
// that does not answer then offers no way back to it.
bool isDefaultServer(const SessionDesc* session);
