#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "config/password_file.h"

namespace {

// The program run as a web server runs it, in a working directory holding the shipped data
// files, with an options file of `options` (none when empty).
class Entry : public ::testing::Test {
 protected:
  void SetUp() override { vztest::copyDataFiles(work_); }

  vztest::CgiRun run(std::optional<std::string> method, const std::string& options = "",
                     const std::string& query = "") {
    if (!options.empty()) config_.write("vozarudu.cfg", options);
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    if (method) req.env["REQUEST_METHOD"] = *method;
    req.env["SCRIPT_NAME"] = "/cgi-bin/vozarudu";
    if (!query.empty()) req.env["QUERY_STRING"] = query;
    return vztest::runCgi(req);
  }

  std::set<std::string> workFiles() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  vztest::ConfigDir config_;
  vztest::TempDir work_;
};

// The account the tests, and so the program they start, run as.
std::string accountName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(geteuid());
}

// Takes one trace entry from the front of `rest`: the separator, the time line as ctime writes
// it and an empty line, then `prefix`, a line number and `line`.
bool takeTraceEntry(std::string_view& rest, std::string_view prefix, std::string_view line) {
  const std::string head = "<" + std::string(52, '-') + ">\nTrace file entry generated at: ";
  if (!rest.starts_with(head)) return false;
  rest.remove_prefix(head.size());
  // "Thu Jan  1 00:00:00 1970" and the two line feeds.
  if (rest.size() < 26 || rest[3] != ' ' || rest[7] != ' ' || rest[13] != ':' ||
      rest[16] != ':' || rest[19] != ' ' || rest.substr(24, 2) != "\n\n") {
    return false;
  }
  rest.remove_prefix(26);
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  rest.remove_prefix(digits);
  if (!rest.starts_with(line)) return false;
  rest.remove_prefix(line.size());
  return true;
}

// Most pages here answer a HEAD request: 405, with the links under the program's SCRIPT_NAME.
std::string page(const std::string& reasonText,
                 const std::string& table = vztest::kEmptyOptionsTable, int status = 405,
                 const std::string& url = "/cgi-bin/vozarudu") {
  return vztest::errorPage(reasonText, table, "vozarudu", "1.0.0", status, url);
}

TEST_F(Entry, UnsupportedMethods) {
  struct Row {
    std::string method, shown;
  };
  const Row rows[] = {
      {"get", "get"},
      {"HEAD", "HEAD"},
      {"", ""},
      {"POSTX", "POSTX"},
      // 23 characters fit behind the 26-character prefix in the 50-byte message.
      {std::string(23, 'M'), std::string(23, 'M')},
      {std::string(200, 'M'), std::string(23, 'M')},
      // The method is the browser's text; escaped, and never an entity cut in two.
      {"<b>x", "&lt;b&gt;x"},
      {"<<<<<<<<", "&lt;&lt;&lt;&lt;&lt;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    const vztest::CgiRun res = run(r.method);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, page("Unsupported request type: " + r.shown));
    EXPECT_EQ(res.err, "");
  }
}

TEST_F(Entry, NoMethodAndNoArguments) {
  const vztest::CgiRun res = run(std::nullopt);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out,
            page("Enviroment variable REQUEST_METHOD is not being set by this web server",
                 vztest::kEmptyOptionsTable, 500));
}

