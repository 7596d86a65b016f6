/*
 * Tests conversion between web ASCII and EBCDIC. The ASCII-to-EBCDIC call translates a caller's
 * buffer in place over a given length. The EBCDIC-to-ASCII call returns a new malloc'd,
 * NUL-terminated text and its length: it expands 0x15 to CR LF, drops 0x18 and 0x19, and stops at
 * the first NUL. The last test checks the two 256-entry tables against each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cipher/ebcdic.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The converter's result is released with free, so unique_ptr needs this deleter instead of
// delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Copies exactly n bytes, embedded NULs included, so comparisons see raw bytes rather than C
// strings.
Bytes bytesOf(const char* p, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return Bytes(b, b + n);
}

TEST(AsciiToEbcdic, TranslatesInPlaceAndPassesControlBytes) {
  // In this direction 0x18 and 0x19 pass through unchanged; the reverse conversion drops them.
  Bytes text = {0x41, 0x42, 0x0A, 0x63, 0x18, 0x19, 0x5B, 0x5D, 0x5E, 0x77};
  // The last byte lies beyond the length and must stay.
  convertWebAsciitoEbcdic(reinterpret_cast<char*>(text.data()), 9);
  EXPECT_EQ(text, (Bytes{0xC1, 0xC2, 0x15, 0x83, 0x18, 0x19, 0xAD, 0xBD, 0x5F, 0x77}));

  // A length of zero or below translates nothing.
  for (int length : {0, -1}) {
    SCOPED_TRACE(length);
    Bytes same = {0x41, 0x42};
    convertWebAsciitoEbcdic(reinterpret_cast<char*>(same.data()), length);
    EXPECT_EQ(same, (Bytes{0x41, 0x42}));
  }
}

TEST(EbcdicToAscii, NewLinesControlBytesAndEmbeddedNul) {
  struct Row {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Row rows[] = {
      {"new line", {0xC1, 0xC2, 0x15, 0xC3, 0xC4}, {0x41, 0x42, 0x0D, 0x0A, 0x43, 0x44}},
      {"0x18/0x19 dropped", {0xC1, 0x18, 0xC2, 0x19, 0xC3}, {0x41, 0x42, 0x43}},
      {"NUL ends the text", {0xC1, 0x00, 0xC2}, {0x41}},
      {"only new lines", {0x15, 0x15, 0x15}, {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}},
      {"brackets", {0xAD, 0xBA, 0xBB, 0xBD, 0x25}, {0x5B, 0x5B, 0x5D, 0x5D, 0x0A}},
      {"empty", {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // An exactly sized input, so that a read past its length is caught under the sanitizer.
    std::unique_ptr<char, FreeDeleter> in(static_cast<char*>(std::malloc(r.in.size() + 1)));
    std::copy(r.in.begin(), r.in.end(), in.get());
    const Bytes before = bytesOf(in.get(), r.in.size());
    // Starts at a value no row expects, so the check below only passes if the converter wrote the
    // length.
    int newLength = -7;
    std::unique_ptr<char, FreeDeleter> out(
        convertEbcdictoWebAscii(in.get(), static_cast<int>(r.in.size()), &newLength));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(newLength, static_cast<int>(r.out.size()));
    // Reads one byte past the expected text so the terminating NUL is checked too.
    EXPECT_EQ(bytesOf(out.get(), r.out.size() + 1), [&] {
      Bytes b = r.out;
      b.push_back(0);
      return b;
    }());
    EXPECT_EQ(bytesOf(in.get(), r.in.size()), before);  // the input is not changed
  }
}

TEST(EbcdicToAscii, NegativeLengthGivesEmptyText) {
  const char in[] = "\xC1";
  // Starts nonzero so the check below proves the converter reset it to 0.
  int newLength = 99;
  std::unique_ptr<char, FreeDeleter> out(convertEbcdictoWebAscii(in, -5, &newLength));
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out.get(), "");
  EXPECT_EQ(newLength, 0);
}

TEST(CharTables, RoundTripHoldsForAllButFourBytes) {
  const std::vector<int> exceptions = {0x0A, 0x8D, 0xB4, 0xD9};
  std::vector<int> broken;
  for (int b = 0; b < 256; ++b) {
    const unsigned char e = WebAsciiToEbcdic[b];
    // No byte may map to 0x25, which the "brackets" row shows converts back to a line feed.
    EXPECT_NE(e, 0x25) << "EBCDIC line feed produced for " << b;
    if (WebEbcdicToAscii[e] != b) broken.push_back(b);
  }
  EXPECT_EQ(broken, exceptions);
}

}  // namespace
