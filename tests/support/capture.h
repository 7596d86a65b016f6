// Helpers of the front-end tests: run a piece of the program in a child process and collect what
// it writes to standard output, and run the built program in a scratch working directory that
// holds the shipped data files.
#pragma once

#include <functional>
#include <string>

#include "support/cgi_runner.h"
#include "support/tempdir.h"

namespace vztest {

// Runs `fn` in a forked child whose standard output is collected and whose working directory is
// `cwd` (when not empty); the child's changes to globals stay in the child. Returns the output.
// Fails the test when the child does not end normally within ten seconds.
std::string captureStdout(const std::function<void()>& fn, const std::string& cwd = "");

// Copies the shipped templates and prodname.txt into `dir`.
void copyDataFiles(const TempDir& dir);

// A request for the built program with the base environment, run in `cwd`.
CgiRequest proxyRequest(const std::string& cwd);

// Gives `req` its method and input: a POST's body on standard input with its CONTENT_LENGTH,
// any other method's input as the query.
void setMethodAndInput(CgiRequest& req, const std::string& method, const std::string& input);

// The header lines every response carries before its content type (no framing, no caching, no
// referrer to other sites), and the header of the proxy's own pages.
inline constexpr char kSafetyHeaders[] =
    "X-Frame-Options: DENY\n"
    "Content-Security-Policy: frame-ancestors 'none'\n"
    "Cache-Control: no-store\n"
    "Referrer-Policy: same-origin\n";
inline const std::string kPageHeader = std::string(kSafetyHeaders) + "Content-type: text/html\n\n";

// The options part of the error page when no default server is configured.
inline const std::string kEmptyOptionsTable = "<table>\n<tr>\n</tr>\n</table>\n";

// The links to the jump page and the setup form under `proxyUrl` that end every error page.
std::string helpLinks(const std::string& proxyUrl);

// "Status: <status> <text>\n", or nothing for status 0 (a second page of the same response).
std::string statusLine(int status);

// The whole error page sent with HTTP `status`, with `reasonText` after the heading and `table`
// (the options part) and the links under `proxyUrl` before the footer.
std::string errorPage(const std::string& reasonText, const std::string& table = kEmptyOptionsTable,
                      const std::string& name = "vozarudu", const std::string& ver = "1.0",
                      int status = 500, const std::string& proxyUrl = "vozarudu");

}  // namespace vztest
