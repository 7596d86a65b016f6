// URL rewriting between the browser's request and the server's request line (module
// vozarudu): re-encoding of the page path's object sections, and the path as the line carries
// it. CleanURL, the decoder, is in base/text.h.
#pragma once

#include <string>
#include <string_view>

#include "request/query.h"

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
