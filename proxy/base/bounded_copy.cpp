/*
 * Copies and formats text into fixed buffers so that they always end with a NUL and the caller
 * learns whether the text was cut, and wipes memory through explicit_bzero.
 */
#include "base/bounded_copy.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string.h>

int boundedCopy(std::span<char> dst, std::string_view src) {
  if (dst.empty()) return kCopyCut;
  // For an 8-byte dst and a 10-byte src, n is 7: seven bytes are copied, dst[7] becomes NUL and
  // the result is kCopyCut. memmove allows src and dst to overlap.
  const std::size_t n = src.size() < dst.size() ? src.size() : dst.size() - 1;
  if (n > 0) std::memmove(dst.data(), src.data(), n);
  dst[n] = '\0';
  return n == src.size() ? kCopyWhole : kCopyCut;
}

void secureZero(void* p, std::size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

int boundedFormat(std::span<char> dst, const char* fmt, ...) {
  if (dst.empty()) return kCopyCut;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(dst.data(), dst.size(), fmt, ap);
  va_end(ap);
  if (n < 0) {
    dst[0] = '\0';
    return kCopyCut;
  }
  // vsnprintf returns the length the whole text needed, so n of 8 or more for an 8-byte dst means
  // the text was cut.
  return static_cast<std::size_t>(n) < dst.size() ? kCopyWhole : kCopyCut;
}
