/*
 * Checks the HTML error page that reportError writes to standard output. The page takes the
 * product name and version from globals, and builds an optional "Return to Default Server" form
 * from the options record that optsP points to. Each test sets those globals inside a stdout
 * capture, calls reportError, and compares the captured text with the page that vztest::errorPage
 * builds from the expected reason text, options table, name and version. The rows cover the text
 * per reason code, the conditions for the return form, HTML escaping of every inserted value, and
 * repeated calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/bounded_copy.h"
#include "cgi/capture.h"
#include "cgi/frontend.h"

namespace {

// The three options fields the return form is built from; a null optional means optsP stays null.
struct Defaults {
  const char* server;
  const char* port;
  const char* cgiUrl;
};

// The page reportError writes, with no options record when `opts` is empty.
std::string errorPage(const char* message, int reason, std::optional<Defaults> opts,
                      const char* name = "vozarudu", const char* ver = "1.0") {
  // Everything runs inside the capture, so only reportError's output is compared.
  return vztest::captureStdout([&] {
    boundedCopy(productName, name);
    boundedCopy(productVer, ver);
    ProxyOptions record{};
    // Cleared first so that a call without options cannot see a record left by an earlier call.
    optsP = nullptr;
    if (opts) {
      boundedCopy(record.server, opts->server);
      boundedCopy(record.port, opts->port);
      boundedCopy(record.cgiUrl, opts->cgiUrl);
      // record lives on this lambda's stack, so optsP is set only for the reportError call and
      // cleared right after it.
      optsP = &record;
    }
    reportError(message, reason);
    optsP = nullptr;
  });
}

// The expected page; arguments in the order the page shows them.
std::string frame(const std::string& name, const std::string& reasonText,
                  const std::string& table, const std::string& ver) {
  // Reorders the arguments into vztest::errorPage's order: reason text, table, name, version.
  return vztest::errorPage(reasonText, table, name, ver);
}

const std::string& kEmptyTable = vztest::kEmptyOptionsTable;

// The form that sends the browser back to SERVER=server:port with URL=/. action is the value it is
// to post to.
std::string returnForm(const std::string& action, const std::string& server) {
  return "<table>\n<tr>\n<td>\n<form action=\"" + action +
         "\" method=get>\n<input type=hidden name=SERVER value=\"" + server +
         "\">\n<input type=hidden name=URL value=\"/\">\n"
         "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n";
}

// The page header ends in "\n\r\n". The form action is the CGI URL plus "/vozarudu" whatever the
// product name is, here "/cgi-bin" giving "/cgi-bin/vozarudu". The server field joins address and
// port: "adminhost.example.com:1580".
TEST(ErrorPage, WholePageWithReturnForm) {
  EXPECT_EQ(errorPage("No URL was specified.", 0,
                      Defaults{"adminhost.example.com", "1580", "/cgi-bin"}, "Archive", "3.1"),
            "Content-type: text/html\n\r\n"
            "<HEAD><TITLE>Error!</TITLE></HEAD><BODY BGCOLOR=white><table><tr><td width=800 "
            "bgcolor=#6699CC><FONT FACE=ARIAL SIZE=+3 COLOR=white>Archive</font></td></tr>"
            "</table><P><BR><h2>Error!</h2>No URL was specified.<table>\n<tr>\n<td>\n"
            "<form action=\"/cgi-bin/vozarudu\" method=get>\n"
            "<input type=hidden name=SERVER value=\"adminhost.example.com:1580\">\n"
            "<input type=hidden name=URL value=\"/\">\n"
            "<input type=submit value=\"Return to Default Server\">\n"
            "</form></td>\n</tr>\n</table>\n"
            "<br>Archive Version 3.1\n<br><i>" +
                std::string(kCopyrightNotice) + "</i>\n");
}

TEST(ErrorPage, ReasonTexts) {
  const std::string expired =
      "Proxy password has expired.  Please update the password on the Archive server and the "
      "Proxy.\n";
  struct Row {
    int reason;
    const char* message;
    std::string text;
  };
  // Reason 0 prints the message unescaped, and reason 1 ignores it. Reason 2 escapes the message,
  // or prints "None." when it is empty. Reasons 5 and 9 share one text, and several texts embed
  // the product name. Any other code, including 13, 100 and -1, falls back to the internal-error
  // line.
  const Row rows[] = {
      {0, "<h3>Proxy out of Memory!</h3>", "<h3>Proxy out of Memory!</h3>"},
      {0, "", ""},
      {1, "ignored", "Access to the server denied\n"},
      {2, "Unable to connect to host adminhost port 1580",
       "An internal error occured in the session layer.<br>\n"
       "Last error message: Unable to connect to host adminhost port 1580\n"},
      {2, "", "An internal error occured in the session layer.<br>\nLast error message: None.\n"},
      // The session's text carries the host the browser asked for.
      {2, "Unknown host <script>x</script>&",
       "An internal error occured in the session layer.<br>\n"
       "Last error message: Unknown host &lt;script&gt;x&lt;/script&gt;&amp;\n"},
      {3, "", "The Archive ran out of memory while processing this request.\n"},
      {4, "", "Something did not match up.\n"},
      {5, "", expired},
      {6, "", "Proxy ID was unknown to the Archive server.\n"},
      {7, "", "A soft error occured in the Session layer.\n"},
      {8, "", "A communication error occured.\n"},
      {9, "", expired},
      {10, "",
       "The Archive server you were attempting to send this request to does not support the "
       "proxy protocol.\n"},
      {11, "", "The proxy id is locked on the this Archive server\n"},
      {12, "", "Try request again.\n"},
      {13, "x", "An internal error occured in zvtproxy!"},
      {100, "", "An internal error occured in zvtproxy!"},
      {-1, "", "An internal error occured in zvtproxy!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    // Empty defaults still give an options record, so the empty table appears rather than no table
    // at all.
    EXPECT_EQ(errorPage(r.message, r.reason, Defaults{"", "", ""}, "Archive", "3.1"),
              frame("Archive", r.text, kEmptyTable, "3.1"));
  }
}

TEST(ErrorPage, ReturnFormNeedsServerAndPort) {
  struct Row {
    std::optional<Defaults> opts;
    std::string table;
  };
  // Server and port must both be non-empty for the form. An empty CGI URL gives the action
  // "/vozarudu". The quote characters are escaped as &quot; and &#39;, and the angle brackets as
  // &lt; and &gt;.
  const Row rows[] = {
      {Defaults{"h", "1580", "/cgi-bin/vozarudu/derezadud"},
       returnForm("/cgi-bin/vozarudu/derezadud/vozarudu", "h:1580")},
      {Defaults{"h", "1580", ""}, returnForm("/vozarudu", "h:1580")},
      {Defaults{"h", "", "/cgi-bin"}, kEmptyTable},
      {Defaults{"", "1580", "/cgi-bin"}, kEmptyTable},
      {std::nullopt, ""},  // no options record at all: straight to the footer
      // Values from the options file are attribute values, escaped as such.
      {Defaults{"h\"><script>x</script>", "1'5", "/c\"gi"},
       returnForm("/c&quot;gi/vozarudu", "h&quot;&gt;&lt;script&gt;x&lt;/script&gt;:1&#39;5")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.table);
    EXPECT_EQ(errorPage("m", 0, r.opts), frame("vozarudu", "m", r.table, "1.0"));
  }
}

TEST(ErrorPage, ProductTextsAreEscapedAndTwoCallsGiveTwoPages) {
  // The product name is escaped both in the banner and inside reason 6's text.
  EXPECT_EQ(errorPage("", 6, Defaults{"", "", ""}, "A&B <i>", "1<2"),
            frame("A&amp;B &lt;i&gt;", "Proxy ID was unknown to the A&amp;B &lt;i&gt; server.\n",
                  kEmptyTable, "1&lt;2"));

  // Two calls write two complete pages back to back, and the second carries nothing over from the
  // first.
  const std::string twice = vztest::captureStdout([] {
    boundedCopy(productName, "vozarudu");
    boundedCopy(productVer, "1.0");
    optsP = nullptr;
    reportError("first", 0);
    reportError("", -1);
  });
  EXPECT_EQ(twice, frame("vozarudu", "first", "", "1.0") +
                       frame("vozarudu", "An internal error occured in zvtproxy!", "", "1.0"));
}

}  // namespace
