/*
 * Escapes and decodes text for the site's pages. urlArg percent-escapes a query value, and
 * proxyHref joins the proxy URL, server name and path into a link, then HTML-escapes the whole of
 * it. escapeHtml turns markup characters into entities and control bytes into visible \xNN, and
 * percentDecode undoes %XX escapes.
 */
#include "devserver/site/html.h"

#include <cstdio>

namespace {

// Value of one hex digit of either case, -1 for any other character; percentDecode uses it to
// reject a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string urlArg(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':';
    // "a b&c" becomes "a%20b%26c"; "/" and ":" stay, so paths keep their slashes.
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
  // The whole URL is escaped once at the end, which turns the "&" between the arguments into
  // "&amp;" inside the href.
  return escapeHtml(url);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Tab, newline and carriage return pass; other control bytes and DEL become the four
        // characters \xNN, so byte 1 gives \x01.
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
    // Both following characters must be hex digits; "%4" at the end or "%zz" is copied as it
    // stands.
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
