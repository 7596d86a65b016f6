// The CGI URL: as the options keep it (shared by the web setup and the command line), which
// values are acceptable, and the one the program puts into links, forms and request lines.
#pragma once

#include <span>
#include <string_view>

// Browsers reach the program under a path that names its directory "derezadud", and every
// relayed link is built from the stored CGI URL; a value that does not contain "derezadud" is
// the cgi-bin directory and gets "/derezadud" appended ("/cgi-bin" and "/cgi-bin/" both store
// "/cgi-bin/derezadud"). An empty value stays empty.
// Writes the result into `field` (a NUL-terminated text) and returns 0; returns -1 and leaves
// `field` unchanged when the result does not fit.
int storeCgiUrl(std::span<char> field, std::string_view value);

// True for a CGI URL the program may use: empty (not set), or an absolute path on this web
// server: one leading "/" (not "//"), then printable ASCII characters other than blank, quotes,
// "<", ">" and backslash. Every link of every relayed page, the form actions and the servers'
// PROXYURL are made from it, so a scheme ("javascript:...") would run script in the proxy's
// origin and "//host" (or "/\host", which browsers read the same way) would send every link to
// another site; a blank, quote or control byte would end the attribute or request line it
// stands in.
bool isCgiUrlPath(std::string_view value);

// The CGI URL in use: the stored one when isCgiUrlPath accepts it (empty when none is set). A
// stored value it refuses (a hand-edited file, a value stored by an older version) is ignored,
// and the path the web server runs the program under (SCRIPT_NAME) stands in when that is
// acceptable; otherwise the CGI URL counts as not set ("").
const char* cgiUrlInUse();

// Traces that the stored CGI URL is ignored, when it is; the entry calls it once per request,
// after tracing has been decided.
void traceIgnoredCgiUrl();

// The URL under which browsers reach the program (the action of the proxy's forms, the links
// of its error pages): the CGI URL in use, else SCRIPT_NAME, else "vozarudu".
const char* proxyUrl();
