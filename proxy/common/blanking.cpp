// Removal of the server's own header lines from a relayed page.
//
// The rule being implemented: repeatedly search the page from its start for the first
// "Content-type"; when there is none left, for the first "HTTP/1.0 200"; then for the first
// "Server: QARN_HTTP"; blank from the match up to the line feed, and trace the tag found.
// Blanking writes only spaces and runs to the line feed, so it never completes a new tag; it can
// only destroy tags later on the same line. That makes each line independent, and the rule's
// outcome for a line follows from the first occurrence of each tag in it:
//   - the first "Content-type" at c, if any, is blanked;
//   - the first "HTTP/1.0 200" at h is blanked when it ends at or before c;
//   - the first "Server: QARN_HTTP" at s is blanked when it ends at or before c and before a
//     blanked h (the two can overlap: "Server: QARN_HTTP/1.0 200");
//   - the line is blank from the leftmost blanked tag to its line feed.
// The trace lines come out grouped by tag, all "Content-type" ones first, so counting them and
// writing them at the end gives the same trace. One pass over the page does it all; the pass
// skips ahead to bytes that can start a tag, sixteen at a time where the processor allows.
#include "common/blanking.h"

#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/trace.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr std::string_view kContentType = "Content-type";
constexpr std::string_view kHttpOk = "HTTP/1.0 200";
constexpr std::string_view kQarnServer = "Server: QARN_HTTP";
constexpr std::size_t kNone = std::string_view::npos;

// Position of the first byte at or after `from` that can start a tag ('C', 'H' or 'S'), or the
// length when there is none.
std::size_t nextCandidate(const char* page, std::size_t from, std::size_t length) {
#if defined(__SSE2__)
  const __m128i c = _mm_set1_epi8('C');
  const __m128i h = _mm_set1_epi8('H');
  const __m128i s = _mm_set1_epi8('S');
  while (length - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(page + from));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, h)), _mm_cmpeq_epi8(v, s));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    from += 16;
  }
#endif
  for (; from < length; ++from) {
    const char b = page[from];
    if (b == 'C' || b == 'H' || b == 'S') return from;
  }
  return length;
}

// Overwrites [from, line feed) with spaces and returns the line feed's position, or the length
// when no line feed follows.
std::size_t blankToLineEnd(char* page, std::size_t from, std::size_t length) {
#if defined(__SSE2__)
  // keep[16 - k .. 32 - k) selects the first k bytes of a chunk.
  alignas(16) static constexpr unsigned char keep[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i spaces = _mm_set1_epi8(' ');
  while (length - from >= 16) {
    __m128i* chunk = reinterpret_cast<__m128i*>(page + from);
    const __m128i v = _mm_loadu_si128(chunk);
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
    if (mask == 0) {
      _mm_storeu_si128(chunk, spaces);
      from += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 - k));
    _mm_storeu_si128(chunk, _mm_or_si128(_mm_and_si128(before, spaces), _mm_andnot_si128(before, v)));
    return from + k;
  }
#endif
  for (; from < length && page[from] != '\n'; ++from) page[from] = ' ';
  return from;
}

bool tagAt(std::string_view text, std::size_t pos, std::string_view tag) {
  return text.size() - pos >= tag.size() && std::memcmp(text.data() + pos, tag.data(), tag.size()) == 0;
}

struct TagCounts {
  std::size_t contentType = 0;
  std::size_t httpOk = 0;
  std::size_t qarnServer = 0;
};

// The rest of a line from its first tag at `first` (nothing before it on the line is a tag) up
// to `end`: counts the tags the rule blanks and returns where blanking starts.
std::size_t resolveLine(std::string_view text, std::size_t first, std::size_t end,
                        TagCounts* counts) {
  const std::string_view line = text.substr(0, end);
  const std::size_t c = line.find(kContentType, first);
  const std::size_t h = line.find(kHttpOk, first);
  const std::size_t s = line.find(kQarnServer, first);
  std::size_t start = kNone;
  if (c != kNone) {
    ++counts->contentType;
    start = c;
  }
  const bool httpBlanked = h != kNone && (c == kNone || h + kHttpOk.size() <= c);
  if (httpBlanked) {
    ++counts->httpOk;
    if (h < start) start = h;
  }
  const bool serverBlanked = s != kNone && (c == kNone || s + kQarnServer.size() <= c) &&
                             (!httpBlanked || s + kQarnServer.size() <= h);
  if (serverBlanked) {
    ++counts->qarnServer;
    if (s < start) start = s;
  }
  return start;
}

}  // namespace

void blankServerHeaders(char* page, std::size_t size) {
  const std::size_t length = strnlen(page, size);
  const std::string_view text(page, length);
  TagCounts counts;
  std::size_t pos = 0;
  while ((pos = nextCandidate(page, pos, length)) < length) {
    if (tagAt(text, pos, kContentType)) {
      // Nothing before it on the line is a tag, and every tag after it is blanked away.
      ++counts.contentType;
      pos = blankToLineEnd(page, pos, length);
    } else if (tagAt(text, pos, kHttpOk) || tagAt(text, pos, kQarnServer)) {
      const void* lf = std::memchr(page + pos, '\n', length - pos);
      const std::size_t end = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - page) : length;
      const std::size_t start = resolveLine(text, pos, end, &counts);
      pos = start != kNone ? blankToLineEnd(page, start, length) : pos + 1;
    } else {
      ++pos;
    }
  }
  for (std::size_t i = 0; i < counts.contentType; ++i) {
    VZ_TRACE("Found content-type tag, removing.\n");
  }
  for (std::size_t i = 0; i < counts.httpOk; ++i) VZ_TRACE("Found HTTP tag, removing.\n");
  for (std::size_t i = 0; i < counts.qarnServer; ++i) {
    VZ_TRACE("Found server qarn_http tag, removing.\n");
  }
}
