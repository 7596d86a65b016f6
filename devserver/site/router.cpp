#include "pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "html.h"
#include "site_pages.h"

namespace {

// Most path segments looked at; a longer path is simply not found.
constexpr std::size_t kMaxSegments = 256;
// Most form fields listed on the result page.
constexpr std::size_t kMaxShownFields = 200;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Route {
  const RequestLine& request;
  const PageSource& source;
  std::vector<std::string> rawSegments;  // the path's segments as received
  std::vector<std::string> segments;     // the same, percent-decoded
  std::string query;                     // after the first "?", decoded
};

// href of a link that leads back through the proxy to `path` on this server.
std::string proxyLink(const Route& r, std::string_view path) {
  return proxyHref(r.request.proxyUrl, r.source.publicName, path);
}

void beginPage(Html& h, std::string_view title) {
  h.raw("<title>").text(title).raw("</title></head>\n<body>\n<h1>").text(title).raw("</h1>\n");
}

// What the proxy sent, shown on every built-in page.
void requestTable(Html& h, const Route& r) {
  h.raw("<h2>Request as received</h2>\n<table border=1>\n");
  h.raw("<tr><td>method</td><td>").raw(r.request.post ? "POST" : "GET").raw("</td></tr>\n");
  h.raw("<tr><td>path</td><td><code>").text(r.request.path).raw("</code></td></tr>\n");
  h.raw("<tr><td>PROXYURL</td><td><code>").text(r.request.proxyUrl).raw("</code></td></tr>\n");
  if (r.request.post) {
    h.raw("<tr><td>POST</td><td><code>").text(r.request.postData).raw("</code></td></tr>\n");
  }
  h.raw("</table>\n");
}

void endPage(Html& h, const Route& r) {
  requestTable(h, r);
  h.raw("<p><a href=\"").raw(proxyLink(r, "/")).raw("\">Start page</a></p>\n</body></html>\n");
}

// The site's status page, with the pages the tests use and what the proxy sent below it.
std::string rootPage(const Route& r) {
  Html h;
  siteBegin(h, r.source, r.request.proxyUrl, "Server status");
  siteStatus(h, r.source, r.request.proxyUrl);
  h.raw("<h3>Test pages</h3>\n<p>Every link leads back through the proxy: it names this server as "
        "<code>SERVER=")
      .text(r.source.publicName)
      .raw("</code> and the page as <code>URL</code>. The server's own header lines at the top "
           "of each page (status, server name and content type) are blanked by the proxy.</p>\n"
           "<ul>\n");
  struct Link {
    const char* path;
    const char* label;
  };
  static const Link kLinks[] = {
      {"/group/object/disk/pool1/task/view",
       "An object whose name holds a slash (disk/pool1): the proxy sends it as one segment"},
      {"/group/object/tape pool-2/task/view", "An object whose name holds a blank and a dash"},
      {"/forms/sample", "A form that posts back through the proxy"},
      {"/big?size=100000", "A page of exactly 100000 bytes"},
      {"/no/such/page", "A page this server does not have (RC_NOTFOUND)"},
  };
  for (const Link& link : kLinks) {
    h.raw("<li><a href=\"").raw(proxyLink(r, link.path)).raw("\">").text(link.label);
    h.raw("</a> <code>").text(link.path).raw("</code>\n");
  }
  h.raw("</ul>\n");
  requestTable(h, r);
  siteEnd(h);
  return h.take();
}

std::string objectPage(const Route& r, std::size_t objectIndex) {
  Html h;
  beginPage(h, "Object");
  h.raw("<p>Object name: <b>").text(r.segments[objectIndex + 1]).raw("</b></p>\n");
  h.raw("<p>The proxy sends the segments of an object section joined with %2F, so a name that "
        "holds \"/\" arrives as one segment.</p>\n");
  h.raw("<table border=1>\n<tr><th>#</th><th>segment as received</th><th>decoded</th></tr>\n");
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    char index[24];
    std::snprintf(index, sizeof index, "%zu", i);
    h.raw("<tr><td>").raw(index).raw("</td><td><code>").text(r.rawSegments[i]);
    h.raw("</code></td><td><code>").text(r.segments[i]).raw("</code></td></tr>\n");
  }
  h.raw("</table>\n");
  endPage(h, r);
  return h.take();
}

