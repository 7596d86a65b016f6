// The proxy's own commands and the web setup, run as the web server runs the program: which
// command answers, what the setup stores, what it refuses, and the page it ends with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "support/relay_support.h"
#include "config/password_file.h"
#include "support/fsfault.h"

namespace {

using vztest::kRelayHeader;
using vztest::shippedErrorPage;

std::string optionsFile(const std::string& server, const std::string& port,
                        const std::string& cgiUrl, const std::string& trace = "") {
  return "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" + port + "\nTRACEFILE=" + trace +
         "\nCGIURL=" + cgiUrl + "\n";
}

struct Credentials {
  int rc;
  std::string id, password;
};

Credentials storedCredentials() {
  char id[65] = "";
  char password[65] = "";
  const int rc = psReadPswdFile(id, password);
  return {rc, id, password};
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The answer to a setup that stored what it was given: the browser is sent on to SAVED.
std::string savedRedirect(const std::string& location) {
  return "Status: 303 See Other\nLocation: " + location + "\n" + vztest::kPageHeader +
         "<a href=\"" + location + "\">Settings saved</a>\n";
}

const std::string kSavedNotice = "<P role=\"status\"><B>Settings saved</B></P>\n";

bool isSavedRedirect(const std::string& out) {
  return out.starts_with("Status: 303 See Other\nLocation: ") &&
         out.find("?SAVED=1\n") != std::string::npos;
}

class Setup : public vztest::RelayTest {
 protected:
  std::string jumpPage() { return get("JUMP=1").out; }

  // A request with extra CGI variables (the browser's headers).
  vztest::CgiRun request(const std::string& method, const std::string& query,
                         const std::map<std::string, std::string>& headers,
                         const std::string& body = "") {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = method;
    req.env["QUERY_STRING"] = query;
    if (!body.empty()) req.env["CONTENT_LENGTH"] = std::to_string(body.size());
    req.stdinData = body;
    for (const auto& [name, value] : headers) req.env[name] = value;
    return vztest::runCgi(req);
  }
};

TEST_F(Setup, StoresTheSettingsAndLandsOnTheDefaultServer) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  std::remove(config_.file(".zvtpswd").c_str());
  // As the browser sends the form: "/cgi%2Dbin" typed, escaped once more by the browser.
  const vztest::CgiRun run = get("SETUP=SETUP&ID=ADMIN&PSWD=secret&CGIURL=%2Fcgi%252Dbin"
                                 "&DADDRESS=127.0.0.1&DPORT=" + server.portText());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(config_.read("vozarudu.cfg"),
            optionsFile("127.0.0.1", server.portText(), "/cgi-bin/derezadud"));
  const Credentials cred = storedCredentials();
  EXPECT_EQ(cred.rc, 0);
  EXPECT_EQ(cred.id, "ADMIN");
  EXPECT_EQ(cred.password, "secret");
  // The browser is sent on, so the form's values leave its address bar and history.
  EXPECT_EQ(run.out, savedRedirect("/cgi-bin/derezadud?SAVED=1"));

  // Where the redirect leads: the default server's start page, with the notice in front and
  // the relayed page otherwise byte for byte as without it.
  const vztest::CgiRun saved = get("SAVED=1");
  const vztest::CgiRun plain = get("");
  ASSERT_EQ(plain.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << plain.out;
  EXPECT_NE(plain.out.find("<tr><td>path</td><td><code>/</code></td></tr>"), std::string::npos);
  EXPECT_NE(plain.out.find("<tr><td>PROXYURL</td><td><code>/cgi-bin/derezadud</code></td></tr>"),
            std::string::npos);
  // The stand-in's status page counts sessions and its uptime: those rows differ between runs.
  const auto steady = [](std::string page) {
    for (const char* label : {"<b>Proxy sessions</b>", "<b>Up for</b>", "<b>Started</b>"}) {
      const std::size_t at = page.find(label);
      if (at == std::string::npos) continue;
      const std::size_t begin = page.rfind('\n', at) + 1;
      page.erase(begin, page.find('\n', at) + 1 - begin);
    }
    return page;
  };
  EXPECT_EQ(steady(saved.out),
            steady(kRelayHeader + kSavedNotice + plain.out.substr(kRelayHeader.size())));
}

// The setup form posts, so that the password stays out of the address bar, the history and the
// web server's logs. A body that is the form's (a SETUP pair, no SERVER pair) is applied as the
// form's query is: decoded pair by pair, stored, answered with the redirect, its password never
// traced; values it cannot store are refused the same way.
TEST_F(Setup, PostedFormIsAppliedAsItsQueryIs) {
  setOptions("", "", "/cgi-bin/derezadud", "trace.txt");
  const vztest::CgiRun run = request(
      "POST", "", {},
      "SETUP=SETUP&ID=ADMIN2&PSWD=Ab%26c%3DTail+Secret%2B7&CGIURL=%2Fcgi%2Dbin&DADDRESS=h"
      "&DPORT=1580\r\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, savedRedirect("/cgi-bin/derezadud?SAVED=1"));
  EXPECT_EQ(config_.read("vozarudu.cfg"),
            optionsFile("h", "1580", "/cgi-bin/derezadud", "trace.txt"));
  const Credentials cred = storedCredentials();
  EXPECT_EQ(cred.id, "ADMIN2");
  EXPECT_EQ(cred.password, "Ab&c=Tail Secret+7");
  const std::string trace = work_.read("trace.txt");
  EXPECT_EQ(trace.find("Tail"), std::string::npos) << trace;

  const vztest::CgiRun refused = request("POST", "", {}, "setup=1&DPORT=80x");
  EXPECT_EQ(refused.out,
            shippedErrorPage("The value given for DPORT is not a port number (1 to 65535).  "
                             "Nothing was changed.\n",
                             vztest::optionsTable("/cgi-bin/derezadud", "h", "1580"), 400,
                             "/cgi-bin/derezadud"));
  EXPECT_EQ(config_.read("vozarudu.cfg"),
            optionsFile("h", "1580", "/cgi-bin/derezadud", "trace.txt"));
}

TEST_F(Setup, RedirectGoesToTheProgramsOwnUrl) {
  setOptions("", "", "/cgi-bin/derezadud");
  // SCRIPT_NAME is the URL the browser used; bytes that may not stand in a header are escaped.
  const vztest::CgiRun run =
      request("GET", "SETUP=1&ID=ADMIN", {{"SCRIPT_NAME", "/cgi bin/\"x\""}});
  EXPECT_EQ(run.out.substr(0, run.out.find(vztest::kPageHeader)),
            "Status: 303 See Other\nLocation: /cgi%20bin/%22x%22?SAVED=1\n");

  // Without a default server the redirect ends on the jump page, the notice after its BODY.
  const std::string jump = jumpPage();
  const std::string saved = get("SAVED=1").out;
  const std::size_t body = jump.find("<BODY>\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(saved, jump.substr(0, body + 7) + kSavedNotice + jump.substr(body + 7));
}

TEST_F(Setup, CommandPagesAndTheirOrder) {
  setOptions("", "", "/cgi-bin/derezadud");
  const std::string jump = jumpPage();
  ASSERT_TRUE(jump.starts_with(vztest::kPageHeader)) << jump;
  EXPECT_EQ(get("JUMPX=1&SERVER=h:1").out, jump);

  const vztest::CgiRun form = get("CONFIG=1");
  EXPECT_TRUE(form.out.starts_with(vztest::kPageHeader)) << form.out;
  EXPECT_NE(form.out.find("<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>"), std::string::npos);
  EXPECT_NE(form.out.find("\"ADMIN\""), std::string::npos) << form.out;

  // The first command in the list decides; FORCETRACE before it still starts the trace.
  EXPECT_EQ(get("CONFIG=1&FORCETRACE=1").out, form.out);
  EXPECT_FALSE(work_.exists("proxytrace.txt"));
  EXPECT_EQ(get("FORCETRACE=1&CONFIG=1").out, form.out);
  EXPECT_TRUE(work_.exists("proxytrace.txt"));
}

TEST_F(Setup, AppliesTheFormFieldByField) {
  struct Row {
    std::string name;
    std::string options;  // options file before; the password file holds ADMIN / SECRET
    std::string query;
    std::string optionsAfter;
    std::string idAfter, passwordAfter;
  };
  const std::string before = optionsFile("", "", "/cgi-bin/derezadud");
  const std::string longest = "/" + std::string(53, 'c');  // 64 characters with "/derezadud"
  const Row rows[] = {
      {"CGI URL gets the proxy's directory", before, "SETUP=1&CGIURL=/cgi-bin",
       optionsFile("", "", "/cgi-bin/derezadud"), "ADMIN", "SECRET"},
      {"CGI URL already under it", before, "SETUP=1&CGIURL=/x/derezadud/y",
       optionsFile("", "", "/x/derezadud/y"), "ADMIN", "SECRET"},
      {"longest CGI URL that fits", before, "SETUP=1&CGIURL=" + longest,
       optionsFile("", "", longest + "/derezadud"), "ADMIN", "SECRET"},
      {"empty ID, password and CGI URL are ignored", before, "SETUP=1&ID=&PSWD=&CGIURL=", before,
       "ADMIN", "SECRET"},
      {"empty PSWD keeps the password, a new ID is stored with it", before,
       "SETUP=1&IDENT=OTHER&PSWD=", before, "OTHER", "SECRET"},
      {"empty DPORT clears the port", optionsFile("h", "1580", "/c/derezadud"),
       "SETUP=1&DPORT=&DADDRESS=h2", optionsFile("h2", "", "/c/derezadud"), "ADMIN", "SECRET"},
      {"a value of exactly 64 characters", before, "SETUP=1&PSWD=" + std::string(64, 'p'), before,
       "ADMIN", std::string(64, 'p')},
      // As a browser sends "Ab&c=Tail Secret+7": every character is stored as typed.
      {"a password with & = + and a blank", before, "SETUP=1&PSWD=Ab%26c%3DTail+Secret%2B7",
       before, "ADMIN", "Ab&c=Tail Secret+7"},
      {"a port number", before, "SETUP=1&DPORT=65535&DADDRESS=h",
       optionsFile("h", "65535", "/cgi-bin/derezadud"), "ADMIN", "SECRET"},
      // A stored port with a blank after it comes back from the form as it is.
      {"a port with blanks around it", before, "SETUP=1&DPORT=+1580+&DADDRESS=h",
       optionsFile("h", " 1580 ", "/cgi-bin/derezadud"), "ADMIN", "SECRET"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.write("vozarudu.cfg", row.options);
    ASSERT_EQ(psWritePswdFile("ADMIN", "SECRET"), 0);
    const vztest::CgiRun run = get(row.query);
    EXPECT_TRUE(isSavedRedirect(run.out)) << run.out;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(config_.read("vozarudu.cfg"), row.optionsAfter);
    const Credentials cred = storedCredentials();
    EXPECT_EQ(cred.id, row.idAfter);
    EXPECT_EQ(cred.password, row.passwordAfter);
  }
}

TEST_F(Setup, UnchangedFormWritesNoFile) {
  const std::string options = optionsFile("", "", "/cgi-bin/derezadud");
  config_.write("vozarudu.cfg", options);
  const ino_t optionsInode = inodeOf(config_.file("vozarudu.cfg"));
  const ino_t passwordInode = inodeOf(config_.file(".zvtpswd"));
  const vztest::CgiRun run = get(
      "SETUP=SETUP&ID=ADMIN&PSWD=&CGIURL=%2Fcgi-bin%2Fderezadud&DADDRESS=&DPORT=");
  EXPECT_EQ(run.out, savedRedirect("/cgi-bin/derezadud?SAVED=1"));
  EXPECT_EQ(inodeOf(config_.file("vozarudu.cfg")), optionsInode);
  EXPECT_EQ(inodeOf(config_.file(".zvtpswd")), passwordInode);
  EXPECT_EQ(config_.read("vozarudu.cfg"), options);
}

// Values that do not fit a 64-character field, ports that are no port and line ends that would
// forge lines of the files are refused whole: nothing is stored, and the error page (400) is the
// whole response.
TEST_F(Setup, RefusesValuesItCannotStore) {
  const std::string options = optionsFile("h", "1580", "/cgi-bin/derezadud");
  config_.write("vozarudu.cfg", options);
  const std::string passwordFile = config_.read(".zvtpswd");
  const std::string table = vztest::optionsTable("/cgi-bin/derezadud", "h", "1580");
  const std::string tooLong = "is longer than 64 characters";
  const std::string noPort = "is not a port number (1 to 65535)";
  const std::string lineEnd = "holds a line end";
  const std::string notAPath = "is not an absolute path on this web server (such as /cgi-bin)";
  struct Row {
    std::string field, query, why;
  };
  const Row rows[] = {
      {"ID", "SETUP=1&PSWD=NEW&ID=" + std::string(65, 'i'), tooLong},
      {"PSWD", "SETUP=1&ID=NEW&PSWD=" + std::string(65, 'p'), tooLong},
      {"CGIURL", "SETUP=1&DPORT=1&CGIURL=" + std::string(55, 'c'), tooLong},
      {"DADDRESS", "SETUP=1&DADDRESS=" + std::string(65, 'a'), tooLong},
      {"DPORT", "SETUP=1&DPORT=" + std::string(65, '1'), tooLong},
      {"DPORT", "SETUP=1&DADDRESS=new&DPORT=0", noPort},
      {"DPORT", "SETUP=1&DPORT=65536", noPort},
      {"DPORT", "SETUP=1&DPORT=80x", noPort},
      {"DPORT", "SETUP=1&DPORT=%2B80", noPort},
      {"DPORT", "SETUP=1&DPORT=15+80", noPort},
      {"DADDRESS", "SETUP=1&DADDRESS=h%0ADEFAULTSERVERPORT=1&DPORT=2", lineEnd},
      {"ID", "SETUP=1&ID=A%0DB&PSWD=x", lineEnd},
      // Every link of every relayed page and the form actions are made from the CGI URL: it
      // must stay a path on this web server, with no scheme and no other host.
      {"CGIURL", "SETUP=1&CGIURL=javascript:alert(document.domain)//", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=%2F%2Fevil.example", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=%5Cevil.example", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=/%5Cevil.example", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=http://evil.example/cgi-bin", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=cgi-bin", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=/cgi+bin", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=/x%22%3E%3Cscript%3E", notAPath},
      {"CGIURL", "SETUP=1&CGIURL=/x%09/", notAPath},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const vztest::CgiRun run = get(row.query);
    EXPECT_EQ(run.out, shippedErrorPage("The value given for " + row.field + " " + row.why +
                                            ".  Nothing was changed.\n",
                                        table, 400, "/cgi-bin/derezadud"));
    EXPECT_EQ(config_.read("vozarudu.cfg"), options);
    EXPECT_EQ(config_.read(".zvtpswd"), passwordFile);
  }
}

// Under an allow-list a new default server outside it is refused and nothing is stored; one
// inside it, and a setup that leaves a refused default server as it is, go through.
TEST_F(Setup, DefaultServerOutsideTheAllowListIsRefused) {
  const std::string options = optionsFile("h", "1580", "/cgi-bin/derezadud");
  config_.write("vozarudu.cfg", options);
  const std::string passwordFile = config_.read(".zvtpswd");
  const std::map<std::string, std::string> allowList = {
      {"VOZARUDU_ALLOWED_SERVERS", "good.example:1580, [::1]"}};

  const vztest::CgiRun refused = request("GET", "SETUP=1&DADDRESS=evil.example&DPORT=22", allowList);
  EXPECT_TRUE(refused.out.starts_with("Status: 403")) << refused.out;
  EXPECT_NE(refused.out.find("The server evil.example:22 is not allowed by this proxy's "
                             "configuration.  Nothing was changed."),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(config_.read("vozarudu.cfg"), options);

  const vztest::CgiRun ipv6 = request("GET", "SETUP=1&DADDRESS=%3A%3A2&DPORT=1580", allowList);
  EXPECT_NE(ipv6.out.find("The server [::2]:1580 is not allowed"), std::string::npos) << ipv6.out;
  EXPECT_EQ(config_.read("vozarudu.cfg"), options);

  // The stored "h:1580" is outside the list too, but a setup of the password alone keeps it.
  const vztest::CgiRun password = request("GET", "SETUP=1&ID=ADMIN&PSWD=n3w", allowList);
  EXPECT_TRUE(isSavedRedirect(password.out)) << password.out;
  EXPECT_NE(config_.read(".zvtpswd"), passwordFile);

  const vztest::CgiRun allowed =
      request("GET", "SETUP=1&DADDRESS=good.example&DPORT=1580", allowList);
  EXPECT_TRUE(isSavedRedirect(allowed.out)) << allowed.out;
  EXPECT_NE(config_.read("vozarudu.cfg").find("DEFAULTSERVERADDRESS=good.example\n"),
            std::string::npos);
}

// A file that cannot be written gives the error page alone, naming each such file and the
// reason; the old file stays. The other file is still written: a setup's credentials are not
// lost because the options file could not be replaced. A write limit stops root too.
TEST_F(Setup, FileThatCannotBeWrittenIsNamedWithTheReason) {
  const std::string options = optionsFile("h", "1580", "/cgi-bin/derezadud");
  const std::string table = vztest::optionsTable("/cgi-bin/derezadud", "h", "1580");
  const std::string optionsText = "An error occured while updating the default options.\n";
  const std::string passwordText = "An error occured while updating the password file\n";
  const auto failure = [this](const std::string& text, const std::string& file) {
    return text + "<br>\nThe file " + config_.file(file) + " could not be written: File too large\n";
  };
  struct Row {
    std::string name, query;
    rlim_t limit;              // bytes a file may grow to
    std::string message;       // the error page's reason text
    std::string logged;        // a file the error log names
    bool passwordKept;
  };
  // The new options file is 88 bytes long, the new password file 70.
  const std::string both = "SETUP=1&DADDRESS=newhost&DPORT=1580&ID=NEWID&PSWD=newpassword";
  const Row rows[] = {
      {"options file", "SETUP=1&DADDRESS=newhost&DPORT=1580", 8,
       failure(optionsText, "vozarudu.cfg"), "vozarudu.cfg", true},
      {"password file", "SETUP=1&ID=NEWID&PSWD=newpassword", 8,
       failure(passwordText, ".zvtpswd"), ".zvtpswd", true},
      {"both files", both, 8,
       failure(optionsText, "vozarudu.cfg") + failure(passwordText, ".zvtpswd"), ".zvtpswd", true},
      {"options file only, credentials still stored", both, 80,
       failure(optionsText, "vozarudu.cfg"), "vozarudu.cfg", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.write("vozarudu.cfg", options);
    ASSERT_EQ(psWritePswdFile("ADMIN", "SECRET"), 0);
    const std::string passwordFile = config_.read(".zvtpswd");
    vztest::CgiRun run;
    {
      vztest::FileSizeLimit limit(row.limit);
      run = get(row.query);
    }
    EXPECT_EQ(run.out, shippedErrorPage(row.message, table, 500, "/cgi-bin/derezadud"));
    EXPECT_NE(run.err.find("cannot write " + config_.file(row.logged) + ": File too large"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(config_.read("vozarudu.cfg"), options);
    if (row.passwordKept) {
      EXPECT_EQ(config_.read(".zvtpswd"), passwordFile);
    } else {
      const Credentials cred = storedCredentials();
      EXPECT_EQ(cred.id, "NEWID");
      EXPECT_EQ(cred.password, "newpassword");
    }
  }
}

// A page of another site must not make the administrator's browser change the settings or post
// a form to a server; the browser's Sec-Fetch-Site and Origin headers tell. Navigation by GET,
// and clients that send neither header, are not affected.
TEST_F(Setup, RequestsFromOtherSitesAreRefused) {
  const std::string options = optionsFile("", "", "/cgi-bin/derezadud");
  const std::string refusal =
      shippedErrorPage("This request was sent by a page of another site, so the proxy refused "
                       "it: settings and forms are only taken from the proxy's own pages.<br>\n"
                       "Open the proxy's page yourself and submit the form from there.\n",
                       vztest::kEmptyOptionsTable, 403, "/cgi-bin/derezadud");
  using Headers = std::map<std::string, std::string>;
  struct Row {
    std::string name;
    Headers headers;
    bool refused;
  };
  const Row rows[] = {
      {"cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, true},
      {"same-site", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, true},
      {"foreign origin", {{"HTTP_ORIGIN", "http://evil.example"}, {"HTTP_HOST", "proxy:8080"}}, true},
      {"other port", {{"HTTP_ORIGIN", "http://proxy:8081"}, {"HTTP_HOST", "proxy:8080"}}, true},
      {"opaque origin", {{"HTTP_ORIGIN", "null"}, {"HTTP_HOST", "proxy"}}, true},
      {"origin without a host", {{"HTTP_ORIGIN", "http://proxy"}}, true},
      {"no headers", {}, false},
      {"same-origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, false},
      {"typed by the user", {{"HTTP_SEC_FETCH_SITE", "none"}}, false},
      {"own origin", {{"HTTP_ORIGIN", "http://Proxy:8080"}, {"HTTP_HOST", "proxy:8080"}}, false},
      {"own origin, default port", {{"HTTP_ORIGIN", "https://proxy"}, {"HTTP_HOST", "proxy:443"}},
       false},
      // When the browser sends Sec-Fetch-Site it decides, whatever Origin says: a page with a
      // no-referrer policy makes its own requests with "Origin: null".
      {"same-origin with an opaque origin",
       {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "null"}, {"HTTP_HOST", "proxy"}},
       false},
      {"cross-site with the proxy's own origin",
       {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "http://proxy"},
        {"HTTP_HOST", "proxy"}},
       true},
      // Behind a front proxy that rewrites Host, the public origins are named as trusted.
      {"trusted origin",
       {{"HTTP_ORIGIN", "https://Admin.Example"}, {"HTTP_HOST", "127.0.0.1:8080"},
        {"VOZARUDU_TRUSTED_ORIGINS", "https://other.example, https://admin.example:443"}},
       false},
      {"origin not among the trusted ones",
       {{"HTTP_ORIGIN", "http://admin.example"}, {"HTTP_HOST", "127.0.0.1:8080"},
        {"VOZARUDU_TRUSTED_ORIGINS", "https://admin.example"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.write("vozarudu.cfg", options);
    const vztest::CgiRun setup = request("GET", "SETUP=1&DADDRESS=h&DPORT=1580", row.headers);
    const vztest::CgiRun posted = request("POST", "", row.headers, "SERVER=h&URL=/x&A=1");
    if (row.refused) {
      EXPECT_EQ(setup.out, refusal);
      EXPECT_EQ(config_.read("vozarudu.cfg"), options);
      EXPECT_EQ(posted.out, refusal);
    } else {
      EXPECT_TRUE(isSavedRedirect(setup.out)) << setup.out;
      EXPECT_EQ(config_.read("vozarudu.cfg"), optionsFile("h", "1580", "/cgi-bin/derezadud"));
      EXPECT_EQ(posted.out.find("Status: 403"), std::string::npos) << posted.out;
    }
    // The setup form's own POST is refused and applied as its query is.
    config_.write("vozarudu.cfg", options);
    const vztest::CgiRun postedSetup =
        request("POST", "", row.headers, "SETUP=SETUP&DADDRESS=h2&DPORT=1581");
    if (row.refused) {
      EXPECT_EQ(postedSetup.out, refusal);
      EXPECT_EQ(config_.read("vozarudu.cfg"), options);
    } else {
      EXPECT_TRUE(isSavedRedirect(postedSetup.out)) << postedSetup.out;
      EXPECT_EQ(config_.read("vozarudu.cfg"), optionsFile("h2", "1581", "/cgi-bin/derezadud"));
    }
  }
  // A link from another site still opens the proxy's pages.
  config_.write("vozarudu.cfg", options);
  EXPECT_EQ(request("GET", "JUMP=1", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}).out, jumpPage());
}

TEST_F(Setup, ForcedTraceNeverShowsAPassword) {
  setOptions("", "", "/cgi-bin/derezadud");
  const vztest::CgiRun run = get("FORCETRACE=1&SETUP=1&ID=ADMIN&PSWD=n3wpass");
  EXPECT_TRUE(isSavedRedirect(run.out)) << run.out;
  EXPECT_EQ(storedCredentials().password, "n3wpass");
  const std::string trace = vztest::normalizeTrace(work_.read("proxytrace.txt"));
  EXPECT_EQ(trace.find("n3wpass"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(vztest::kAdminPassword), std::string::npos) << trace;
  EXPECT_NE(trace.find("(vozarudu, N) Query was: FORCETRACE=1,SETUP=1,ID=ADMIN,PSWD=*****,\n"
                       "(vozarudu, N) Configuring the server via the ?config option"
                       "(vozarudu, N) Updating nodename and password\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("(vozarudu, N) Nodename and password updated rc=0\n"), std::string::npos);
}

// A SETUP pair that only the decoding of the whole query makes (a hand-made URL: the form never
// sends one) is refused before anything of it is applied or traced. It used to store the
// password cut at the decoded "&" and trace the rest of it as a pair of its own.
TEST_F(Setup, SetupPairMadeByDecodingIsRefused) {
  setOptions("h", "1580", "/cgi-bin/derezadud", "trace.txt");
  const std::string options = config_.read("vozarudu.cfg");
  const std::string passwordFile = config_.read(".zvtpswd");
  const std::string refusal = shippedErrorPage(
      "This setup request was not sent the way the proxy's setup form sends it, so the proxy "
      "refused it.  Nothing was changed.<br>\nOpen the setup form and submit it from there.\n",
      vztest::optionsTable("/cgi-bin/derezadud", "h", "1580"), 400, "/cgi-bin/derezadud");
  for (const std::string query :
       {"X=1%26SETUP=SETUP&PSWD=Ab%26TailSecret7",
        "FORCETRACE=1&X=1%26setupx%3D1&ID=Ab%26TailSecret7",
        "SERVER=h:1&URL=/x%26SETUP%26DADDRESS=TailSecret7"}) {
    SCOPED_TRACE(query);
    const vztest::CgiRun run = get(query);
    EXPECT_EQ(run.out, refusal);
    EXPECT_EQ(config_.read("vozarudu.cfg"), options);
    EXPECT_EQ(config_.read(".zvtpswd"), passwordFile);
  }
  const std::string trace = work_.read("trace.txt");
  EXPECT_EQ(trace.find("TailSecret7"), std::string::npos) << trace;
}

// A password typed with "&" and "=" used to be cut at the "&", and the rest of it reached the
// trace as a pair of its own.
TEST_F(Setup, TraceShowsNoPartOfAPasswordWithSeparators) {
  setOptions("", "", "/cgi-bin/derezadud", "trace.txt");
  const vztest::CgiRun run = get("SETUP=SETUP&ID=ADMIN&PSWD=Ab%26c%3DTailSecret7");
  EXPECT_TRUE(isSavedRedirect(run.out)) << run.out;
  EXPECT_EQ(storedCredentials().password, "Ab&c=TailSecret7");
  const std::string trace = vztest::normalizeTrace(work_.read("trace.txt"));
  EXPECT_EQ(trace.find("TailSecret7"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Ab"), std::string::npos) << trace;
  EXPECT_NE(trace.find("(vozarudu, N) args are (SETUP=SETUP&ID=ADMIN&PSWD=*****)\n"),
            std::string::npos)
      << trace;
}

}  // namespace
