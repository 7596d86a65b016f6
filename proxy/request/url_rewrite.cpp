// Re-encoding of the page path that the browser asked for into the form the server expects
// (module vozarudu).
//
// The server reads an object name as one path segment, but object names may themselves hold
// slashes. So inside an object section (from an "object..." segment up to the next "group...",
// "class...", "operation..." or "task..." segment) the first segment is joined with "/" and every
// later one with "%2F"; everything but ASCII letters, digits and "_" is percent-escaped.
#include "request/url_rewrite.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// The most segments a path may have; a longer path is sent unconverted.
constexpr std::size_t kMaxTokens = 256;

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool endsObjectSection(const char* token) {
  return startsWith(token, "group") || startsWith(token, "class") ||
         startsWith(token, "operation") || startsWith(token, "task");
}

bool keptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends to a zero-filled buffer, never past its last byte, which stays the terminator.
class Output {
 public:
  explicit Output(std::span<char> buf) : buf_(buf) {}
  void put(char c) {
    if (len_ + 1 < buf_.size()) buf_[len_++] = c;
  }
  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
  // "%" and two upper-case hexadecimal digits, also for bytes below 0x10.
  void escape(unsigned char c) {
    std::string escaped;
    appendPercentEncoded(escaped, c);
    put(escaped.c_str());
  }
  const char* text() const { return buf_.data(); }

 private:
  std::span<char> buf_;
  std::size_t len_ = 0;
};

}  // namespace

void ConvertUrlBack(QueryPair* pair) {
  if (pair == nullptr || pair->value == nullptr) return;
  const char* value = pair->value;
  if (std::strstr(value, "object") == nullptr) {
    VZ_TRACE("ConvertUrlBack: No Objects in URL %s.\n", traceSafe(value).c_str());
    return;
  }

  // Each input byte yields at most three output bytes: the skipped first character and every
  // "/" become one separator of at most three bytes.
  const std::size_t len = std::strlen(value);
  const std::size_t outSize = 3 * len + 1;
  char* out = static_cast<char*>(std::calloc(outSize, 1));
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr || copy == nullptr) {
    VZ_TRACE("ConvertUrlBack: Memory Allocation Failed.\n");
    std::free(out);
    std::free(copy);
    return;
  }
  std::memcpy(copy, value, len + 1);
  VZ_TRACE("ConvertUrlBack: Starting conversion with (%s)\n", traceSafe(copy).c_str());

  // The first character (normally the leading "/") is dropped; every further "/" ends a token.
  std::array<char*, kMaxTokens> tokens{};
  std::size_t count = 0;
  char* start = len > 0 ? copy + 1 : copy;
  tokens[count++] = start;
  for (char* p = start; *p != '\0'; ++p) {
    if (*p != '/') continue;
    if (count == kMaxTokens) {
      VZ_TRACE(") ConvertUrlBack: Reached maximum number of tokens. \n");
      std::free(out);
      std::free(copy);
      return;
    }
    *p = '\0';
    tokens[count++] = p + 1;
  }

  Output o(std::span<char>(out, outSize));
  bool inObject = false;
  bool justEntered = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* token = tokens[i];
    if (endsObjectSection(token)) inObject = false;
    if (inObject && !justEntered) {
      o.put("%2F");
    } else {
      o.put('/');
      justEntered = false;
    }
    if (startsWith(token, "object")) {
      inObject = true;
      justEntered = true;
    }
    for (const char* t = token; *t != '\0'; ++t) {
      const auto c = static_cast<unsigned char>(*t);
      if (keptAsIs(c)) {
        o.put(*t);
      } else {
        o.escape(c);
      }
    }
    VZ_TRACE(") ConvertUrlBack: Output string (%s), adding token (%s) and inObject is %s.\n",
             o.text(), traceSafe(token).c_str(), inObject ? "True" : "False");
  }
  VZ_TRACE(") ConvertUrlBack: Output string (%s)\n", o.text());

  // The old value belongs to the query text and is released with it.
  pair->value = out;
  pair->valueOwned = 1;
  std::free(copy);
}

std::string encodeRequestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '"') {
      appendPercentEncoded(out, b);
    } else {
      out += c;
    }
  }
  return out;
}
