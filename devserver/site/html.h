// Building blocks of the site's pages: the header lines every page starts with, a builder that
// keeps markup and escaped text apart, the escapers and decoders, and links that lead back
// through the proxy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// Largest page the site builds or reads from a file.
inline constexpr std::size_t kMaxPageSize = 64u * 1024u * 1024u;

// The header lines every page of an administration server starts with; the proxy blanks them.
inline constexpr std::string_view kPageHeader =
    "HTTP/1.0 200 OK\n"
    "Server: QARN_HTTP\n"
    "Content-type: text/html\n"
    "\n";

inline constexpr std::string_view kHtmlHead =
    "<html><head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n";

// Text for HTML element content and attribute values: & < > " ' as entities, control bytes as
// visible \xNN. Bytes from 0x80 on pass (pages declare ISO-8859-1).
std::string escapeHtml(std::string_view text);

// Percent escapes %XX decoded; a "%" without two hex digits stays. With `plusIsSpace`, "+" is a
// blank as in form data.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// Builds pages from escaped pieces only: raw() for the page's own markup, text() for anything
// that came from the request or from the site's stored objects.
class Html {
 public:
  Html() { out_.append(kPageHeader).append(kHtmlHead); }
  Html& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Html& text(std::string_view s) {
    out_.append(escapeHtml(s));
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A value for one query argument of a link: letters, digits, "-_.~/:" as they are, every other
// byte as %XX. The proxy decodes the whole query before it splits it at "&" and "=", so an
// escaped "&" cannot be carried at all: object names never hold one.
std::string urlArg(std::string_view text);

// The href, HTML-escaped, of a link through the proxy (proxyUrl) to `path` on the server that
// links name as `publicName`: proxyUrl?SERVER=publicName&URL=path.
std::string proxyHref(std::string_view proxyUrl, std::string_view publicName,
                      std::string_view path);
