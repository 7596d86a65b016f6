// Text helpers: case folding, hexadecimal digits, URL decoding and port numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"

namespace {

// An exactly sized std::malloc copy, so that a read or write past the text is caught under the
// sanitizer.
char* mallocText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

TEST(CaseFolding, AsciiLettersOnly) {
  struct Row {
    std::string in, upper, lower;
  };
  // Bytes from 0x80 on and the punctuation around the letter ranges ('@', '[', '`', '{') stay as
  // they are, so only ASCII letters change case.
  const Row rows[] = {
      {"abc-Z9", "ABC-Z9", "abc-z9"},
      {"", "", ""},
      {"x\xE9\xC9\xFFy@[`{", "X\xE9\xC9\xFFY@[`{", "x\xE9\xC9\xFFy@[`{"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::string up = r.in, low = r.in;
    StrUpper(up.data());
    StrLower(low.data());
    EXPECT_EQ(up, r.upper);
    EXPECT_EQ(low, r.lower);
  }
  // Null pointers are accepted; the test passes simply by not crashing.
  StrUpper(nullptr);
  StrLower(nullptr);
}

TEST(Htoi, HexDigitsAndEverythingElse) {
  // Any character that is not a hexadecimal digit gives 0, the same as '0'.
  const std::pair<char, int> rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                       {'F', 15}, {'g', 0}, {'G', 0}, {'%', 0}, {'\xE9', 0}};
  for (const auto& [c, v] : rows) {
    SCOPED_TRACE(c);
    EXPECT_EQ(htoi(c), v);
  }
}

TEST(CleanUrl, DecodesEscapesThenPlusSigns) {
  // Decoding happens in place. Escapes are handled before plus signs, so "a%2Bb" first becomes
  // "a+b" and then "a b".
  const std::pair<std::string, std::string> rows[] = {
      {"a%2Fb+c", "a/b c"},
      {"a%2Bb", "a b"},  // an escaped plus also becomes a blank
      {"%41%42", "AB"},
      {"100%25", "100%"},
      {"%2541", "%41"},  // a decoded "%" is not decoded again
      {"%e9x", "\xE9x"},
      {"a%00b", "a"},  // a zero byte ends the text
      {"a%zzb", "a"},  // non-hexadecimal digits count as 0
      {"a%4g", "a@"},
      // A "%" without two characters after it stays as it is.
      {"%", "%"},
      {"ab%", "ab%"},
      {"ab%4", "ab%4"},
      {"%41%", "A%"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    char* text = mallocText(in);
    // The return value is the same pointer, because the shorter text is rewritten into the
    // caller's buffer.
    EXPECT_EQ(CleanURL(text), text);
    EXPECT_STREQ(text, out.c_str());
    std::free(text);
  }
  EXPECT_EQ(CleanURL(nullptr), nullptr);
}

TEST(PortNumber, DecimalDigitsFrom1To65535Only) {
  struct Row {
    const char* text;
    int expected;
  };
  // Only bare decimal digits are accepted, and leading zeros are allowed ("080" gives 80). Signs,
  // blanks, a hex prefix or any value outside 1 to 65535, including the overflowing "99999999999",
  // give 0.
  const Row rows[] = {
      {"1", 1},        {"1580", 1580}, {"65535", 65535}, {"080", 80},   {nullptr, 0},
      {"", 0},         {"0", 0},       {"65536", 0},     {"65616", 0},  {"99999999999", 0},
      {"-1", 0},       {"+80", 0},     {" 80", 0},       {"80 ", 0},    {"80x", 0},
      {"notaport", 0}, {"0x50", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
    EXPECT_EQ(parsePortNumber(r.text), r.expected);
  }
}

TEST(PortNumber, ASettingMayHaveBlanksAroundIt) {
  struct Row {
    const char* text;
    int expected;
  };
  // Blanks and tabs around the number are trimmed first. A blank inside the digits, or text made
  // only of blanks, still gives 0.
  const Row rows[] = {
      {"1580", 1580}, {" 1580", 1580}, {"1580 ", 1580}, {"\t80\t", 80}, {"  ", 0},
      {"15 80", 0},   {"+80", 0},      {"80x ", 0},     {nullptr, 0},   {"123456789", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
    EXPECT_EQ(parsePortSetting(r.text), r.expected);
  }
}

TEST(TextHelpers, CaseAndHexadecimal) {
  EXPECT_TRUE(equalsIgnoreCase("Same-Origin", "same-origin"));
  EXPECT_FALSE(equalsIgnoreCase("same", "same-origin"));
  EXPECT_TRUE(startsWithIgnoreCase("<BODY bgcolor", "<body"));
  EXPECT_FALSE(startsWithIgnoreCase("<bo", "<body"));
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  // Here 0x0A becomes "%0A" with uppercase digits, while appendHexByte with true gives the
  // lowercase "ab" for 0xAB.
  std::string out;
  appendPercentEncoded(out, 0x0A);
  appendHexByte(out, 0xAB, true);
  EXPECT_EQ(out, "%0Aab");
}

}  // namespace
