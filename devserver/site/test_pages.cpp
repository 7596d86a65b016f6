/*
 * Builds the start page and the test pages from a Route, and picks one by the decoded path
 * segments. answerTestPage tries the segments in a fixed order: root, the sample form, its result
 * page, the sized page, then any "object" segment followed by a name. It stores the chosen page in
 * the reply. The built-in pages share beginPage and endPage, which close each page with a table of
 * what the proxy sent and a link to the start page. The sample form posts back through the proxy
 * to /forms/result, whose page decodes and lists the posted fields.
 */
#include "devserver/site/test_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "devserver/site/admin_pages.h"
#include "devserver/site/html.h"

namespace {

// Most form fields listed on the result page.
constexpr std::size_t kMaxShownFields = 200;

void beginPage(Html& h, std::string_view title) {
  h.raw("<title>").text(title).raw("</title></head>\n<body>\n<h1>").text(title).raw("</h1>\n");
}

// What the proxy sent, shown on every built-in page.
void requestTable(Html& h, const Route& r) {
  h.raw("<h2>Request as received</h2>\n<table border=1>\n");
  h.raw("<tr><td>method</td><td>").raw(r.request.post ? "POST" : "GET").raw("</td></tr>\n");
  // The path is shown as received, still percent-encoded, so a test sees exactly what the proxy
  // sent.
  h.raw("<tr><td>path</td><td><code>").text(r.request.path).raw("</code></td></tr>\n");
  h.raw("<tr><td>PROXYURL</td><td><code>").text(r.request.proxyUrl).raw("</code></td></tr>\n");
  if (r.request.post) {
    h.raw("<tr><td>POST</td><td><code>").text(r.request.postData).raw("</code></td></tr>\n");
  }
  h.raw("</table>\n");
}

void endPage(Html& h, const Route& r) {
  requestTable(h, r);
  // href("/") builds a link through the proxy back to the start page.
  h.raw("<p><a href=\"").raw(r.href("/")).raw("\">Start page</a></p>\n</body></html>\n");
}

// The site's status page, with the pages the tests use and what the proxy sent below it.
std::string rootPage(const Route& r) {
  Html h;
  siteBegin(h, r, "Server status");
  siteStatus(h, r);
  h.raw("<h3>Test pages</h3>\n<p>Every link leads back through the proxy: it names this server as "
        "<code>SERVER=")
      .text(r.request.publicName)
      .raw("</code> and the page as <code>URL</code>. The server's own header lines at the top "
           "of each page (status, server name and content type) are blanked by the proxy.</p>\n"
           "<ul>\n");
  struct Link {
    const char* path;
    const char* label;
  };
  // The paths are written unencoded; r.href turns each into a link through the proxy, and
  // "/big?size=100000" exercises the query form of the sized page.
  static const Link kLinks[] = {
      {"/group/object/disk/pool1/task/view",
       "An object whose name holds a slash (disk/pool1): the proxy sends it as one segment"},
      {"/group/object/tape pool-2/task/view", "An object whose name holds a blank and a dash"},
      {"/forms/sample", "A form that posts back through the proxy"},
      {"/big?size=100000", "A page of exactly 100000 bytes"},
      {"/no/such/page", "A page this server does not have (RC_NOTFOUND)"},
  };
  for (const Link& link : kLinks) {
    // Each link is listed twice: as a link, and as its plain path in code.
    h.raw("<li><a href=\"").raw(r.href(link.path)).raw("\">").text(link.label);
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
  // objectIndex is the "object" segment, and answerTestPage calls this page only when a non-empty
  // segment follows it, so objectIndex + 1 is in range.
  h.raw("<p>Object name: <b>").text(r.segments[objectIndex + 1]).raw("</b></p>\n");
  h.raw("<p>The proxy sends the segments of an object section joined with %2F, so a name that "
        "holds \"/\" arrives as one segment.</p>\n");
  h.raw("<table border=1>\n<tr><th>#</th><th>segment as received</th><th>decoded</th></tr>\n");
  // The router fills rawSegments and segments together, one entry each, so both can be indexed by
  // i.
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
  h.raw("<input type=\"hidden\" name=\"SERVER\" value=\"").text(r.request.publicName).raw("\">\n");
  // The page the proxy is asked for when the form is sent.
  h.raw("<input type=\"hidden\" name=\"URL\" value=\"/forms/result\">\n");
  // The comment field's default is escaped in the markup, so the browser shows and posts "a & b
  // <c>", which tests how "&" and "<" in a value are decoded.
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
        .raw(r.href("/forms/sample"))
        .raw("\">sample form</a>.</p>\n");
    endPage(h, r);
    return h.take();
  }
  h.raw("<table border=1>\n<tr><th>name</th><th>value</th></tr>\n");
  std::string_view data = r.request.postData;
  std::size_t shown = 0;
  // Uses the same split as the site's form parser: fields at "&", each field at its first "=",
  // empty pieces skipped, and both halves decoded; kMaxShownFields (200) bounds the rows.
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
  // Data is left over only when the row limit stopped the loop.
  if (!data.empty()) h.raw("<p>(more fields not shown)</p>\n");
  endPage(h, r);
  return h.take();
}

// A page of exactly `size` bytes, or a short page that says why not.
std::string bigPage(const Route& r, std::string_view sizeText) {
  static constexpr std::string_view kOpen = "<html><body><pre>\n";
  static constexpr std::string_view kClose = "</pre></body></html>\n";
  // The size counts the header lines too, so the smallest page is the header and the opening and
  // closing markup with no filler between them.
  const std::size_t minimum = kPageHeader.size() + kOpen.size() + kClose.size();
  std::size_t size = 0;
  // A negative or partly numeric text such as "100000x" fails here, and so does a size outside
  // minimum to kMaxPageSize.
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
  // fill is the number of filler bytes between <pre> and </pre>.
  const std::size_t fill = size - minimum;
  char line[72];
  // Each line is 66 bytes: ten or more digits of n, a blank, 26 letters, a blank, 26 letters, "0"
  // and a line feed. The last line is cut to the room left, so with a fill of 100 one full line
  // and 34 bytes of the next are written and the page ends at exactly `size` bytes.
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

}  // namespace

bool answerTestPage(const Route& route, CommandReply* reply) {
  const std::vector<std::string>& s = route.segments;
  // Both an empty segment list and a single empty segment count as the root.
  if (s.empty() || (s.size() == 1 && s[0].empty())) {
    reply->page = rootPage(route);
    return true;
  }
  if (s.size() == 2 && s[0] == "forms" && s[1] == "sample") {
    reply->page = formPage(route);
    return true;
  }
  if (s.size() == 2 && s[0] == "forms" && s[1] == "result") {
    reply->page = resultPage(route);
    return true;
  }
  // s is not empty past the root test, so s[0] can be read. "/big/N" takes N from the second
  // segment, and "/big?size=N" takes it from the query the router split off. "/big/" or "/big"
  // with no size is not answered here.
  if (s[0] == "big" && (s.size() == 1 || s.size() == 2)) {
    std::string_view size = s.size() == 2 ? std::string_view(s[1]) : std::string_view();
    if (s.size() == 1 && route.query.starts_with("size=")) {
      size = std::string_view(route.query).substr(5);
    }
    if (!size.empty()) {
      reply->page = bigPage(route, size);
      return true;
    }
  }
  // The first "object" segment with a non-empty segment after it wins, wherever it stands; the
  // bound i + 1 < s.size() keeps that next segment in range.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == "object" && !s[i + 1].empty()) {
      reply->page = objectPage(route, i);
      return true;
    }
  }
  return false;
}
