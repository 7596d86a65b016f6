// The name/value list of a request (module vozarudu).
#pragma once

#include <string>
#include <string_view>

// One pair of the list. `name` and (unless valueOwned) `value` point into the parsed text.
struct QueryPair {
  char* name;      // upper-cased in place
  int valueOwned;  // 1 when value was allocated separately (std::malloc) and the list frees it
  char* value;     // null when the piece had no "="
  QueryPair* next;
};

// The most pieces one text yields; pieces beyond it are ignored.
inline constexpr int kMaxQueryPieces = 30;

// Cuts `text` (allocated with std::malloc, writable) into pairs in place and takes ownership of
// it. Returns the first pair, or null for a null or empty text (the text is then not taken:
// callers still own and release it) or when memory ran out (error page written; the text has
// been released).
QueryPair* parseQuery(char* text);

// The same cut for the proxy's own forms, decoded the way browsers encode form fields: the text
// is split on "&" and "=" first, then each name and value is percent- and plus-decoded, so an
// "&" or "=" typed into a field stays part of its value.
QueryPair* parseFormQuery(char* text);

// True when a query string, still encoded, holds a pair whose decoded name begins with SETUP (any
// case): a submission of the setup form, which is cut with parseFormQuery rather than decoded as
// a whole. Every other query keeps the whole-query decode that relayed navigation relies on.
bool isProxyFormQuery(std::string_view text);

// True when a query that has been decoded as a whole holds a pair whose name begins with SETUP
// (any case): the pair processProxyCommands would take for a setup in the list cut from it.
bool holdsSetupPair(std::string_view decodedText);

// Releases the list, its text and the values it owns (nodes with delete, texts with std::free).
// *list is not changed; list and *list may be null.
void cleanupList(QueryPair** list);

// Re-encodes the page path in pair->value for the server; on success replaces the value by a
// new std::malloc'd text and sets valueOwned. The pair stays unchanged when the value holds no
// "object", has more than 256 segments, or memory is short.
void ConvertUrlBack(QueryPair* pair);

// The page path as a GET's request line ("HTML <path> PROXYURL=<url>") carries it: blanks,
// double quotes and control bytes (below 0x20, and 0x7F) percent-encoded, everything else as it
// is. The line has no quoting of its own, so a raw blank or quote in the path would let a URL
// value write the rest of the line, a POST part included; the server decodes the escapes in a
// path. ConvertUrlBack escapes everything inside an object section already; this covers the
// paths it leaves as they are (no "object", too many segments).
std::string encodeRequestPath(std::string_view path);
