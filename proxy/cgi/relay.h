// Limits and helpers shared by the GET and POST relays and the page transfer (module vozarudu).
#pragma once

#include <cstddef>
#include <cstdint>

// The longest query string (GET) or request body (POST) the proxy takes: form data and page
// paths are small, and this bounds every buffer derived from them.
inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;

// The largest page the proxy relays. A larger announced size is refused like a page that could
// not be allocated, before anything is allocated for it.
inline constexpr std::int32_t kMaxPageSize = 256 * 1024 * 1024;

// The request line for the server, formatted into a new std::malloc'd buffer of exactly the
// size it needs (released with std::free). Null when memory is short.
char* formatRequestLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct QueryPair;
struct SessionDesc;

// The end of both relays: traces the request line, relays it with transferData (writing the
// error page for a failed transfer), releases the line (std::malloc'd, as formatRequestLine
// makes it), says goodbye and destroys the session. Returns transferData's result.
int relayRequestLine(SessionDesc* session, char* line);

// The first pair whose name begins with "SERVER" (so SERVERX counts too), or null.
QueryPair* findServerPair(QueryPair* list);

// The first pair named exactly "URL", or null; a URL pair without a value counts as missing.
QueryPair* findUrlPair(QueryPair* list);
