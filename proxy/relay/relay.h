// The back half both relays share (module vozarudu): a session to the server, one request line,
// the page back, and the farewell.
#pragma once

#include <functional>
#include <string>

#include "base/secret.h"

// Which relay runs: they differ in the text of one page and of one trace line.
enum class RelayKind { kGet, kPost };

// Makes the request line once the session is open, into `line`, and names the page it asks for
// in `page` as the request named it (for a page that says the server has no such page). Returns
// false when it wrote the error page itself instead (a missing URL, memory): nothing is relayed
// then.
using RequestLineMaker = std::function<bool(WipedString& line, std::string& page)>;

// Makes the session, opens it to `target` (openConnection; the outcome is noted for the audit
// line), asks `makeLine` for the request line, relays it with transferData and signs off.
// Returns -1 after an error page for a session that could not be made or opened, or a line that
// was not made; otherwise transferData's result (0, or -1 after a page that could not be
// allocated, which is answered with two pages as described). Every error page is written by the
// function that found the failure.
int relayToServer(RelayKind kind, char* target, const RequestLineMaker& makeLine);
