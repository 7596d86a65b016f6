// The request text: percent and plus decoding (CleanURL), cutting into pairs (parseQuery) and
// re-encoding a page path for the server (ConvertUrlBack), each compared with a plain model
// written from the rules rather than from the code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "request/query.h"
#include "request/url_rewrite.h"
#include "fuzz_check.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Left to right: "%" and two characters make one byte (non-hex digits count as 0, a zero byte
// ends the text); a "%" with fewer than two characters after it stays; then "+" is a blank.
std::string modelDecode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const char b = static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      if (b == '\0') break;
      out += b;
      i += 3;
    } else if (in[i] == '%') {
      out.append(in, i, std::string::npos);
      break;
    } else {
      out += in[i++];
    }
  }
  for (char& c : out) {
    if (c == '+') c = ' ';
  }
  return out;
}

struct ModelPair {
  std::string name;
  std::optional<std::string> value;
};

std::vector<ModelPair> modelPairs(const std::string& text) {
  std::vector<ModelPair> pairs;
  if (text.empty()) return pairs;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = text.find('&', start);
    const std::string piece = text.substr(start, amp == std::string::npos ? amp : amp - start);
    if (pairs.size() < kMaxQueryPieces) {
      ModelPair p;
      const std::size_t eq = piece.find('=');
      p.name = piece.substr(0, eq);
      for (char& c : p.name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (eq != std::string::npos) p.value = piece.substr(eq + 1);
      pairs.push_back(p);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return pairs;
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The path as the server expects it, or nothing when the value stays as it is.
std::optional<std::string> modelConvert(const std::string& value) {
  if (value.find("object") == std::string::npos) return std::nullopt;
  std::vector<std::string> tokens;
  std::size_t start = 1;  // the first character (normally "/") is dropped
  while (true) {
    const std::size_t slash = value.find('/', start);
    tokens.push_back(value.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (tokens.size() > 256) return std::nullopt;
  std::string out;
  bool inObject = false;
  bool justEntered = false;
  for (const std::string& t : tokens) {
    const bool sectionEnd = startsWith(t, "group") || startsWith(t, "class") ||
                            startsWith(t, "operation") || startsWith(t, "task");
    if (sectionEnd) inObject = false;
    if (!inObject || justEntered) {
      out += '/';
      justEntered = false;
    } else {
      out += "%2F";
    }
    if (startsWith(t, "object")) inObject = justEntered = true;
    for (const char c : t) {
      const auto b = static_cast<unsigned char>(c);
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_') {
        out += c;
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
  }
  return out;
}

char* mallocCopy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Request texts are NUL-terminated: whatever follows a zero byte never reaches the parsers.
  const std::string raw(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  char* text = mallocCopy(raw);
  if (text == nullptr) return 0;
  const std::string decoded = modelDecode(raw);
  FUZZ_CHECK(CleanURL(text) == text, "CleanURL returned another pointer");
  FUZZ_CHECK(decoded == text, "CleanURL gave \"%s\", the model \"%s\"", text, decoded.c_str());

  const std::vector<ModelPair> expected = modelPairs(decoded);
  QueryPair* list = parseQuery(text);  // takes the text unless it is empty
  if (list == nullptr) {
    FUZZ_CHECK(expected.empty(), "no list for a text of %zu pieces", expected.size());
    std::free(text);
  }
  std::size_t i = 0;
  for (const QueryPair* p = list; p != nullptr; p = p->next, ++i) {
    FUZZ_CHECK(i < expected.size(), "more pairs than the %zu pieces", expected.size());
    FUZZ_CHECK(p->valueOwned == 0, "pair %zu owns its value", i);
    FUZZ_CHECK(expected[i].name == p->name, "pair %zu named \"%s\", expected \"%s\"", i, p->name,
               expected[i].name.c_str());
    FUZZ_CHECK(expected[i].value.has_value() == (p->value != nullptr), "pair %zu value presence", i);
    if (p->value != nullptr) {
      FUZZ_CHECK(*expected[i].value == p->value, "pair %zu value \"%s\", expected \"%s\"", i,
                 p->value, expected[i].value->c_str());
    }
  }
  FUZZ_CHECK(i == expected.size(), "%zu pairs for %zu pieces", i, expected.size());
  cleanupList(&list);

  // The undecoded input as a page path: any byte may reach ConvertUrlBack.
  char* value = mallocCopy(raw);
  if (value == nullptr) return 0;
  char name[] = "URL";
  QueryPair pair{name, 0, value, nullptr};
  ConvertUrlBack(&pair);
  const std::optional<std::string> converted = modelConvert(raw);
  if (converted) {
    FUZZ_CHECK(pair.valueOwned == 1 && pair.value != value, "path \"%s\" not converted", value);
    FUZZ_CHECK(*converted == pair.value, "converted to \"%s\", the model \"%s\"", pair.value,
               converted->c_str());
    std::free(pair.value);
  } else {
    FUZZ_CHECK(pair.valueOwned == 0 && pair.value == value && raw == value,
               "path \"%s\" changed", raw.c_str());
  }
  std::free(value);
  return 0;
}