TEST_F(Entry, OptionsFileReadAtStartUpAndEscapedInPages) {
  struct Row {
    std::string options, table, url;
  };
  const Row rows[] = {
      {"DEFAULTSERVERADDRESS=adminhost.example.com\nDEFAULTSERVERPORT=1580\nTRACEFILE=null\n"
       "CGIURL=/cgi-bin\n",
       "<table>\n<tr>\n<td>\n<form action=\"/cgi-bin/vozarudu\" method=get>\n"
       "<input type=hidden name=SERVER value=\"adminhost.example.com:1580\">\n"
       "<input type=hidden name=URL value=\"/\">\n"
       "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n",
       "/cgi-bin"},
      // A CGI URL with markup in it is no path on this web server: the program's own URL
      // stands in for it.
      {"DEFAULTSERVERADDRESS=x\"><script>alert(1)</script>\nDEFAULTSERVERPORT=1580\n"
       "CGIURL=/c\"><b>\n",
       "<table>\n<tr>\n<td>\n<form action=\"/cgi-bin/vozarudu/vozarudu\" method=get>\n"
       "<input type=hidden name=SERVER "
       "value=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;:1580\">\n"
       "<input type=hidden name=URL value=\"/\">\n"
       "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n",
       "/cgi-bin/vozarudu"},
      {"DEFAULTSERVERADDRESS=h\nDEFAULTSERVERPORT=1580\nCGIURL=/c&d\n",
       "<table>\n<tr>\n<td>\n<form action=\"/c&amp;d/vozarudu\" method=get>\n"
       "<input type=hidden name=SERVER value=\"h:1580\">\n"
       "<input type=hidden name=URL value=\"/\">\n"
       "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n",
       "/c&amp;d"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.options);
    const vztest::CgiRun res = run("HEAD", r.options);
    EXPECT_EQ(res.out, page("Unsupported request type: HEAD", r.table, 405, r.url));
  }
}

TEST_F(Entry, TraceFileStartRules) {
  const std::set<std::string> shipped = workFiles();
  // A name beginning with "null" means no tracing; the comparison is case-sensitive.
  for (const char* name : {"null", "nullfile"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run("HEAD", std::string("TRACEFILE=") + name + "\n").status, 0);
    EXPECT_EQ(workFiles(), shipped);
  }
  const vztest::CgiRun first = run("HEAD", "TRACEFILE=NULL\nDEFAULTSERVERPORT=1580\n");
  const vztest::CgiRun second = run("HEAD");
  EXPECT_EQ(first.out, page("Unsupported request type: HEAD"));
  EXPECT_EQ(second.out, first.out);  // the trace goes to the file only
  const std::string trace = work_.read("NULL");
  std::string_view rest = trace;
  EXPECT_TRUE(takeTraceEntry(rest, "(vozarudu, ",
                             ") optsP -> server () port (1580) traceFile (NULL) cgiUrl ()\n"))
      << trace;
  EXPECT_TRUE(takeTraceEntry(rest, "(vozarudu, ",
                             ") optsP -> server () port (1580) traceFile (NULL) cgiUrl ()\n"))
      << trace;
  EXPECT_EQ(rest, "");
}

