// The pages of the stand-in server: the request line the proxy sends is taken apart, routed to a
// file under --pages, a page of the administration site (site_pages.h) or a test page, and
// answered with a return-code name and the page.
//
// Request lines, without their final line feed:
//   HTML <path> PROXYURL=<url>                          (a relayed GET)
//   HTML "<path>" POST="<form data>" PROXYURL=<url>     (a relayed POST)
// <url> is the URL of the proxy program as the proxy knows it; pages link back through it as
// <url>?SERVER=<public name>&URL=<path>, and forms post to it with SERVER and URL as their first
// two fields, which is how the proxy finds them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Largest page the server builds or reads from a file.
inline constexpr std::size_t kMaxPageSize = 64u * 1024u * 1024u;

class AdminSite;

struct PageSource {
  std::string publicName;  // HOST:PORT or [V6ADDR]:PORT for the SERVER value of links and forms
  int pagesDirFd = -1;     // open directory of --pages, or -1
  AdminSite* site = nullptr;  // the site's state; null: a shared sample site
  int slowSeconds = 3;        // how long the occupancy query takes
};

struct PageReply {
  std::string rcName;  // "RC_OK", "RC_NOTFOUND", ...
  std::string page;    // empty for everything but RC_OK
};

// Answers one deciphered command (its final line feed removed).
void answerCommand(std::string_view command, const PageSource& source, PageReply* reply);

// The parts of a request line; false when the line has not the form above.
struct RequestLine {
  bool post = false;
  std::string_view path;
  std::string_view postData;
  std::string_view proxyUrl;
};
bool parseRequestLine(std::string_view line, RequestLine* out);

// Text for HTML element content and attribute values: & < > " ' as entities, control bytes as
// visible \xNN. Bytes from 0x80 on pass (pages declare ISO-8859-1).
std::string escapeHtml(std::string_view text);

// Percent escapes %XX decoded; a "%" without two hex digits stays. With `plusIsSpace`, "+" is a
// blank as in form data.
std::string percentDecode(std::string_view text, bool plusIsSpace);
