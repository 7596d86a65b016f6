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
// written too, and the relay adds the described second page).
int transferData(SessionDesc* session, const char* requestLine);

// The page for a wait that ran out while talking to `host` (status 504): the server did not
// answer in time.
void reportServerTimedOut(const char* host);