// A trace file that cannot be opened leaves tracing off, and the web server's error log says
// which file, why, and which account could not open it.
TEST_F(Entry, TraceFileThatCannotBeOpenedIsNamedInTheErrorLog) {
  ASSERT_EQ(mkdir(work_.file("proxytrace.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(work_.file("fifo").c_str(), 0600), 0);
  const std::string user = " (running as user " + accountName() + "); nothing is traced\n";
  struct Row {
    std::string options, query, err;
  };
  const Row rows[] = {
      {"TRACEFILE=" + work_.path() + "/no/such/dir/t\n", "",
       work_.path() + "/no/such/dir/t: No such file or directory"},
      {"TRACEFILE=" + work_.file("fifo") + "\n", "", work_.file("fifo") + ": not a regular file"},
      // FORCETRACE's file is in the working directory, which the line names.
      {"TRACEFILE=\n", "FORCETRACE=1&JUMP=1", "proxytrace.txt in " + work_.path() + ": Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options + row.query);
    const vztest::CgiRun res = run(row.query.empty() ? "HEAD" : "GET", row.options, row.query);
    EXPECT_EQ(res.status, 0);
    if (row.query.empty()) {
      EXPECT_EQ(res.out, page("Unsupported request type: HEAD"));
    }
    EXPECT_EQ(res.err, "vozarudu: cannot open the trace file " + row.err + user);
  }
}

// A FIFO in place of the options file, the password file or the trace file is refused at once,
// never waited for: a blocking open of a FIFO waits for the other end for ever.
TEST_F(Entry, FifosInPlaceOfFilesAreRefusedNotWaitedFor) {
  ASSERT_EQ(utilUpdatePasswordFile("admin", "s3cret"), 0);
  const std::string traceFifo = work_.path() + "/trace.fifo";
  ASSERT_EQ(mkfifo(traceFifo.c_str(), 0600), 0);
  struct Row {
    std::string name;
    std::string fifo;     // the configuration file replaced by a FIFO, or ""
    std::string options;  // the options file, when it is not the FIFO
    std::string query, expected;
  };
  const Row rows[] = {
      {"options file", "vozarudu.cfg", "", "JUMP=1", "<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>"},
      {"password file", ".zvtpswd", "CGIURL=/c\n", "CONFIG=1", "NAME=\"ID\" VALUE=\"\">"},
      {"trace file", "", "TRACEFILE=" + traceFifo + "\nCGIURL=/c\n", "CONFIG=1",
       "NAME=\"ID\" VALUE=\"admin\">"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(config_.file("vozarudu.cfg").c_str());
    if (!row.options.empty()) config_.write("vozarudu.cfg", row.options);
    const std::string saved = row.fifo.empty() ? "" : config_.read(row.fifo);
    if (!row.fifo.empty()) {
      std::remove(config_.file(row.fifo).c_str());
      ASSERT_EQ(mkfifo(config_.file(row.fifo).c_str(), 0600), 0);
    }
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = "GET";
    req.env["SCRIPT_NAME"] = "/cgi-bin/vozarudu";
    req.env["QUERY_STRING"] = row.query;
    req.env["VOZARUDU_REQUEST_TIMEOUT"] = "1";
    req.timeoutMs = 10000;
    const vztest::CgiRun res = vztest::runCgi(req);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find(row.expected), std::string::npos) << res.out;
    if (!row.fifo.empty()) {
      std::remove(config_.file(row.fifo).c_str());
      if (!saved.empty()) config_.write(row.fifo, saved);
    }
  }
}

// A symbolic link planted in place of a configuration file, the trace file, FORCETRACE's
// proxytrace.txt or the audit log is never followed: the file it points to (root's own, say) is
// neither read nor written, and the request is served as without that file.
TEST_F(Entry, LinksInPlaceOfFilesAreNeverFollowed) {
  ASSERT_EQ(utilUpdatePasswordFile("admin", "s3cret"), 0);
  vztest::TempDir elsewhere;
  const std::string target = elsewhere.file("private");
  const std::string targetText =
      "DEFAULTSERVERADDRESS=planted.example\nDEFAULTSERVERPORT=1\nCGIURL=/planted\n";
  struct Row {
    std::string name;
    std::string link;     // where the link is planted
    std::string options;  // the options file, when it is not the link
    std::string query;
    std::string expected;  // in the page
    std::string err;       // standard error
  };
  const std::string idShown = "NAME=\"ID\" VALUE=\"admin\">";
  const Row rows[] = {
      {"options file", config_.file("vozarudu.cfg"), "", "JUMP=1",
       "<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>", ""},
      {"password file", config_.file(".zvtpswd"), "CGIURL=/c\n", "CONFIG=1",
       "NAME=\"ID\" VALUE=\"\">", ""},
      {"trace file", work_.file("trace.txt"),
       "TRACEFILE=" + work_.file("trace.txt") + "\nCGIURL=/c\n", "CONFIG=1", idShown,
       "vozarudu: cannot open the trace file " + work_.file("trace.txt") +
           ": a symbolic link, which is not followed (running as user " + accountName() +
           "); nothing is traced\n"},
      {"proxytrace.txt", work_.file("proxytrace.txt"), "CGIURL=/c\n", "FORCETRACE=1&CONFIG=1",
       idShown,
       "vozarudu: cannot open the trace file proxytrace.txt in " + work_.path() +
           ": a symbolic link, which is not followed (running as user " + accountName() +
           "); nothing is traced\n"},
      {"audit log", work_.file("audit.log"), "CGIURL=/c\n", "CONFIG=1", idShown,
       "vozarudu: audit log " + work_.file("audit.log") +
           ": a symbolic link, which is not followed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    elsewhere.write("private", targetText);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::remove(config_.file("vozarudu.cfg").c_str());
    if (!row.options.empty()) config_.write("vozarudu.cfg", row.options);
    const std::string saved = config_.read(".zvtpswd");
    std::remove(row.link.c_str());
    ASSERT_EQ(symlink(target.c_str(), row.link.c_str()), 0);

    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = "GET";
    req.env["SCRIPT_NAME"] = "/cgi-bin/vozarudu";
    req.env["QUERY_STRING"] = row.query;
    req.env["VOZARUDU_AUDIT_LOG"] = work_.file("audit.log");
    const vztest::CgiRun res = vztest::runCgi(req);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find(row.expected), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("planted"), std::string::npos) << res.out;
    EXPECT_EQ(res.err, row.err);
    EXPECT_EQ(elsewhere.read("private"), targetText);

    std::remove(row.link.c_str());
    if (row.link == config_.file(".zvtpswd")) config_.write(".zvtpswd", saved);
  }
}

// The proxy's own pages, from the shipped templates, through the real GET dispatch.
TEST_F(Entry, OwnPagesFromShippedTemplates) {
  ASSERT_EQ(utilUpdatePasswordFile("admin", "s3cret"), 0);
  // A default server only shows in the form; without one the bare request gets the jump page.
  const std::string withServer =
      "DEFAULTSERVERADDRESS=<adminhost>\nDEFAULTSERVERPORT=1580\nTRACEFILE=null\nCGIURL=\n";
  const std::string noServer = "TRACEFILE=null\n";
  struct Row {
    std::string options;
    std::string query;
    std::vector<std::string> fragments;
  };
  const std::string form = "\n<FORM METHOD=GET ACTION=/cgi-bin/vozarudu>\n";
  const Row rows[] = {
      {noServer, "", {"<TITLE>vozarudu - Choose a server</TITLE>", form, "NAME=\"SERVER\"", "?CONFIG=1"}},
      {withServer, "JUMP=1", {"<TITLE>vozarudu - Choose a server</TITLE>", form}},
      {withServer, "CONFIG=1",
       {"<TITLE>vozarudu - Proxy setup</TITLE>", "\n<FORM METHOD=POST ACTION=/cgi-bin/vozarudu>\n",
        "\n<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>\n"
        "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"ID\" VALUE=\"admin\">\n",
        "\n<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 NAME=\"PSWD\" VALUE=\"\" "
        "autocomplete=\"new-password\">\n",
        "\n<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DADDRESS\" VALUE=\"&lt;adminhost&gt;\">\n"
        "</LABEL>\n<LABEL>Server port<BR>\n"
        "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"DPORT\" VALUE=\"1580\">\n",
        "?JUMP=1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    const vztest::CgiRun res = run("GET", r.options, r.query);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.out.starts_with(vztest::kPageHeader + "<!DOCTYPE html>\n")) << res.out;
    for (const std::string& f : r.fragments) EXPECT_NE(res.out.find(f), std::string::npos) << f;
    EXPECT_EQ(res.out.find("<!--"), std::string::npos);
    EXPECT_EQ(res.out.find("s3cret"), std::string::npos);
    // The shipped templates end with a newline: one more, empty, line.
    EXPECT_TRUE(res.out.ends_with("</HTML>\n\n"));
  }
}

// A product file that is no file used to hang every request; now each request gets the error
// page, and the error log says which file.
TEST_F(Entry, ProductFileThatCannotBeReadGivesTheErrorPage) {
  std::filesystem::remove(work_.file("prodname.txt"));
  std::filesystem::create_directory(work_.file("prodname.txt"));
  vztest::CgiRequest req = vztest::proxyRequest(work_.path());
  req.env["REQUEST_METHOD"] = "GET";
  req.env["QUERY_STRING"] = "JUMP=1";
  req.timeoutMs = 5000;
  const vztest::CgiRun res = vztest::runCgi(req);
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.out, vztest::errorPage("Unable to read file prodname.txt.  Errno=21",
                                       vztest::kEmptyOptionsTable, "vozarudu", "1.0", 500));
  EXPECT_NE(res.err.find("prodname.txt"), std::string::npos) << res.err;
}

}  // namespace
