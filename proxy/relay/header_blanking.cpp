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
#include "relay/header_blanking.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/trace.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr std::string_view kContentType = "Content-type";
constexpr std::string_view kHttpOk = "HTTP/1.0 200";
constexpr std::string_view kQarnServer = "Server: QARN_HTTP";
constexpr std::size_t kNone = std::string_view::npos;

inline __attribute__((always_inline)) bool tagAt(std::string_view text, std::size_t pos, std::string_view tag) {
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

enum class Hit { kNoTag, kContentTypeTag, kOtherTag };

// Which tag starts at `pos`, judged by its first byte.
inline __attribute__((always_inline)) Hit tagStart(std::string_view text, std::size_t pos) {
  switch (text[pos]) {
    case 'C':
      return tagAt(text, pos, kContentType) ? Hit::kContentTypeTag : Hit::kNoTag;
    case 'H':
      return tagAt(text, pos, kHttpOk) ? Hit::kOtherTag : Hit::kNoTag;
    case 'S':
      return tagAt(text, pos, kQarnServer) ? Hit::kOtherTag : Hit::kNoTag;
    default:
      return Hit::kNoTag;
  }
}

// A line whose first tag, at `pos`, is not "Content-type" (rare): decides and blanks the rest of
// the line and returns where the scan goes on.
std::size_t finishLine(char* page, std::string_view text, std::size_t pos, TagCounts* counts) {
  const void* lf = std::memchr(page + pos, '\n', text.size() - pos);
  const std::size_t end =
      lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - page) : text.size();
  const std::size_t start = resolveLine(text, pos, end, counts);
  if (start == kNone) return pos + 1;
  std::memset(page + start, ' ', end - start);
  return end;
}

// The scan's state between the bytes it looks at.
struct Scan {
  char* page;
  std::string_view text;
  TagCounts counts;
  bool blanking = false;  // inside a "Content-type" line: blank up to the line feed
};

// Byte by byte from `pos` to the end of the text.
void scanBytes(Scan* scan, std::size_t pos) {
  char* page = scan->page;
  const std::size_t length = scan->text.size();
  while (pos < length) {
    const char b = page[pos];
    if (scan->blanking) {
      if (b == '\n') {
        scan->blanking = false;
      } else {
        page[pos] = ' ';
      }
      ++pos;
      continue;
    }
    if (b == 'C' || b == 'H' || b == 'S') {
      const Hit hit = tagStart(scan->text, pos);
      if (hit == Hit::kContentTypeTag) {
        ++scan->counts.contentType;
        scan->blanking = true;
        continue;
      }
      if (hit == Hit::kOtherTag) {
        pos = finishLine(page, scan->text, pos, &scan->counts);
        continue;
      }
    }
    ++pos;
  }
}

#if defined(__SSE2__)
// The byte mask of a 16-bit mask: byte i is 0xFF when bit i is set.
__m128i expandBits(unsigned bits) {
  const __m128i select = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i spread = _mm_set_epi64x(static_cast<long long>((bits >> 8) * 0x0101010101010101ULL),
                                        static_cast<long long>((bits & 0xFF) * 0x0101010101010101ULL));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
}

// Sixteen bytes at a time while that many are left; returns where the bytes that are left
// begin. Each chunk is loaded once and stored at most once, after every tag starting in it has
// been checked against the bytes as they arrived.
std::size_t scanChunks(Scan* scan) {
  // firstBytes(k): the first k bytes of a chunk selected.
  alignas(16) static constexpr unsigned char kFirst[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto firstBytes = [](unsigned k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirst + 16 - k));
  };
  const __m128i lineFeeds = _mm_set1_epi8('\n');
  const __m128i spaces = _mm_set1_epi8(' ');
  const __m128i c = _mm_set1_epi8('C');
  const __m128i h = _mm_set1_epi8('H');
  const __m128i s = _mm_set1_epi8('S');

  // Kept in locals: the stores into the page could otherwise alias them.
  char* const page = scan->page;
  const std::string_view text = scan->text;
  const std::size_t length = text.size();
  bool blanking = scan->blanking;
  std::size_t contentTypes = 0;
  std::size_t pos = 0;
  while (length - pos >= 16) {
    __m128i* chunk = reinterpret_cast<__m128i*>(page + pos);
    const __m128i v = _mm_loadu_si128(chunk);
    const unsigned candidates = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, h)), _mm_cmpeq_epi8(v, s))));
    if (candidates == 0 && !blanking) {
      pos += 16;
      continue;
    }
    const __m128i lfBytes = _mm_cmpeq_epi8(v, lineFeeds);
    const unsigned lf = static_cast<unsigned>(_mm_movemask_epi8(lfBytes));
    unsigned blank = 0;  // bits of the bytes to overwrite with spaces
    bool jumped = false;
    unsigned off = 0;  // the first byte not yet looked at (16: none left)
    // Blanks from `from` up to the next line feed in the chunk, or to its end; returns false
    // when the line goes on in the next chunk.
    const auto blankFrom = [&](unsigned from) {
      const unsigned rest = lf & (~0u << from);
      const unsigned stop = rest != 0 ? static_cast<unsigned>(__builtin_ctz(rest)) : 16;
      blank |= (~0u << from) & ((1u << stop) - 1);
      off = stop + 1;
      return rest != 0;
    };
    if (blanking) blanking = !blankFrom(0);
    while (!blanking) {
      const unsigned rest = candidates & (~0u << off);
      if (rest == 0) break;
      const unsigned j = static_cast<unsigned>(__builtin_ctz(rest));
      const Hit hit = tagStart(text, pos + j);
      if (hit == Hit::kContentTypeTag) {
        ++contentTypes;
        blanking = !blankFrom(j);
      } else if (hit == Hit::kOtherTag) {
        jumped = true;
        off = j;
        break;
      } else {
        off = j + 1;
      }
    }
    if (blank != 0) {
      // Usually one run of bytes whose only gaps are line feeds (header lines one after
      // another): its byte mask comes from the run's ends and the line feeds.
      const unsigned lo = static_cast<unsigned>(__builtin_ctz(blank));
      const unsigned hi = 32 - static_cast<unsigned>(__builtin_clz(blank));
      __m128i mask;
      if ((((1u << hi) - (1u << lo)) & ~lf) == blank) {
        mask = _mm_andnot_si128(lfBytes, _mm_andnot_si128(firstBytes(lo), firstBytes(hi)));
      } else {
        mask = expandBits(blank);
      }
      _mm_storeu_si128(chunk, _mm_or_si128(_mm_and_si128(mask, spaces), _mm_andnot_si128(mask, v)));
    }
    if (jumped) {
      pos = finishLine(page, text, pos + off, &scan->counts);
    } else {
      pos += 16;
    }
  }
  scan->blanking = blanking;
  scan->counts.contentType += contentTypes;
  return pos;
}
#endif

}  // namespace

void blankServerHeaders(char* page, std::size_t size) {
  Scan scan{page, std::string_view(page, strnlen(page, size)), {}, false};
#if defined(__SSE2__)
  scanBytes(&scan, scanChunks(&scan));
#else
  scanBytes(&scan, 0);
#endif
  for (std::size_t i = 0; i < scan.counts.contentType; ++i) {
    VZ_TRACE("Found content-type tag, removing.\n");
  }
  for (std::size_t i = 0; i < scan.counts.httpOk; ++i) VZ_TRACE("Found HTTP tag, removing.\n");
  for (std::size_t i = 0; i < scan.counts.qarnServer; ++i) {
    VZ_TRACE("Found server qarn_http tag, removing.\n");
  }
}
