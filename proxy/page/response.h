// The response of a request (module vozarudu): what has been answered so far, and the one writer
// of the CGI header and of every byte that goes to the browser.
//
// Every page of the program (the error page, the templates, a relayed page, the redirect after a
// setup) writes its header with writeCgiHeader and its body to pageOut(); nothing else writes a
// header line, and nothing writes the response to standard output by another way. pageOut()
// counts what passes, for the audit line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

struct CgiResponse {
  int status = 0;               // HTTP status of the first CGI header written; 0 before any
  int headerSent = 0;           // 1 once a CGI header was written
  int errorPages = 0;           // error pages written (a failure reported after another adds one)
  int settingsSaved = 0;        // 1 on the page a successful web setup redirects to
  std::uint64_t bytesSent = 0;  // bytes of the response written to standard output
};

// The request's response record: the one bound by the request context (app/request_context.h),
// or one of the process's own where none is bound (tests of single pages).
CgiResponse& cgiResponse();
void bindResponse(CgiResponse* response);

// Records `status` as the response's status unless one was recorded already: a second page
// written after a first failure does not change what the browser was told.
void noteResponseStatus(int status);

// One CGI header, written in this order: "Status:" (only when the status is not 200 and this is
// the response's first header: a later page is shown as text anyway, after a first one), the
// Allow and Location lines when asked for, the lines every response carries (kSafetyHeaderLines),
// "Content-type: text/html", the Proxy line when a version is given, and `end`, which ends the
// header ("\n"; the error page's "\r\n"; a relayed page's "\n\n", whose second line feed is the
// page's first byte).
// The header lines of every response, whatever page it is: no page of the proxy may be framed by
// another site (a framed setup form or command page is a same-origin request the cross-site check
// cannot see), none is kept in a shared or history cache (they show a storage administration),
// and the proxy's URLs, which name servers, do not leave with a link to another site.
inline constexpr const char* kSafetyHeaderLines =
    "X-Frame-Options: DENY\n"
    "Content-Security-Policy: frame-ancestors 'none'\n"
    "Cache-Control: no-store\n"
    "Referrer-Policy: same-origin\n";

struct CgiHeader {
  int status = 200;
  bool allowLine = false;           // "Allow: GET, POST" (405)
  std::string_view location;        // "Location: <it>" when not empty (303)
  std::string_view proxyVersion;    // "Proxy: VOZARUDU/<it>" when not empty (a relayed page)
  std::string_view end = "\n";
};
void writeCgiHeader(const CgiHeader& header);

// The stream the response goes out on: standard output's descriptor, counted. The same stream
// for the whole process.
FILE* pageOut();

// Where pageOut()'s bytes go: a function that takes `size` bytes at `data` and returns how many
// it took (short only on an error). The resident mode sends them to the request's FastCGI
// stream; null: standard output's descriptor.
using ResponseOutput = std::size_t (*)(void* arg, const char* data, std::size_t size);
void bindResponseOutput(ResponseOutput output, void* arg);

// Bytes of the present response that reached standard output so far (what is still buffered
// not counted); only reads two numbers, so a signal handler may call it.
std::uint64_t pageBytesWritten();

// Writes out what pageOut() holds and records the bytes sent. 0, or -1 when the browser's side
// could not take it (gone away, or the write bound ran out).
int flushPage();

// Drops what pageOut() still holds unsent and its error mark: a resident process calls it when a
// request is answered, so that nothing of a response that could not be sent reaches the next.
void discardUnsentPage();

// The text of an HTTP status ("Not Found" for 404), "Error" for one the program does not send.
const char* httpStatusText(int status);
