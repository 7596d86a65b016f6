// Header blanking against the rule it implements, done the slow way: search the page from its
// start again after every blanked line, "Content-type" first, then "HTTP/1.0 200", then
// "Server: QARN_HTTP", and blank from the match to the line feed. Bytes and trace lines must be
// identical.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace.h"
#include "relay/header_blanking.h"
#include "fuzz_check.h"

namespace {

struct Tag {
  std::string_view text;
  const char* trace;
};
constexpr Tag kTags[] = {
    {"Content-type", "Found content-type tag, removing.\n"},
    {"HTTP/1.0 200", "Found HTTP tag, removing.\n"},
    {"Server: QARN_HTTP", "Found server qarn_http tag, removing.\n"},
};

// Returns the trace lines, without their prefixes, in the order they are written.
std::string rescanBlank(std::vector<char>* page) {
  std::string traced;
  const std::size_t length = page->empty() ? 0 : strnlen(page->data(), page->size());
  for (bool found = true; found;) {
    found = false;
    const std::string_view text(page->data(), length);
    for (const Tag& tag : kTags) {
      const std::size_t at = text.find(tag.text);
      if (at == std::string_view::npos) continue;
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = length;
      std::memset(page->data() + at, ' ', end - at);
      traced += tag.trace;
      found = true;
      break;
    }
  }
  return traced;
}

// Trace text with every "(module, line) " prefix removed.
std::string withoutPrefixes(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    eol = eol == std::string::npos ? text.size() : eol + 1;
    std::string line = text.substr(pos, eol - pos);
    if (line.rfind("(vozarudu, ", 0) == 0) {
      const std::size_t close = line.find(") ");
      if (close != std::string::npos) line.erase(0, close + 2);
    }
    out += line;
    pos = eol;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The page exactly as large as the input, so that a read past its end is caught (and a real
  // pointer even for an empty page).
  std::unique_ptr<char[]> page(new char[size]);
  if (size != 0) std::memcpy(page.get(), data, size);
  std::vector<char> expected(data, data + size);
  const std::string expectedTrace = rescanBlank(&expected);

  char* traceText = nullptr;
  std::size_t traceSize = 0;
  FILE* trace = open_memstream(&traceText, &traceSize);
  if (trace == nullptr) return 0;
  traceToStream(trace);
  blankServerHeaders(page.get(), size);
  stopTracing();
  std::fclose(trace);
  const std::string traced = withoutPrefixes(std::string(traceText, traceSize));
  std::free(traceText);

  FUZZ_CHECK(std::equal(expected.begin(), expected.end(), page.get()), "blanked bytes differ from the rescanning blanker");
  FUZZ_CHECK(traced == expectedTrace, "trace\n%s\nexpected\n%s", traced.c_str(),
             expectedTrace.c_str());
  return 0;
}
