#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/bounded_copy.h"
#include "support/capture.h"
#include "config/options_file.h"
#include "net/io_wait.h"
#include "page/error_page.h"
#include "page/product.h"
#include "page/response.h"
#include "session/session.h"

namespace {

struct Defaults {
  const char* server;
  const char* port;
  const char* cgiUrl;
};

// The page reportErrorStatus writes, with no options record when `opts` is empty.
std::string errorPage(const char* message, int reason, std::optional<Defaults> opts,
                      const char* name = "vozarudu", const char* ver = "1.0", int status = 0) {
  return vztest::captureStdout([&] {
    boundedCopy(productIdentity().name, name);
    boundedCopy(productIdentity().version, ver);
    ProxyOptions record{};
    optsP = nullptr;
    if (opts) {
      boundedCopy(record.server, opts->server);
      boundedCopy(record.port, opts->port);
      boundedCopy(record.cgiUrl, opts->cgiUrl);
      optsP = &record;
    }
    reportErrorStatus(status, message, reason);
    optsP = nullptr;
  });
}

// The expected page; arguments in the order the page shows them.
std::string frame(const std::string& name, const std::string& reasonText,
                  const std::string& table, const std::string& ver, int status = 500,
                  const std::string& url = "vozarudu") {
  return vztest::errorPage(reasonText, table, name, ver, status, url);
}

const std::string& kEmptyTable = vztest::kEmptyOptionsTable;

std::string returnForm(const std::string& action, const std::string& server) {
  return "<table>\n<tr>\n<td>\n<form action=\"" + action +
         "\" method=get>\n<input type=hidden name=SERVER value=\"" + server +
         "\">\n<input type=hidden name=URL value=\"/\">\n"
         "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n";
}

TEST(ErrorPage, WholePageWithReturnForm) {
  EXPECT_EQ(errorPage("No URL was specified.", 0,
                      Defaults{"adminhost.example.com", "1580", "/cgi-bin"}, "Archive", "3.1"),
            "Status: 500 Internal Server Error\n" +
                std::string(vztest::kSafetyHeaders) +
                "Content-type: text/html\n\r\n"
            "<HEAD><TITLE>Error!</TITLE></HEAD><BODY BGCOLOR=white><table><tr><td width=800 "
            "bgcolor=#6699CC><FONT FACE=ARIAL SIZE=+3 COLOR=white>Archive</font></td></tr>"
            "</table><P><BR><h2>Error!</h2>No URL was specified.<table>\n<tr>\n<td>\n"
            "<form action=\"/cgi-bin/vozarudu\" method=get>\n"
            "<input type=hidden name=SERVER value=\"adminhost.example.com:1580\">\n"
            "<input type=hidden name=URL value=\"/\">\n"
            "<input type=submit value=\"Return to Default Server\">\n"
            "</form></td>\n</tr>\n</table>\n"
            "<p><a href=\"/cgi-bin?JUMP=1\">Choose another server</a>\n"
            "<br><a href=\"/cgi-bin?CONFIG=1\">Change the proxy setup</a></p>\n"
            "<br>Archive Version 3.1\n<br><i>" +
                std::string(kCopyrightNotice) + "</i>\n");
}

TEST(ErrorPage, ReasonTexts) {
  const std::string expired =
      "Proxy password has expired.  Please update the password on the Archive server and the "
      "Proxy.\n";
  // A refused password (5) says what most often causes it; an expired one (9) does not.
  const std::string refused =
      expired +
      "<br>\nThe server did not accept the proxy's administrator ID or password.  The password "
      "file is bound to the host name it was written on: after moving or restoring it (or "
      "renaming this host), store the password again in the setup form or with -proxyPassword.\n";
  // The status is the one that fits the reason: the server's refusals and failed sessions are
  // 502, the proxy's own faults (its credentials, memory, anything unknown) 500.
  struct Row {
    int reason;
    const char* message;
    std::string text;
    int status;
  };
  const Row rows[] = {
      {0, "<h3>Proxy out of Memory!</h3>", "<h3>Proxy out of Memory!</h3>", 500},
      {0, "", "", 500},
      {1, "ignored", "Access to the server denied\n", 500},
      {2, "Unable to connect to host adminhost port 1580",
       "An internal error occured in the session layer.<br>\n"
       "Last error message: Unable to connect to host adminhost port 1580\n", 502},
      {2, "", "An internal error occured in the session layer.<br>\nLast error message: None.\n",
       502},
      // The session's text carries the host the browser asked for.
      {2, "Unknown host <script>x</script>&",
       "An internal error occured in the session layer.<br>\n"
       "Last error message: Unknown host &lt;script&gt;x&lt;/script&gt;&amp;\n", 502},
      {3, "", "The Archive ran out of memory while processing this request.\n", 500},
      {4, "", "Something did not match up.\n", 502},
      {5, "", refused, 502},
      {6, "", "Proxy ID was unknown to the Archive server.\n", 502},
      {7, "", "A soft error occured in the Session layer.\n", 502},
      {8, "", "A communication error occured.\n", 502},
      {9, "", expired, 502},
      {10, "",
       "The Archive server you were attempting to send this request to does not support the "
       "proxy protocol.\n", 502},
      {11, "", "The proxy id is locked on the this Archive server\n", 502},
      {12, "", "Try request again.\n", 502},
      {13, "", "An internal error occured in zvtproxy!", 500},
      {100, "", "An internal error occured in zvtproxy!", 500},
      {-1, "", "An internal error occured in zvtproxy!", 500},
      // A caller's explanation under the generic text is plain text.
      {-1, "set <it> up", "An internal error occured in zvtproxy!<br>\nset &lt;it&gt; up\n", 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    EXPECT_EQ(errorPage(r.message, r.reason, Defaults{"", "", ""}, "Archive", "3.1"),
              frame("Archive", r.text, kEmptyTable, "3.1", r.status));
  }
}

TEST(ErrorPage, ReturnFormNeedsServerAndPort) {
  // The links to the jump page and the setup form are there whatever the defaults: under the
  // CGI URL, else the program's own URL.
  struct Row {
    std::optional<Defaults> opts;
    std::string table;
    std::string url;
  };
  const Row rows[] = {
      {Defaults{"h", "1580", "/cgi-bin/vozarudu/derezadud"},
       returnForm("/cgi-bin/vozarudu/derezadud/vozarudu", "h:1580"), "/cgi-bin/vozarudu/derezadud"},
      {Defaults{"h", "1580", ""}, returnForm("/vozarudu", "h:1580"), "vozarudu"},
      {Defaults{"h", "", "/cgi-bin"}, kEmptyTable, "/cgi-bin"},
      {Defaults{"", "1580", "/cgi-bin"}, kEmptyTable, "/cgi-bin"},
      {std::nullopt, "", "vozarudu"},  // no options record at all: straight to the links
      // Values from the options file are attribute values, escaped as such.
      {Defaults{"h\"><script>x</script>", "1'5", "/c&gi"},
       returnForm("/c&amp;gi/vozarudu", "h&quot;&gt;&lt;script&gt;x&lt;/script&gt;:1&#39;5"),
       "/c&amp;gi"},
      // A stored CGI URL that is no path on this web server is not used at all.
      {Defaults{"h", "1580", "javascript:alert(1)//"}, returnForm("/vozarudu", "h:1580"),
       "vozarudu"},
      {Defaults{"h", "1580", "/c\"gi"}, returnForm("/vozarudu", "h:1580"), "vozarudu"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.table);
    EXPECT_EQ(errorPage("m", 0, r.opts), frame("vozarudu", "m", r.table, "1.0", 500, r.url));
  }
}

// A connection that could not be made, or a server that stopped answering: the session's text,
// then one line (plain text) on what happened and what to check; no way back to a default
// server that is the one that failed.
TEST(ErrorPage, SessionFailuresSayWhatToCheck) {
  const std::string head = "An internal error occured in the session layer.<br>\n"
                           "Last error message: Connection to h port 1 was refused.\n\n";
  struct Row {
    const char* name;
    SessionFailure failure;
    std::string text, table;
  };
  const Row rows[] = {
      {"advice, escaped",
       {"Connection to h port 1 was refused.\n", "Nothing listens on <h>:1 & more", false},
       head + "<br>\nNothing listens on &lt;h&gt;:1 &amp; more\n", returnForm("/c/vozarudu", "d:2")},
      {"no advice", {"Connection to h port 1 was refused.\n", "", false}, head,
       returnForm("/c/vozarudu", "d:2")},
      {"the default server failed", {"Connection to h port 1 was refused.\n", "x", true},
       head + "<br>\nx\n", kEmptyTable},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string page = vztest::captureStdout([&] {
      boundedCopy(productIdentity().name, "vozarudu");
      boundedCopy(productIdentity().version, "1.0");
      ProxyOptions record{};
      boundedCopy(record.server, "d");
      boundedCopy(record.port, "2");
      boundedCopy(record.cgiUrl, "/c");
      optsP = &record;
      reportSessionFailure(0, r.failure);
      optsP = nullptr;
    });
    EXPECT_EQ(page, frame("vozarudu", r.text, r.table, "1.0", 502, "/c"));
  }
}

TEST(ErrorPage, ProductTextsAreEscapedAndTwoCallsGiveTwoPages) {
  EXPECT_EQ(errorPage("", 6, Defaults{"", "", ""}, "A&B <i>", "1<2"),
            frame("A&amp;B &lt;i&gt;", "Proxy ID was unknown to the A&amp;B &lt;i&gt; server.\n",
                  kEmptyTable, "1&lt;2", 502));

  const std::string twice = vztest::captureStdout([] {
    boundedCopy(productIdentity().name, "vozarudu");
    boundedCopy(productIdentity().version, "1.0");
    optsP = nullptr;
    reportErrorStatus(400, "first", 0);
    reportErrorStatus(502, "", -1);
  });
  // The first page's status is the response's; the second page carries no Status line.
  EXPECT_EQ(twice, frame("vozarudu", "first", "", "1.0", 400) +
                       frame("vozarudu", "An internal error occured in zvtproxy!", "", "1.0", 0));
}

// The state of a request in which a wait for the server ran out.
void waitRanOut() {
  static IoState timedOut;
  timedOut.timedOut = 1;
  bindIoState(&timedOut);
}

TEST(ErrorPage, StatusLine) {
  struct Row {
    const char* name;
    int status;  // passed to reportErrorStatus
    int reason;
    void (*before)();
    int expected;
  };
  const Row rows[] = {
      {"explicit status", 403, 0, [] {}, 403},
      {"other methods name the allowed ones", 405, 0, [] {}, 405},
      {"a timed-out server", 0, SM_RC_COMM_ERROR, waitRanOut, 504},
      {"a timed-out page read", 502, 0, waitRanOut, 504},
      {"a timed-out logon", 0, SM_RC_FAILED, waitRanOut, 504},
      {"a status noted before the page wins", 0, -1, [] { noteResponseStatus(400); }, 400},
      {"a header already sent", 500, 0, [] { cgiResponse().headerSent = 1; }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string page = vztest::captureStdout([&] {
      optsP = nullptr;
      r.before();
      reportErrorStatus(r.status, "", r.reason);
    });
    const std::string head =
        vztest::statusLine(r.expected) + vztest::kSafetyHeaders + "Content-type: text/html\n\r\n";
    EXPECT_EQ(page.substr(0, head.size()), head);
  }
}

}  // namespace
