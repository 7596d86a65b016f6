/*
 * Tests three parts of the page code. readLine splits in-memory text into lines. showFile expands
 * markers in a template into the page it prints. setupProdName reads the product name and version
 * from prodname.txt. The showFile cases write a template into a temporary directory, fill an
 * options record and the SCRIPT_NAME and allow-list variables, then capture what showFile prints
 * while run from that directory. They compare that output with the common page header followed by
 * the expected body. The setupProdName cases rewrite prodname.txt for each row and print the
 * resulting name and version.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_copy.h"
#include "support/capture.h"
#include "config/options_file.h"
#include "page/data_files.h"
#include "page/product.h"
#include "page/templates.h"
#include "config/password_file.h"

namespace {

// --- readLine ---------------------------------------------------------------------------

TEST(ReadLine, LinesCarriageReturnsAndEnd) {
  struct Row {
    std::string input;
    int size;
    std::vector<std::string> lines;  // what successive calls deliver, up to end of file
  };
  // Take "abcdefgh\nxy\n" with size 4: three characters and the terminator fill the buffer, the
  // rest of that line up to its newline is thrown away, and the next call starts at "xy".
  const Row rows[] = {
      {"ab\ncd\n", 16, {"ab", "cd", ""}},  // a final newline gives one more, empty, line
      {"ab\ncd", 16, {"ab", "cd"}},        // a last line without newline is whole
      {"", 16, {""}},
      {"a\r\nb\rc\r\n", 16, {"a", "bc", ""}},
      {"abc\nd", 4, {"abc", "d"}},                // exact capacity
      {"abcdefgh\nxy\n", 4, {"abc", "xy", ""}},   // cut, and the rest of the line dropped
      {"abcdefgh", 4, {"abc"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input + " / " + std::to_string(r.size));
    FILE* f = fmemopen(const_cast<char*>(r.input.data()), r.input.size(), "r");
    // An empty input is read from /dev/null instead, which is at end of file from the start.
    if (r.input.empty()) f = std::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    char buf[32];
    // Calls repeat until end of file. The cap of 10 lines stops a reader that never reaches the
    // end from looping for ever.
    do {
      std::fill(std::begin(buf), std::end(buf), 'Z');
      readLine(f, buf, r.size);
      // readLine may use at most `r.size` bytes, terminator included, so the byte at that index
      // must still be the fill.
      EXPECT_EQ(buf[r.size], 'Z');
      got.emplace_back(buf);
    } while (!std::feof(f) && got.size() < 10);
    std::fclose(f);
    EXPECT_EQ(got, r.lines);
  }
}

// --- showFile ---------------------------------------------------------------------------

struct PageInputs {
  const char* server = "";
  const char* port = "";
  const char* cgiUrl = "";
  const char* scriptName = nullptr;  // SCRIPT_NAME, unset when null
  const char* allowList = nullptr;   // VOZARUDU_ALLOWED_SERVERS, unset when null
};

// showFile(fileName) run in `dir` with the given options.
std::string shown(const vztest::TempDir& dir, const char* fileName, const PageInputs& s) {
  return vztest::captureStdout(
      [&] {
        boundedCopy(productIdentity().name, "vozarudu");
        boundedCopy(productIdentity().version, "1.0");
        ProxyOptions record{};
        boundedCopy(record.server, s.server);
        boundedCopy(record.port, s.port);
        boundedCopy(record.cgiUrl, s.cgiUrl);
        // The global options pointer is aimed at this local record, so only the code run inside
        // this capture reads these values.
        optsP = &record;
        // Each variable is set or unset on every call, so a value from an earlier row never
        // carries over into the next.
        for (const auto& [name, value] : {std::pair{"SCRIPT_NAME", s.scriptName},
                                          std::pair{"VOZARUDU_ALLOWED_SERVERS", s.allowList}}) {
          if (value != nullptr) {
            setenv(name, value, 1);
          } else {
            unsetenv(name);
          }
        }
        showFile(fileName);
      },
      dir.path());
}

const std::string& kHeader = vztest::kPageHeader;
const std::string kNotice = std::string(kCopyrightNotice) + "\n";

TEST(ShowFile, MarkersAndLineHandling) {
  vztest::ConfigDir config;  // no password file: the ID field stays empty
  vztest::TempDir dir;
  struct Row {
    const char* what;
    const char* fileName;
    std::string text;
    PageInputs setup;
    std::string body;
  };
  // Rules shown by these rows: a marker line is replaced whole, dropping the text around the
  // marker. When a line holds several markers, the earliest in the marker table wins. The
  // setup-form markers work only for the exact name "pxycfgform.html". In the long-line row, 511
  // characters and the terminator fill a 512-byte buffer, so the marker is cut off with the rest
  // of the line and the line is printed as plain text. Values go into the action escaped for an
  // unquoted attribute, and into the fields escaped for a quoted one.
  const Row rows[] = {
      {"marker replaces the whole line", "pxyjump.html", "<P>\nab<!--FORM-->cd\n</FORM>",
       {}, "<P>\n<FORM METHOD=GET ACTION=vozarudu>\n</FORM>\n"},
      {"action from SCRIPT_NAME", "pxyjump.html", "<!--FORM-->", {.scriptName = "/cgi-bin/vozarudu"},
       "<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>\n"},
      {"cgiUrl wins over SCRIPT_NAME", "pxyjump.html", "<!--FORM-->",
       {.cgiUrl = "/cgi-bin/vozarudu/derezadud", .scriptName = "/other"},
       "<FORM METHOD=GET ACTION=/cgi-bin/vozarudu/derezadud>\n"},
      {"copyright", "pxyjump.html", "x\n  <!--COPYRIGHT-->  ", {}, "x\n" + kNotice},
      {"first marker in table order wins", "pxyjump.html", "<!--COPYRIGHT--><!--FORM-->", {},
       "<FORM METHOD=GET ACTION=vozarudu>\n"},
      {"setup markers only in the setup form", "pxyjump.html", "<!--ID-->\n<!--DPORT-->",
       {.port = "1580"}, "<!--ID-->\n<!--DPORT-->\n"},
      {"exact name only", "./pxycfgform.html", "<!--FORM-->\n<!--DPORT-->", {.port = "1580"},
       "<FORM METHOD=GET ACTION=vozarudu>\n<!--DPORT-->\n"},
      {"CRLF template", "pxyjump.html", "a\r\nb\r\n", {}, "a\nb\n\n"},
      {"final newline gives an empty line", "pxyjump.html", "a\n", {}, "a\n\n"},
      {"empty template", "pxyjump.html", "", {}, "\n"},
      {"line longer than the buffer is cut", "pxyjump.html",
       std::string(600, 'x') + "<!--FORM-->\nnext", {}, std::string(511, 'x') + "\nnext\n"},
      {"action escaped for an unquoted attribute", "pxyjump.html", "<!--FORM-->",
       {.cgiUrl = "/x=1&y`"}, "<FORM METHOD=GET ACTION=/x&#61;1&amp;y&#96;>\n"},
      // A stored CGI URL that is no path on this web server is not used.
      {"hostile stored CGI URL", "pxyjump.html", "<!--FORM-->",
       {.cgiUrl = "/x onclick=alert(1)>", .scriptName = "/cgi-bin/vozarudu"},
       "<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>\n"},
      {"stored CGI URL with a scheme", "pxyjump.html", "<!--FORM-->",
       {.cgiUrl = "javascript:alert(1)//"}, "<FORM METHOD=GET ACTION=vozarudu>\n"},
      {"hostile SCRIPT_NAME", "pxyjump.html", "<!--FORM-->", {.scriptName = "a b"},
       "<FORM METHOD=GET ACTION=a&#32;b>\n"},
      {"setup form fields", "pxycfgform.html",
       "<!--FORM-->\n<!--ID-->\n<!--PSWD-->\n<!--CGIURL-->\n<!--DADDRESS-->\n<!--DPORT-->\n"
       "</FORM>",
       {.server = "adminhost.example.com", .port = "1580", .cgiUrl = "/cgi-bin/derezadud"},
       // The setup form posts: its password stays out of the address, the history and logs.
       "<FORM METHOD=POST ACTION=/cgi-bin/derezadud>\n"
       "<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"ID\" VALUE=\"\">\n"
       "<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 NAME=\"PSWD\" VALUE=\"\" "
       "autocomplete=\"new-password\">\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"CGIURL\" VALUE=\"/cgi-bin/derezadud\">\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DADDRESS\" VALUE=\"adminhost.example.com\">\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DPORT\" VALUE=\"1580\">\n"
       "</FORM>\n"},
      {"hostile setup values", "pxycfgform.html", "<!--CGIURL-->\n<!--DADDRESS-->\n<!--DPORT-->",
       {.server = "\"><script>x</script>", .port = "1'", .cgiUrl = "/a&b"},
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"CGIURL\" VALUE=\"/a&amp;b\">\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DADDRESS\" "
       "VALUE=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">\n"
       "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DPORT\" VALUE=\"1&#39;\">\n"},
      // The allow-list's servers as links to their start pages; an entry of any port cannot be
      // linked and is shown as text. Without a list the marker's line is simply left out.
      {"server list without an allow-list", "pxyjump.html", "a\n<!--SERVERS-->\nb", {}, "a\nb\n"},
      {"server list", "pxyjump.html", "<!--SERVERS-->",
       {.cgiUrl = "/cgi-bin/derezadud",
        .allowList = "Admin.example:1580, [::1]:1581 ::2 lab<b> bad:port [fe80::1]"},
       "<P>Servers this proxy may connect to:</P>\n<UL>\n"
       "<LI><A href=\"/cgi-bin/derezadud?SERVER=Admin.example%3A1580&amp;URL=/\">"
       "Admin.example:1580</A></LI>\n"
       "<LI><A href=\"/cgi-bin/derezadud?SERVER=%5B%3A%3A1%5D%3A1581&amp;URL=/\">"
       "[::1]:1581</A></LI>\n"
       "<LI>::2 (any port: give it as host:port)</LI>\n"
       "<LI>lab&lt;b&gt; (any port: give it as host:port)</LI>\n"
       "<LI>[fe80::1] (any port: give it as host:port)</LI>\n"
       "</UL>\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // All rows share one directory, and each write replaces the template left by the row before.
    dir.write(r.fileName, r.text);
    EXPECT_EQ(shown(dir, r.fileName, r.setup), kHeader + r.body);
  }
}

TEST(ShowFile, IdFromPasswordFileAndPasswordNeverShown) {
  vztest::ConfigDir config;
  vztest::TempDir dir;
  // The ID holds a quote so that its escaping in the VALUE attribute shows. The password is stored
  // only to prove it never reaches the page.
  ASSERT_EQ(utilUpdatePasswordFile("ad\"min", "s3cret"), 0);
  dir.write("pxycfgform.html", "<!--ID-->\n<!--PSWD-->");
  const std::string page = shown(dir, "pxycfgform.html", {});
  EXPECT_EQ(page, kHeader +
                      "<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>\n"
                      "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"ID\" VALUE=\"ad&quot;min\">\n"
                      "<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 NAME=\"PSWD\" VALUE=\"\" "
                      "autocomplete=\"new-password\">\n");
  // The stored password must not appear anywhere in the output, not just in the password field.
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
}

// A template that is missing or is no regular file gives the error page alone, with status 500.
// A directory once made the page loop for ever and a FIFO blocked the request.
TEST(ShowFile, TemplateThatIsNoReadableFileGivesTheErrorPageOnly) {
  vztest::ConfigDir config;
  vztest::TempDir dir;
  // A directory and a FIFO under template names cover files that can be opened by name but are not
  // regular files.
  ASSERT_EQ(mkdir(dir.file("dir.html").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.html").c_str(), 0644), 0);
  struct Row {
    const char* fileName;
    std::string message;
  };
  // Each message carries the file name escaped as text and the errno of the failed open: no such
  // file, a directory, or a file that is not regular.
  const Row rows[] = {
      {"nothere<b>.html", "Unable to open file nothere&lt;b&gt;.html.  Errno=2"},
      {"dir.html", "Unable to open file dir.html.  Errno=21"},
      {"fifo.html", "Unable to open file fifo.html.  Errno=22"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fileName);
    const std::string page = shown(dir, r.fileName, {});
    // The error page is all the output: nothing of the template or page header comes before it.
    EXPECT_EQ(page, vztest::errorPage(r.message, vztest::kEmptyOptionsTable, "vozarudu", "1.0",
                                      500, "vozarudu"));
  }
}

TEST(ShowFile, ShippedTemplatesKeepTheirMarkersOnLinesOfTheirOwn) {
  vztest::ConfigDir config;
  vztest::TempDir dir;
  // Uses the shipped templates, so a marker moved onto a line with other text would wipe that text
  // out and fail these searches.
  vztest::copyDataFiles(dir);
  const PageInputs s{.server = "adminhost.example.com", .port = "1580", .scriptName = "/cgi-bin/vozarudu"};
  const std::string jump = shown(dir, "pxyjump.html", s);
  EXPECT_NE(jump.find("\n<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>\n"), std::string::npos);
  EXPECT_NE(jump.find("NAME=\"SERVER\""), std::string::npos);
  EXPECT_NE(jump.find("NAME=\"URL\""), std::string::npos);
  EXPECT_NE(jump.find("href=\"?CONFIG=1\""), std::string::npos);
  EXPECT_NE(jump.find("\n" + kNotice), std::string::npos);
  // No "<!--" may remain in the output, which means every marker in the shipped template was
  // recognised and replaced.
  EXPECT_EQ(jump.find("<!--"), std::string::npos);
  EXPECT_EQ(jump.find("<UL>"), std::string::npos);  // no allow-list, no list of servers
  PageInputs listed = s;
  listed.allowList = "adminhost.example.com:1580";
  // With an allow-list the server list comes right after the closing form tag, and its links are
  // built from SCRIPT_NAME because no CGI URL is stored.
  EXPECT_NE(shown(dir, "pxyjump.html", listed)
                .find("</FORM>\n<P>Servers this proxy may connect to:</P>\n<UL>\n<LI><A href=\""
                      "/cgi-bin/vozarudu?SERVER=adminhost.example.com%3A1580&amp;URL=/\">"),
            std::string::npos);

  const std::string form = shown(dir, "pxycfgform.html", s);
  // Each field must appear; the stream message names any that is missing.
  for (const char* field : {"NAME=SETUP VALUE=SETUP>", "NAME=\"ID\" VALUE=\"\">",
                            "NAME=\"PSWD\" VALUE=\"\" autocomplete=\"new-password\">",
                            "NAME=\"CGIURL\" VALUE=\"\">",
                            "NAME=\"DADDRESS\" VALUE=\"adminhost.example.com\">",
                            "NAME=\"DPORT\" VALUE=\"1580\">", "href=\"?JUMP=1\"",
                            "\n<FORM METHOD=POST ACTION=/cgi-bin/vozarudu>\n"}) {
    EXPECT_NE(form.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(form.find("<!--"), std::string::npos);
}

// --- setupProdName ----------------------------------------------------------------------

TEST(SetupProdName, ProductFileRows) {
  vztest::TempDir dir;
  struct Row {
    const char* what;
    const char* file;  // null: no product file
    std::string name, ver;
  };
  // The line buffer holds 255 characters plus the terminator, and "product.name=" takes 13 of
  // them, so 242 characters of the value survive.
  const std::string longValue(300, 'n');
  const std::string longLine = "product.name=" + longValue;
  // As the rows show, a product file that exists resets both values to empty, unless it is empty
  // of tags with an '=', in which case the defaults stay. A later line overrides an earlier one,
  // only the first '=' splits, and a line starting with '#' or a space sets nothing.
  const Row rows[] = {
      {"no file", nullptr, "vozarudu", "1.0"},
      {"both set", "product.version=3.1\nproduct.name=Archive\n", "Archive", "3.1"},
      {"comment only", "# comment\n", "", ""},
      {"empty file", "", "", ""},
      {"tag without value", "product.name\nproduct.ver\n", "vozarudu", "1.0"},
      {"empty value", "product.name=\n", "", ""},
      {"later wins", "product.name=A\nproduct.name=B", "B", ""},
      {"first = splits", "product.name=a=b\r\n", "a=b", ""},
      {"commented tag", "#product.name=X\n product.name=Y\n", "", ""},
      // A 256-byte line buffer: the value is cut with its line.
      {"long line", longLine.c_str(), std::string(255 - 13, 'n'), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The previous row's file is removed first so that the "no file" row really finds none.
    std::remove(dir.file("prodname.txt").c_str());
    if (r.file != nullptr) dir.write("prodname.txt", r.file);
    const std::string got = vztest::captureStdout(
        [] {
          setupProdName();
          // Both values are printed joined by '|', so one comparison checks name and version
          // together.
          std::printf("%s|%s", productName(), productVer());
        },
        dir.path());
    EXPECT_EQ(got, r.name + "|" + r.ver);
  }
}

}  // namespace
