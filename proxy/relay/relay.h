// Limits and helpers shared by the GET and POST relays and the page transfer (module vozarudu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/bounded_copy.h"
#include "cgi/query.h"
#include "session/session.h"

// The longest query string (GET) or request body (POST) the proxy takes: form data and page
// paths are small, and this bounds every buffer derived from them.
inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;

// The largest page the proxy relays. A larger announced size is refused like a page that could
// not be allocated, before anything is allocated for it.
inline constexpr std::int32_t kMaxPageSize = 256 * 1024 * 1024;

// The request line for the server, formatted into a new std::malloc'd buffer of exactly the
// size it needs (released with std::free). Null when memory is short.
char* formatRequestLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Owners for what a relay holds, so that every early return releases it in one place.

// A std::malloc'd buffer, released with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A std::malloc'd buffer of `size` bytes that may hold a secret (the setup form's password, a
// relayed form's fields): wiped, then released with std::free.
struct WipeFreeDeleter {
  std::size_t size = 0;
  void operator()(void* p) const {
    if (p != nullptr) secureZero(p, size);
    std::free(p);
  }
};
template <typename T>
using WipedMallocPtr = std::unique_ptr<T, WipeFreeDeleter>;

// A name/value list from parseQuery, released with cleanupList. When `textSize` is set, the
// first `textSize` bytes of the list's text (the buffer handed to parseQuery) are wiped first:
// the pairs of a request may hold a password.
struct QueryListDeleter {
  std::size_t textSize = 0;
  void operator()(QueryPair* list) const {
    if (list != nullptr && textSize != 0) secureZero(list->name, textSize);
    cleanupList(&list);
  }
};
using QueryList = std::unique_ptr<QueryPair, QueryListDeleter>;

// The relay's session: destroyed when the holder goes, and signed off with closeConnection
// first once markConnected() has been called (after openConnection succeeded).
class RelaySession {
 public:
  explicit RelaySession(SessionDesc* session) : session_(session) {}
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession();
  SessionDesc* get() const { return session_; }
  void markConnected() { connected_ = true; }

 private:
  SessionDesc* session_;
  bool connected_ = false;
};

// openConnection's result when it refused the server target itself (a port that is not 1 to
// 65535, a server the allow-list does not name) and has already written the error page.
inline constexpr int kTargetRefused = -2;

// The error page for a failed openConnection: nothing more after kTargetRefused; the page for a
// server that does not answer (status 504) when a wait ran out; otherwise the page for the
// session's error text and return code.
void reportOpenFailure(SessionDesc* session, int rc);

// The page for a wait that ran out while talking to `host` (status 504): the server did not
// answer in time.
void reportServerTimedOut(const char* host);

// The end of both relays: traces the request line and relays it with transferData, writing the
// error page for a failed transfer. Returns transferData's result. The caller's holders then
// release the line, say goodbye and destroy the session.
int relayRequestLine(SessionDesc* session, const char* line);

// The first pair whose name begins with "SERVER" (so SERVERX counts too), or null.
QueryPair* findServerPair(QueryPair* list);

// The first pair named exactly "URL", or null; a URL pair without a value counts as missing.
QueryPair* findUrlPair(QueryPair* list);
