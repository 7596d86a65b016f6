// The two relays of the front end (module vozarudu): a browser's GET and POST, answered by the
// proxy's own pages or relayed to a server. Each writes the whole response, its error pages
// included (page/error_page.h says who writes which).
#pragma once

#include <cstddef>

// The longest query string (GET) or request body (POST) the proxy takes: form data and page
// paths are small, and this bounds every buffer derived from them.
inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;

// `request` is empty in CGI use (the query comes from QUERY_STRING); otherwise the command
// line's test request, or "URL=/" from the page after a setup, taken as it stands. Returns 0
// after one of the proxy's own pages or a page for a request that submitted nothing, -1 after an
// error page for a missing default, a failed session or a missing URL, otherwise the relay's
// result (relay/relay.h).
int doGetRequest(const char* request);

// The body comes from standard input (CONTENT_LENGTH bytes, at most kMaxRequestSize, each wait
// bounded); `request` is empty in CGI use, or the command line's test request, which then stands
// for the page path. A body that is the proxy's own setup form (request/query.h,
// isSetupFormBody) is applied as a setup, after the same refusal of another site's request, and
// gives 0. Returns 0 after a page for a body without form fields, -1 after an error
// page for an unusable body, a missing SERVER pair, a failed session or a missing URL, otherwise
// the relay's result.
int doPostRequest(const char* request);
