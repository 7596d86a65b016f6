// HTML escaping for the proxy's own pages (module vozarudu).
#include "page/html_escape.h"

#include <cstring>

#include "base/bounded_copy.h"

namespace {

// The contexts nest: quoted attributes escape everything text does plus the two quotes, and
// unquoted attributes everything quoted ones do plus separators. entityFor checks them in that
// order and stops at the context's level.
enum class Context { kText, kQuotedAttr, kUnquotedAttr };

// The replacement for c in the given context, or an empty view when c is written as it is.
std::string_view entityFor(char c, Context ctx) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: break;
  }
  if (ctx == Context::kText) return {};
  switch (c) {
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: break;
  }
  if (ctx == Context::kQuotedAttr) return {};
  switch (c) {
    case ' ': return "&#32;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\f': return "&#12;";
    case '\r': return "&#13;";
    case '=': return "&#61;";
    case '`': return "&#96;";
    default: return {};
  }
}

// Writes value with every character that needs it replaced; plain runs go out in one piece.
void writeEscaped(FILE* out, std::string_view value, Context ctx) {
  // runStart is the first byte not yet written. For "a<b" the loop writes "a", then "&lt;", and
  // sets runStart to 2. The tail after the loop then writes "b".
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view entity = entityFor(value[i], ctx);
    if (entity.empty()) continue;
    if (i > runStart) std::fwrite(value.data() + runStart, 1, i - runStart, out);
    std::fwrite(entity.data(), 1, entity.size(), out);
    runStart = i + 1;
  }
  if (value.size() > runStart) {
    std::fwrite(value.data() + runStart, 1, value.size() - runStart, out);
  }
}

}  // namespace

void html(FILE* out, std::string_view markup) {
  std::fwrite(markup.data(), 1, markup.size(), out);
}

void htmlText(FILE* out, std::string_view text) { writeEscaped(out, text, Context::kText); }

void htmlAttr(FILE* out, std::string_view value) {
  writeEscaped(out, value, Context::kQuotedAttr);
}

void htmlUnquotedAttr(FILE* out, std::string_view value) {
  writeEscaped(out, value, Context::kUnquotedAttr);
}

// Has no bound: the string grows by the entity or by the character itself for each input byte.
void appendHtmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
    const std::string_view entity = entityFor(c, Context::kText);
    if (entity.empty()) {
      out += c;
    } else {
      out += entity;
    }
  }
}

// Each character goes in whole, as its entity or as itself, or not at all. With a 5-byte dst (room
// 4) and text "a&b", "a" fits, but "&amp;" needs 5 with 3 left. So dst ends as "a" and the result
// is kCopyCut.
int htmlTextInto(std::span<char> dst, std::string_view text) {
  if (dst.empty()) return kCopyCut;
  const std::size_t room = dst.size() - 1;  // the terminator always fits
  std::size_t used = 0;
  for (const char c : text) {
    std::string_view piece = entityFor(c, Context::kText);
    if (piece.empty()) piece = std::string_view(&c, 1);
    // Written as room - used because used never exceeds room, so the subtraction cannot wrap.
    if (piece.size() > room - used) {
      dst[used] = '\0';
      return kCopyCut;
    }
    std::memcpy(dst.data() + used, piece.data(), piece.size());
    used += piece.size();
  }
  dst[used] = '\0';
  return kCopyWhole;
}
