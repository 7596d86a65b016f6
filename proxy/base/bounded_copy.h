// Bounded copies into the program's fixed text fields, and wiping of secrets.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Result of boundedCopy.
inline constexpr int kCopyWhole = 0;  // the whole source fitted, terminator included
inline constexpr int kCopyCut = 1;    // the source was cut to dst.size() - 1 bytes

// Copies src into dst as a NUL-terminated text, never writing past dst. A source that does not
// fit with its terminator is cut to dst.size() - 1 bytes; the result says which happened.
// An empty dst cannot hold even the terminator: it is left untouched and the result is kCopyCut.
int boundedCopy(std::span<char> dst, std::string_view src);

// The same for a fixed array field, such as the 65-byte settings: boundedCopy(opts.server, v).
template <std::size_t N>
int boundedCopy(char (&dst)[N], std::string_view src) {
  return boundedCopy(std::span<char>(dst, N), src);
}

// True when src fits into a field of N bytes with its terminator.
template <std::size_t N>
constexpr bool fitsField(const char (&)[N], std::string_view src) {
  return src.size() < N;
}

// snprintf into dst with the same contract as boundedCopy: kCopyWhole when the formatted text
// fitted, kCopyCut when it was cut to dst.size() - 1 bytes (or could not be formatted at all, in
// which case dst holds the empty text).
int boundedFormat(std::span<char> dst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Overwrites n bytes at p with zeros in a way the compiler may not drop (passwords, keys).
void secureZero(void* p, std::size_t n);
