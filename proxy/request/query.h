// The name/value list of a request (module vozarudu).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/bounded_copy.h"

// One pair of the list. `name` and (unless valueOwned) `value` point into the parsed text.
struct QueryPair {
  char* name;      // upper-cased in place
  int valueOwned;  // 1 when value was allocated separately (std::malloc) and the list frees it
  char* value;     // null when the piece had no "="
  QueryPair* next;
};

// The setup form's password field: its value is never traced (a pair whose name begins with it,
// in any case, is shown as "*****").
inline constexpr const char* kPasswordFieldName = "PSWD";

// The most pieces one text yields; pieces beyond it are ignored.
inline constexpr std::size_t kMaxQueryPieces = 30;

// Cuts `text` (allocated with std::malloc, writable) into pairs in place and takes ownership of
// it. Returns the first pair, or null for a null or empty text (the text is then not taken:
// callers still own and release it) or when memory ran out (errno ENOMEM; the text has been
// released, and the caller answers the request with "Out of Memory!!").
QueryPair* parseQuery(char* text);

// The same cut for the proxy's own forms, decoded the way browsers encode form fields: the text
// is split on "&" and "=" first, then each name and value is percent- and plus-decoded, so an
// "&" or "=" typed into a field stays part of its value.
QueryPair* parseFormQuery(char* text);

// True when a query string, still encoded, holds a pair whose decoded name begins with SETUP (any
// case): a submission of the setup form, which is cut with parseFormQuery rather than decoded as
// a whole. Every other query keeps the whole-query decode that relayed navigation relies on.
bool isProxyFormQuery(std::string_view text);

// True when a POST body, still encoded, is the proxy's own setup form: a pair whose decoded name
// begins with SETUP and none whose decoded name begins with SERVER (any case). A relayed form
// always names its server, so a form of a server with a field called SETUP is still relayed.
bool isSetupFormBody(std::string_view text);

// True when a query that has been decoded as a whole holds a pair whose name begins with SETUP
// (any case): the pair processProxyCommands would take for a setup in the list cut from it.
bool holdsSetupPair(std::string_view decodedText);

// Releases the list, its text and the values it owns (nodes with delete, texts with std::free).
// *list is not changed; list and *list may be null.
void cleanupList(QueryPair** list);

// The first pair whose name begins with "SERVER" (so SERVERX counts too), or null.
QueryPair* findServerPair(QueryPair* list);

// The first pair named exactly "URL", or null; a URL pair without a value counts as missing.
QueryPair* findUrlPair(QueryPair* list);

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
