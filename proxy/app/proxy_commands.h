// The proxy's own commands (module vozarudu): GET requests meant for the proxy itself rather
// than for a server, and the page a web setup sends the browser to.
#pragma once

#include "request/query.h"

// Answers the request when `list` holds one of the proxy's command names (JUMP, SETUP, CONFIG;
// a pair's name is matched over the command's length, so JUMPX counts as JUMP; the first command
// pair in the list decides) and returns 1; FORCETRACE starts tracing and the walk goes on.
// Returns 0 when no command answered. A command writes the whole response itself.
int processProxyCommands(QueryPair* list);

// Applies the setup form's pairs in `list` as the SETUP command does (the audit line names the
// request a setup), for the form's POST; writes the whole response.
void runSetupCommand(QueryPair* list);

// The query a web setup redirects the browser to. It is recognised only as the whole query
// string, exactly, before anything is decoded: a relayed page's link always carries SERVER and
// URL pairs, so no link of a server can produce it, and a pair named SAVED inside a relayed
// query is relayed like any other.
inline constexpr const char* kSavedPageQuery = "SAVED=1";
bool isSavedPageQuery(const char* query);

// The page after a successful setup: the default server's start page, or the jump page when
// there is no default server, with a "Settings saved" notice.
void showSavedPage();
