#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "request/query.h"
#include "request/url_rewrite.h"
#include "support/tracecapture.h"

namespace {

// An exactly sized std::malloc copy, so that a read or write past the text is caught under the
// sanitizer.
char* mallocText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Runs ConvertUrlBack on a pair holding `value`; returns the resulting value and releases it.
struct Converted {
  std::string value;
  bool replaced;
};
Converted convert(const std::string& value) {
  char* text = mallocText(value);
  QueryPair pair{const_cast<char*>("URL"), 0, text, nullptr};
  ConvertUrlBack(&pair);
  Converted result{pair.value, pair.value != text};
  EXPECT_EQ(pair.valueOwned, result.replaced ? 1 : 0);
  EXPECT_EQ(std::string(text), value);  // the original value is left intact
  if (result.replaced) std::free(pair.value);
  std::free(text);
  return result;
}

TEST(ConvertUrlBack, EscapesAndJoinsObjectSegments) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"/group/object/a b/c/task/x", "/group/object/a%20b%2Fc/task/x"},
      {"/myobject/x y", "/myobject/x%20y"},  // no segment begins with "object"
      {"/object/x/", "/object/x%2F"},
      {"object/x", "/bject/x"},  // the first character is always dropped
      {"object", "/bject"},
      {"/group-1/object/a/b", "/group%2D1/object/a%2Fb"},
      {"/object/a/class/b/c", "/object/a/class/b/c"},
      {"/object/a/b/operation1/c", "/object/a%2Fb/operation1/c"},
      {"/object/a/object2/b/c", "/object/a%2Fobject2/b%2Fc"},  // a nested section
      {"/object/\xE9", "/object/%E9"},
      {"/object/a\tb~_Z9", "/object/a%09b%7E_Z9"},
      {"//object//x", "//object/%2Fx"},  // empty segments count
      {"/Object/object/-/-/-/", "/Object/object/%2D%2F%2D%2F%2D%2F"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    const Converted c = convert(r.in);
    EXPECT_TRUE(c.replaced);
    EXPECT_EQ(c.value, r.out);
  }
}

TEST(ConvertUrlBack, LeavesPathsWithoutObjectUnchanged) {
  for (const std::string in : {"/a/b", "/a b", "/Object/x", "", "/"}) {
    SCOPED_TRACE(in);
    const Converted c = convert(in);
    EXPECT_FALSE(c.replaced);
    EXPECT_EQ(c.value, in);
  }
  QueryPair noValue{const_cast<char*>("URL"), 0, nullptr, nullptr};
  ConvertUrlBack(&noValue);
  EXPECT_EQ(noValue.value, nullptr);
  ConvertUrlBack(nullptr);
}

TEST(ConvertUrlBack, AtMost256Segments) {
  // 255 slashes after the first character make 256 segments: the last the limit allows.
  const Converted atLimit = convert("/object" + std::string(255, '/'));
  EXPECT_TRUE(atLimit.replaced);
  std::string expected = "/object/";
  for (int i = 0; i < 254; ++i) expected += "%2F";
  EXPECT_EQ(atLimit.value, expected);

  const std::string over = "/object" + std::string(256, '/');
  const Converted overLimit = convert(over);
  EXPECT_FALSE(overLimit.replaced);
  EXPECT_EQ(overLimit.value, over);
}

// The page path is the one part of a GET's request line that the browser chooses: whatever could
// end it early (a blank, a double quote, a control byte) is percent-encoded, so that the server
// reads it as one path and nothing else; everything else, escapes included, stays as it is.
TEST(EncodeRequestPath, KeepsThePathOnePieceOfTheLine) {
  const std::pair<std::string, std::string> rows[] = {
      {"/", "/"},
      {"/x%20y", "/x%20y"},
      {"/group/activity?x=1&y=%2F", "/group/activity?x=1&y=%2F"},
      {"/group/object/a%20b%2Fc/task/x", "/group/object/a%20b%2Fc/task/x"},
      {"/a b", "/a%20b"},
      {"\"/forms/result\" POST=\"POOL=x\"", "%22/forms/result%22%20POST=%22POOL=x%22"},
      {"/a\r\nb\t\x01\x1F\x7F", "/a%0D%0Ab%09%01%1F%7F"},
      {"/caf\xE9/it's<b>\\", "/caf\xE9/it's<b>\\"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(encodeRequestPath(in), out);
  }
}

TEST(ConvertUrlBack, TraceLines) {
  vztest::TraceCapture trace;
  convert("/object/a b/task");
  convert("/a");
  convert("/object" + std::string(256, '/'));
  const std::string lines[] = {
      "ConvertUrlBack: Starting conversion with (/object/a b/task)",
      ") ConvertUrlBack: Output string (/object), adding token (object) and inObject is True.",
      ") ConvertUrlBack: Output string (/object/a%20b), adding token (a b) and inObject is True.",
      ") ConvertUrlBack: Output string (/object/a%20b/task), adding token (task) and inObject is "
      "False.",
      ") ConvertUrlBack: Output string (/object/a%20b/task)",
      "ConvertUrlBack: No Objects in URL /a.",
      "ConvertUrlBack: Starting conversion with (/object" + std::string(256, '/') + ")",
      ") ConvertUrlBack: Reached maximum number of tokens. ",
  };
  std::string expected;
  for (const std::string& line : lines) expected += "(vozarudu, N) " + line + "\n";
  EXPECT_EQ(trace.text(), expected);
}

}  // namespace