std::string formPage(const Route& r) {
  Html h;
  beginPage(h, "Sample form");
  // SERVER and URL must be the form's first two fields: the proxy forwards everything after
  // the second "&" of the body as the form's data.
  h.raw("<form method=\"post\" action=\"").text(r.request.proxyUrl).raw("\">\n");
  h.raw("<input type=\"hidden\" name=\"SERVER\" value=\"").text(r.source.publicName).raw("\">\n");
  h.raw("<input type=\"hidden\" name=\"URL\" value=\"/forms/result\">\n");
  h.raw("<p>Pool name: <input type=\"text\" name=\"pool\" value=\"disk/pool1\"></p>\n"
        "<p>Comment: <input type=\"text\" name=\"comment\" value=\"a &amp; b &lt;c&gt;\"></p>\n"
        "<p>Device: <select name=\"device\"><option>disk</option><option>tape</option>"
        "</select></p>\n"
        "<p><input type=\"submit\" value=\"Send\"></p>\n</form>\n");
  endPage(h, r);
  return h.take();
}

std::string resultPage(const Route& r) {
  Html h;
  beginPage(h, "Posted fields");
  if (!r.request.post) {
    h.raw("<p>Nothing was posted: this page shows the fields of the <a href=\"")
        .raw(proxyLink(r, "/forms/sample"))
        .raw("\">sample form</a>.</p>\n");
    endPage(h, r);
    return h.take();
  }
  h.raw("<table border=1>\n<tr><th>name</th><th>value</th></tr>\n");
  std::string_view data = r.request.postData;
  std::size_t shown = 0;
  while (!data.empty() && shown < kMaxShownFields) {
    const std::size_t amp = data.find('&');
    const std::string_view field = data.substr(0, amp);
    data = amp == std::string_view::npos ? std::string_view() : data.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    const std::string name = percentDecode(field.substr(0, eq), true);
    const std::string value =
        eq == std::string_view::npos ? std::string() : percentDecode(field.substr(eq + 1), true);
    h.raw("<tr><td>").text(name).raw("</td><td>").text(value).raw("</td></tr>\n");
    ++shown;
  }
  h.raw("</table>\n");
  if (!data.empty()) h.raw("<p>(more fields not shown)</p>\n");
  endPage(h, r);
  return h.take();
}

// A page of exactly `size` bytes, or a short page that says why not.
std::string bigPage(const Route& r, std::string_view sizeText) {
  static constexpr std::string_view kOpen = "<html><body><pre>\n";
  static constexpr std::string_view kClose = "</pre></body></html>\n";
  const std::size_t minimum = kPageHeader.size() + kOpen.size() + kClose.size();
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (ec != std::errc() || end != sizeText.data() + sizeText.size() || size < minimum ||
      size > kMaxPageSize) {
    Html h;
    beginPage(h, "Page size out of range");
    char range[96];
    std::snprintf(range, sizeof range, "<p>size must be a number from %zu to %zu.</p>\n", minimum,
                  kMaxPageSize);
    h.raw(range);
    endPage(h, r);
    return h.take();
  }
  std::string page;
  page.reserve(size);
  page.append(kPageHeader).append(kOpen);
  const std::size_t fill = size - minimum;
  char line[72];
  for (std::size_t n = 0; page.size() - kPageHeader.size() - kOpen.size() < fill; ++n) {
    const int len = std::snprintf(line, sizeof line,
                                  "%010zu abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0\n",
                                  n);
    const std::size_t room = fill - (page.size() - kPageHeader.size() - kOpen.size());
    page.append(line, std::min(room, static_cast<std::size_t>(len)));
  }
  page.append(kClose);
  return page;
}

