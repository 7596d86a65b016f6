#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "page/error_page.h"
#include "request/query.h"
#include "support/tracecapture.h"

// The error page belongs to another module; this stand-in lets the test link on its own and
// gives way to the real page when that is linked in.
__attribute__((weak)) void reportError(const char*, int) {}

// parseQuery takes its nodes from the nothrow operator new; this replacement lets a test make
// the n-th such allocation from now on fail (counting from 0; -1: never).
static int failNothrowNewAt = -1;

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowNewAt >= 0 && failNothrowNewAt-- == 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// A writable copy of `s` from std::malloc, exactly sized, as parseQuery takes it.
char* mallocText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

struct List {
  QueryPair* head;
  explicit List(const std::string& text) : head(parseQuery(mallocText(text))) {}
  ~List() { cleanupList(&head); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
  Pairs pairs() const {
    Pairs out;
    for (QueryPair* p = head; p != nullptr; p = p->next) {
      EXPECT_EQ(p->valueOwned, 0);
      out.emplace_back(p->name, p->value ? std::optional<std::string>(p->value) : std::nullopt);
    }
    return out;
  }
};

const std::nullopt_t none = std::nullopt;

TEST(ParseQuery, SplitsNamesAndValues) {
  struct Row {
    std::string text;
    List::Pairs expected;
  };
  const Row rows[] = {
      {"server=h:1580&URL=/x", {{"SERVER", "h:1580"}, {"URL", "/x"}}},
      {"abc", {{"ABC", none}}},
      {"=x", {{"", "x"}}},
      {"URL=/a=b", {{"URL", "/a=b"}}},
      {"&", {{"", none}, {"", none}}},
      {"A=1&", {{"A", "1"}, {"", none}}},
      {"&&x=", {{"", none}, {"", none}, {"X", ""}}},
      {"url=/Abc", {{"URL", "/Abc"}}},
      // Nothing is decoded: escapes and plus signs stay, and are no separators.
      {"a%26b=%3D+c&d", {{"A%26B", "%3D+c"}, {"D", none}}},
      {"n\xE9=\xE9", {{"N\xE9", "\xE9"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    List list(r.text);
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(list.pairs(), r.expected);
  }
}

TEST(ParseQuery, FirstNameIsTheStartOfTheText) {
  char* text = mallocText("a=1&b=2");
  QueryPair* head = parseQuery(text);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->name, text);
  cleanupList(&head);
}

TEST(ParseQuery, NullAndEmptyTextGiveNoList) {
  EXPECT_EQ(parseQuery(nullptr), nullptr);
  char* empty = mallocText("");
  EXPECT_EQ(parseQuery(empty), nullptr);
  std::free(empty);  // not taken over
}

TEST(ParseQuery, PiecesBeyondThirtyAreIgnored) {
  std::string text;
  for (int i = 0; i < 35; ++i) {
    text += (i ? "&P" : "P") + std::to_string(i) + "=" + std::to_string(i);
  }
  List list(text);
  const List::Pairs pairs = list.pairs();
  ASSERT_EQ(pairs.size(), 30u);
  EXPECT_EQ(pairs.back(), List::Pairs::value_type("P29", "29"));  // cut at its "&" as usual

  List separators(std::string(100, '&'));
  EXPECT_EQ(separators.pairs(), List::Pairs(30, {"", none}));
}

TEST(ParseQuery, OutOfMemoryReleasesEverything) {
  // Failing the first, a middle and the last node; the sanitizer build reports any leak.
  for (int failAt : {0, 1, 2}) {
    SCOPED_TRACE(failAt);
    char* text = mallocText("a=1&b=2&c=3");
    failNothrowNewAt = failAt;
    QueryPair* head = parseQuery(text);
    failNothrowNewAt = -1;
    EXPECT_EQ(head, nullptr);
  }
}

TEST(CleanupList, ReleasesOwnedValuesAndToleratesEmptyList) {
  QueryPair* head = parseQuery(mallocText("a=1&b=2"));
  ASSERT_NE(head, nullptr);
  head->next->value = mallocText("replacement");
  head->next->valueOwned = 1;
  QueryPair* const before = head;
  cleanupList(&head);
  EXPECT_EQ(head, before);  // the caller's pointer is left alone

  QueryPair* empty = nullptr;
  cleanupList(&empty);
  cleanupList(nullptr);
}

TEST(ParseQuery, TraceLines) {
  vztest::TraceCapture trace;
  {
    List list("url=/a&flag&x=1");
  }
  const std::string written = trace.text();
  // Names are traced as they came, before upper-casing; a piece without "=" writes no line.
  EXPECT_EQ(written,
            "(vozarudu, N) args are (url=/a&flag&x=1)\n"
            "(vozarudu, N) name = (url) value = (/a)\n"
            "(vozarudu, N) name = (x) value = (1)\n");
}

// The setup form's query carries the proxy password: it never reaches the trace.
TEST(ParseQuery, TraceMasksThePassword) {
  vztest::TraceCapture trace;
  {
    List list("SETUP=SETUP&ID=admin&pswd=Secret1&PSWDX=Secret2&PSW=short");
  }
  const std::string written = trace.text();
  EXPECT_EQ(written.find("Secret"), std::string::npos) << written;
  EXPECT_NE(written.find("args are (SETUP=SETUP&ID=admin&pswd=*****&PSWDX=*****&PSW=short)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("name = (pswd) value = (*****)"), std::string::npos) << written;
}

// The proxy's own forms are cut first and decoded after, so "&" and "=" typed into a field
// stay in its value (a whole-query decode would cut "Ab&c=Tail" at the "&").
TEST(ParseFormQuery, DecodesEachNameAndValueAfterTheCut) {
  QueryPair* head = parseFormQuery(
      mallocText("SETUP=SETUP&PSWD=Ab%26c%3DTailSecret7&ID=a+b%2Bc&%43GIURL=%2Fcgi%252Dbin&DPORT"));
  List::Pairs got;
  for (QueryPair* p = head; p != nullptr; p = p->next) {
    got.emplace_back(p->name, p->value ? std::optional<std::string>(p->value) : std::nullopt);
  }
  cleanupList(&head);
  const List::Pairs expected = {{"SETUP", "SETUP"},
                                {"PSWD", "Ab&c=TailSecret7"},
                                {"ID", "a b+c"},
                                {"CGIURL", "/cgi%2Dbin"},
                                {"DPORT", none}};
  EXPECT_EQ(got, expected);
}

TEST(ParseFormQuery, TraceNeverShowsAnyPartOfThePassword) {
  vztest::TraceCapture trace;
  QueryPair* head = parseFormQuery(mallocText("SETUP=1&PSWD=Ab%26c%3DTailSecret7&%50swd=Other9"));
  cleanupList(&head);
  const std::string written = trace.text();
  EXPECT_EQ(written,
            "(vozarudu, N) args are (SETUP=1&PSWD=*****&%50swd=*****)\n"
            "(vozarudu, N) name = (SETUP) value = (1)\n"
            "(vozarudu, N) name = (PSWD) value = (*****)\n"
            "(vozarudu, N) name = (Pswd) value = (*****)\n");
}

TEST(IsProxyFormQuery, FindsTheSetupFormInTheRawQuery) {
  struct Row {
    const char* query;
    bool form;
  };
  const Row rows[] = {
      {"SETUP=SETUP&ID=a&PSWD=b", true},
      {"id=a&setup", true},
      {"%53ETUP=1", true},  // an escaped letter does not hide the name
      {"PSWD=x%26y", false},  // only the setup form is decoded pair by pair
      {"SERVER=h:1&URL=/a", false},
      {"SERVER=h:1&URL=/SETUP=1", false},
      {"X=1%26SETUP%3D1", false},  // "&SETUP=" inside a value is not a pair
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(isProxyFormQuery(r.query), r.form);
  }
}

}  // namespace
