/*
 * Checks the HTML escapers. Three write to a stream: plain text, a quoted attribute value and an
 * unquoted attribute value. A fourth escapes text into a fixed-size span. The stream escapers are
 * run through an in-memory FILE, so their output can be compared as a string. The span escaper is
 * checked for its whole-or-cut result, the string it stores, and that the byte just past the span
 * stays as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bounded_copy.h"
#include "page/html_escape.h"

namespace {

// What one of the stream escapers writes for `value`.
std::string written(void (*escape)(FILE*, std::string_view), std::string_view value) {
  char* data = nullptr;
  std::size_t size = 0;
  // The memory stream allocates and grows `data` itself, and `size` is valid only once fclose has
  // flushed it, so both are read after the close.
  FILE* f = open_memstream(&data, &size);
  escape(f, value);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

TEST(HtmlEscape, EachContextEscapesWhatEndsIt) {
  struct Row {
    std::string in, text, attr, unquoted;
  };
  const Row rows[] = {
      // Ordinary host names, ports and paths pass unchanged in every context.
      {"adminhost.example.com", "adminhost.example.com", "adminhost.example.com",
       "adminhost.example.com"},
      {"1580", "1580", "1580", "1580"},
      {"/cgi-bin/vozarudu/derezadud", "/cgi-bin/vozarudu/derezadud",
       "/cgi-bin/vozarudu/derezadud", "/cgi-bin/vozarudu/derezadud"},
      {"", "", "", ""},
      {"<script>&\"'", "&lt;script&gt;&amp;\"'", "&lt;script&gt;&amp;&quot;&#39;",
       "&lt;script&gt;&amp;&quot;&#39;"},
      // Harmless in text and between quotes, but each one ends an unquoted value.
      {"/x onclick=alert(1)", "/x onclick=alert(1)", "/x onclick=alert(1)",
       "/x&#32;onclick&#61;alert(1)"},
      {"a\tb\nc\rd\fe`", "a\tb\nc\rd\fe`", "a\tb\nc\rd\fe`", "a&#9;b&#10;c&#13;d&#12;e&#96;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(written(htmlText, r.in), r.text);
    EXPECT_EQ(written(htmlAttr, r.in), r.attr);
    // The unquoted context also escapes space, tab, newline, carriage return, form feed, '=' and
    // backtick, since each of them ends such a value.
    EXPECT_EQ(written(htmlUnquotedAttr, r.in), r.unquoted);
  }
}

TEST(HtmlEscape, IntoBufferNeverCutsAnEntity) {
  struct Row {
    std::string in;
    std::size_t size;
    int result;
    std::string stored;
  };
  // For example, "ab<cd" in 8 bytes stores "ab&lt;" (6) and 'c' (7), leaving the terminator the
  // last byte, so 'd' is cut. For "abcd<", "abcd" plus "&lt;" would fill all 8 bytes with no room
  // for the terminator, so the entity is dropped whole.
  const Row rows[] = {
      {"GET", 8, kCopyWhole, "GET"},
      {"abcdefg", 8, kCopyWhole, "abcdefg"},  // exact capacity
      {"abcdefgh", 8, kCopyCut, "abcdefg"},
      {"a<b", 8, kCopyWhole, "a&lt;b"},
      {"ab<cd", 8, kCopyCut, "ab&lt;c"},
      {"abcd<", 8, kCopyCut, "abcd"},  // "&lt;" would not fit whole
      {"&&", 8, kCopyCut, "&amp;"},
      {"x", 1, kCopyCut, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in + " in " + std::to_string(r.size));
    char buf[16];
    // Filling with 'Z' makes any write past `r.size` visible to the check below.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(htmlTextInto(std::span<char>(buf, r.size), r.in), r.result);
    EXPECT_STREQ(buf, r.stored.c_str());
    EXPECT_EQ(buf[r.size], 'Z');  // nothing past the buffer
  }
  char untouched = 'Z';
  // A zero-size span has no room even for a terminator, so the call reports a cut and leaves the
  // byte alone.
  EXPECT_EQ(htmlTextInto(std::span<char>(&untouched, 0), "x"), kCopyCut);
  EXPECT_EQ(untouched, 'Z');
}

}  // namespace