// Opens the file for the decoded segments under the pages directory. Every segment must be a
// plain name (no "." or "..", no hidden names, no "/" that came from %2F) and nothing on the way
// may be a symbolic link, so the path cannot leave the directory. -1 when there is no such file.
int openPageFile(int dirFd, const std::vector<std::string>& segments) {
  int current = dup(dirFd);
  if (current < 0) return -1;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;  // "a//b" is "a/b"
    if (segment[0] == '.' || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      close(current);
      return -1;
    }
    const int next = openat(current, segment.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(current);
    if (next < 0) return -1;
    current = next;
  }
  struct stat st{};
  if (fstat(current, &st) != 0) {
    close(current);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    const int index = openat(current, "index.html", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(current);
    if (index < 0 || fstat(index, &st) != 0) {
      if (index >= 0) close(index);
      return -1;
    }
    current = index;
  }
  if (!S_ISREG(st.st_mode)) {
    close(current);
    return -1;
  }
  return current;
}

// The file's page: as it is when it starts with its own status line, else behind the usual
// header lines. False when the file is missing, unreadable or larger than the page limit.
bool filePage(int dirFd, const std::vector<std::string>& segments, std::string* page) {
  const int fd = openPageFile(dirFd, segments);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= kMaxPageSize;
  std::string body;
  if (ok) {
    body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < body.size()) {
      const ssize_t n = read(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;  // the file shrank or failed under us
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
  }
  close(fd);
  if (!ok) return false;
  if (body.starts_with("HTTP/")) {
    *page = std::move(body);
  } else if (body.size() + kPageHeader.size() <= kMaxPageSize) {
    page->reserve(body.size() + kPageHeader.size());
    page->assign(kPageHeader).append(body);
  } else {
    return false;
  }
  return true;
}

// Splits the path at "/" into raw and decoded segments and takes the query off the end: a "?"
// in the path as received (the proxy sends paths without an object section unescaped), or else
// a "?" in the last decoded segment (an escaped path).
bool splitPath(Route* r) {
  std::string_view path = r->request.path;
  const std::size_t question = path.find('?');
  bool haveQuery = false;
  if (question != std::string_view::npos) {
    r->query = percentDecode(path.substr(question + 1), false);
    path = path.substr(0, question);
    haveQuery = true;
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  while (!path.empty()) {
    if (r->rawSegments.size() >= kMaxSegments) return false;
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    r->rawSegments.emplace_back(seg);
    r->segments.push_back(percentDecode(seg, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) {  // a trailing "/" ends with an empty segment
      r->rawSegments.emplace_back();
      r->segments.emplace_back();
    }
  }
  if (!haveQuery && !r->segments.empty()) {
    std::string& last = r->segments.back();
    const std::size_t q = last.find('?');
    if (q != std::string::npos) {
      r->query = last.substr(q + 1);
      last.resize(q);
    }
  }
  return true;
}

}  // namespace

std::string urlArg(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string proxyHref(std::string_view proxyUrl, std::string_view publicName,
                      std::string_view path) {
  std::string url(proxyUrl);
  url += "?SERVER=";
  url += urlArg(publicName);
  url += "&URL=";
  url += urlArg(path);
  return escapeHtml(url);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool parseRequestLine(std::string_view line, RequestLine* out) {
  static constexpr std::string_view kVerb = "HTML ";
  static constexpr std::string_view kProxyUrl = " PROXYURL=";
  static constexpr std::string_view kPost = "\" POST=\"";
  if (!line.starts_with(kVerb)) return false;
  line.remove_prefix(kVerb.size());
  const std::size_t at = line.rfind(kProxyUrl);
  if (at == std::string_view::npos) return false;
  RequestLine r;
  r.proxyUrl = line.substr(at + kProxyUrl.size());
  std::string_view head = line.substr(0, at);
  // Form data arrives as the browser encoded it, so it holds no raw quote: the last
  // '" POST="' is the one that separates path and data.
  const std::size_t post = head.rfind(kPost);
  if (head.size() >= 2 && head.front() == '"' && head.back() == '"' &&
      post != std::string_view::npos && post >= 1) {
    r.post = true;
    r.path = head.substr(1, post - 1);
    r.postData = head.substr(post + kPost.size(), head.size() - 1 - (post + kPost.size()));
  } else {
    r.path = head;
  }
  if (r.path.empty()) return false;
  *out = r;
  return true;
}

void answerCommand(std::string_view command, const PageSource& source, PageReply* reply) {
  reply->page.clear();
  RequestLine request;
  if (!command.starts_with("HTML ")) {
    reply->rcName = "RC_UNKNOWN";
    return;
  }
  if (!parseRequestLine(command, &request)) {
    reply->rcName = "RC_SYNTAX";
    return;
  }
  Route route{request, source, {}, {}, {}};
  if (!splitPath(&route)) {
    reply->rcName = "RC_NOTFOUND";
    return;
  }
  reply->rcName = "RC_OK";
  if (source.pagesDirFd >= 0 && filePage(source.pagesDirFd, route.segments, &reply->page)) return;

  const std::vector<std::string>& s = route.segments;
  if (answerSitePage(request, source, s, reply)) return;
  if (s.empty() || (s.size() == 1 && s[0].empty())) {
    reply->page = rootPage(route);
    return;
  }
  if (s.size() == 2 && s[0] == "forms" && s[1] == "sample") {
    reply->page = formPage(route);
    return;
  }
  if (s.size() == 2 && s[0] == "forms" && s[1] == "result") {
    reply->page = resultPage(route);
    return;
  }
  if (s[0] == "big" && (s.size() == 1 || s.size() == 2)) {
    std::string_view size = s.size() == 2 ? std::string_view(s[1]) : std::string_view();
    if (s.size() == 1 && route.query.starts_with("size=")) {
      size = std::string_view(route.query).substr(5);
    }
    if (!size.empty()) {
      reply->page = bigPage(route, size);
      return;
    }
  }
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == "object" && !s[i + 1].empty()) {
      reply->page = objectPage(route, i);
      return;
    }
  }
  reply->rcName = "RC_NOTFOUND";
}
