// Header blanking of relayed pages, against a plain implementation of the rescanning rule:
// search the page from its start for the first "Content-type", else "HTTP/1.0 200", else
// "Server: QARN_HTTP", blank from there to the line feed, and start again until nothing is
// found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/trace.h"
#include "relay/header_blanking.h"
#include "relay/transfer.h"

namespace {

const char* const kTags[] = {"Content-type", "HTTP/1.0 200", "Server: QARN_HTTP"};
const char* const kTraceTexts[] = {"Found content-type tag, removing.", "Found HTTP tag, removing.",
                                   "Found server qarn_http tag, removing."};

struct Result {
  std::string page;
  std::vector<std::string> trace;  // trace messages without their prefix
};

Result referenceBlank(const std::string& input) {
  std::vector<char> buf(input.begin(), input.end());
  buf.push_back('\0');
  Result r;
  for (;;) {
    char* hit = nullptr;
    int which = 0;
    for (; which < 3; ++which) {
      hit = std::strstr(buf.data(), kTags[which]);
      if (hit != nullptr) break;
    }
    if (hit == nullptr) break;
    r.trace.push_back(kTraceTexts[which]);
    char* end = std::strchr(hit, '\n');
    if (end == nullptr) end = hit + std::strlen(hit);
    std::memset(hit, ' ', static_cast<std::size_t>(end - hit));
  }
  r.page.assign(buf.data(), input.size());
  return r;
}

// Runs blankServerHeaders with the trace going to a temporary file, the way transferData calls
// it: the page followed by a zero byte, `size` being the received count.
Result blank(const std::string& input) {
  std::vector<char> buf(input.begin(), input.end());
  buf.push_back('\0');
  FILE* trace = std::tmpfile();
  EXPECT_NE(trace, nullptr);
  traceToStream(trace);
  blankServerHeaders(buf.data(), input.size());
  stopTracing();
  Result r;
  r.page.assign(buf.data(), input.size());
  std::rewind(trace);
  char line[512];
  while (std::fgets(line, sizeof line, trace) != nullptr) {
    std::string text(line);
    const std::string prefix = "(vozarudu, ";
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    const std::size_t close = text.find(") ");
    EXPECT_NE(close, std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    r.trace.push_back(text.substr(close + 2, text.size() - close - 3));
  }
  std::fclose(trace);
  return r;
}

void expectSameAsReference(const std::string& input) {
  const Result want = referenceBlank(input);
  const Result got = blank(input);
  EXPECT_EQ(got.page, want.page);
  EXPECT_EQ(got.trace, want.trace);
}

TEST(HeaderBlanking, TypicalServerReply) {
  const std::string page =
      "HTTP/1.0 200 OK\r\nServer: QARN_HTTP/5.1\r\nContent-type: text/html\r\nX-Other: 1\r\n\r\n"
      "<html>Content-Type stays</html>\n";
  const Result got = blank(page);
  EXPECT_EQ(got.page,
            std::string(16, ' ') + "\n" + std::string(22, ' ') + "\n" + std::string(24, ' ') +
                "\nX-Other: 1\r\n\r\n<html>Content-Type stays</html>\n");
  EXPECT_EQ(got.trace, (std::vector<std::string>{kTraceTexts[0], kTraceTexts[1], kTraceTexts[2]}));
  expectSameAsReference(page);
}

TEST(HeaderBlanking, MatchesRescanningOnTrickyPages) {
  const std::string cases[] = {
      "",
      "no tags at all\n",
      "Content-type",                                     // no trailing newline, whole page
      "abc Content-type: x",                              // blanked to the end of the text
      "Content-type HTTP/1.0 200 Server: QARN_HTTP\n",    // all three on one line, in order
      "Server: QARN_HTTP HTTP/1.0 200 Content-type\n",    // all three on one line, reversed
      "HTTP/1.0 200 Content-type\nHTTP/1.0 200\n",        // a later tag destroys an earlier one
      "Server: QARN_HTTP/1.0 200\n",                      // tags overlap: "HTTP" shared
      "Server: QARN_HTTP/1.0 200 Content-type\nx\n",      //
      "Content-typeContent-type\nContent-type\n",         // repeated tags
      "HTTP/1.0 2000\nHTTP/1.0 20\n",                     // near misses
      "Content-typ\ne\nContent-\ntype\n",                 // split by line feeds
      "\n\n\nContent-type\n\n",                           // empty lines around
      "Server: QARN_HTTPServer: QARN_HTTP\n",             //
      "HTTP/1.0 200HTTP/1.0 200Content-type\r\n",         //
      "Content-Type\ncontent-type\nSERVER: QARN_HTTP\n",  // case differs: kept
  };
  for (const std::string& page : cases) {
    SCOPED_TRACE(page);
    expectSameAsReference(page);
  }
}

TEST(HeaderBlanking, StopsAtTheFirstZeroByte) {
  std::string page = "Content-type: a\nxx";
  page += '\0';
  page += "Content-type: hidden\nHTTP/1.0 200\n";
  const Result got = blank(page);
  std::string want = std::string(15, ' ') + "\nxx";
  want += '\0';
  want += "Content-type: hidden\nHTTP/1.0 200\n";
  EXPECT_EQ(got.page, want);
  EXPECT_EQ(got.trace, std::vector<std::string>{kTraceTexts[0]});

  // A zero byte right after a tag ends the blanking there.
  std::string cut = "x Content-type";
  cut += '\0';
  cut += "rest\n";
  expectSameAsReference(cut);
}

TEST(HeaderBlanking, MatchesRescanningOnRandomPages) {
  // Pieces that build tags, near misses, overlaps and line ends.
  const std::string pieces[] = {"Content-type", "Content-", "type", "HTTP/1.0 200", "HTTP/1.0 ",
                                "200",          "Server: QARN_", "Server: QARN_HTTP", "HTTP",
                                "\n",           "\r\n",          " ",                 "x",
                                "<p>",          std::string(1, '\0')};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 160);
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    for (int i = count(rng); i > 0; --i) page += pieces[pick(rng)];
    SCOPED_TRACE(::testing::PrintToString(page));
    expectSameAsReference(page);
    if (HasFailure()) break;
  }
}

}  // namespace
