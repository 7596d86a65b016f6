/*
 * Checks that boundedCopy and boundedFormat fill a fixed-size character field, always leave room
 * for the terminator, and return kCopyCut rather than kCopyWhole when the text had to be
 * shortened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/bounded_copy.h"

namespace {

TEST(BoundedCopy, CutsAtCapacityAndSaysSo) {
  struct Row {
    std::string src;
    int expected;
    std::string stored;
  };
  // A 6-byte field holds five characters and the terminator.
  const Row rows[] = {
      {"", kCopyWhole, ""},
      {"abcde", kCopyWhole, "abcde"},  // exact capacity
      {"abcdef", kCopyCut, "abcde"},
      {"abcdefghijkl", kCopyCut, "abcde"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.src);
    // The buffer has 8 bytes filled with 'X', but only 6 are handed over, so the last two show any
    // write past the span.
    char field[8];
    std::memset(field, 'X', sizeof field);
    EXPECT_EQ(boundedCopy(std::span<char>(field, 6), r.src), r.expected);
    EXPECT_STREQ(field, r.stored.c_str());
    EXPECT_EQ(field[6], 'X');  // nothing written past the field
    EXPECT_EQ(field[7], 'X');
  }
}

TEST(BoundedCopy, FixedFieldOverloadAndEmptyDestination) {
  char field[65];
  EXPECT_EQ(boundedCopy(field, std::string(64, 'a')), kCopyWhole);
  EXPECT_EQ(std::strlen(field), 64u);
  EXPECT_EQ(boundedCopy(field, std::string(65, 'b')), kCopyCut);
  EXPECT_EQ(std::string(field), std::string(64, 'b'));

  char untouched = 'Z';
  // A zero-length span cannot hold even the terminator, so any text counts as cut and nothing is
  // written.
  EXPECT_EQ(boundedCopy(std::span<char>(&untouched, 0), "x"), kCopyCut);
  EXPECT_EQ(untouched, 'Z');
}

TEST(BoundedFormat, ReportsCut) {
  char buf[10];
  EXPECT_EQ(boundedFormat(buf, "%s=%d", "ab", 12), kCopyWhole);
  EXPECT_STREQ(buf, "ab=12");
  EXPECT_EQ(boundedFormat(buf, "Unsupported %s", "method"), kCopyCut);
  EXPECT_STREQ(buf, "Unsupport");
}

}  // namespace
