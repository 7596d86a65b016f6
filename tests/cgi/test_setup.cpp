// The proxy's own commands and the web setup, run as the web server runs the program: which
// command answers, what the setup stores, what it refuses, and the page it ends with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cgi/relay_support.h"
#include "config/password_file.h"

namespace {

using vztest::kRelayHeader;
using vztest::shippedErrorPage;

// Key order matches what the program writes; unlike the shell tests' helper, the trace comes last
// and defaults to empty.
std::string optionsFile(const std::string& server, const std::string& port,
                        const std::string& cgiUrl, const std::string& trace = "") {
  return "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" + port + "\nTRACEFILE=" + trace +
         "\nCGIURL=" + cgiUrl + "\n";
}

struct Credentials {
  int rc;
  std::string id, password;
};

// Buffers of 65 chars hold the 64-character maximum plus the terminator; rc is whatever
// psReadPswdFile returns.
Credentials storedCredentials() {
  char id[65] = "";
  char password[65] = "";
  const int rc = psReadPswdFile(id, password);
  return {rc, id, password};
}

// 0 when stat fails, so a missing file compares equal only to another missing file.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Setup : public vztest::RelayTest {
 protected:
  // The page the proxy answers JUMP with, reflecting the settings stored at the time of the call.
  std::string jumpPage() { return get("JUMP=1").out; }
};

TEST_F(Setup, StoresTheSettingsAndLandsOnTheDefaultServer) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  // The password file is removed so that the credentials read below can only come from this setup.
  std::remove(config_.file(".zvtpswd").c_str());
  // As the browser sends the form: "/cgi%2Dbin" typed, escaped once more by the browser.
  const vztest::CgiRun run = get("SETUP=SETUP&ID=ADMIN&PSWD=secret&CGIURL=%2Fcgi%252Dbin"
                                 "&DADDRESS=127.0.0.1&DPORT=" + server.portText());
  EXPECT_EQ(run.status, 0);
  // The CGI URL is decoded twice: "%2Fcgi%252Dbin" becomes "/cgi%2Dbin" and then "/cgi-bin". The
  // proxy's directory is then appended, giving "/cgi-bin/derezadud".
  EXPECT_EQ(config_.read("vozarudu.cfg"),
            optionsFile("127.0.0.1", server.portText(), "/cgi-bin/derezadud"));
  const Credentials cred = storedCredentials();
  EXPECT_EQ(cred.rc, 0);
  EXPECT_EQ(cred.id, "ADMIN");
  EXPECT_EQ(cred.password, "secret");
  // The setup ends by relaying URL=/ to the new default server, so the response is that server's
  // page, led by the relay header.
  ASSERT_EQ(run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << run.out;
  EXPECT_NE(run.out.find("<tr><td>path</td><td><code>/</code></td></tr>"), std::string::npos);
  EXPECT_NE(run.out.find("<tr><td>PROXYURL</td><td><code>/cgi-bin/derezadud</code></td></tr>"),
            std::string::npos);
}

// JUMPX with a SERVER gives the same page as JUMP. The 25 characters compared are exactly
// "Content-type: text/html\n\n".
TEST_F(Setup, CommandPagesAndTheirOrder) {
  setOptions("", "", "/cgi-bin/derezadud");
  const std::string jump = jumpPage();
  ASSERT_EQ(jump.compare(0, 25, "Content-type: text/html\n\n"), 0) << jump;
  EXPECT_EQ(get("JUMPX=1&SERVER=h:1").out, jump);

  const vztest::CgiRun form = get("CONFIG=1");
  EXPECT_EQ(form.out.compare(0, 25, "Content-type: text/html\n\n"), 0) << form.out;
  EXPECT_NE(form.out.find("<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>"), std::string::npos);
  // The form shows the stored ID, ADMIN, that the fixture's password file holds.
  EXPECT_NE(form.out.find("\"ADMIN\""), std::string::npos) << form.out;

  // The first command in the list decides; FORCETRACE before it still starts the trace.
  EXPECT_EQ(get("CONFIG=1&FORCETRACE=1").out, form.out);
  // With CONFIG first, FORCETRACE is never reached and no trace file appears. With FORCETRACE
  // first the trace starts and CONFIG still answers.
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
  // 54 characters plus "/derezadud" (10 characters) make 64, the field's limit.
  const std::string longest = std::string(54, 'c');  // 64 characters with "/derezadud"
  // Rows: the proxy's directory is appended unless the URL already contains "/derezadud". Empty
  // ID, PSWD and CGIURL fields keep the stored values, but an empty DPORT clears the port. IDENT
  // sets the stored ID in the same way as ID. A 64-character password is stored.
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are reset to known contents before every row, so the rows are independent.
    config_.write("vozarudu.cfg", row.options);
    ASSERT_EQ(psWritePswdFile("ADMIN", "SECRET"), 0);
    const vztest::CgiRun run = get(row.query);
    // The expected page is computed after the run, so it reflects whatever the row stored.
    EXPECT_EQ(run.out, jumpPage());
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
  // An unchanged inode, together with unchanged contents, shows neither file was replaced. A
  // missing file gives 0 both times.
  const ino_t optionsInode = inodeOf(config_.file("vozarudu.cfg"));
  const ino_t passwordInode = inodeOf(config_.file(".zvtpswd"));
  const vztest::CgiRun run = get(
      "SETUP=SETUP&ID=ADMIN&PSWD=&CGIURL=%2Fcgi-bin%2Fderezadud&DADDRESS=&DPORT=");
  EXPECT_EQ(run.out, jumpPage());
  EXPECT_EQ(inodeOf(config_.file("vozarudu.cfg")), optionsInode);
  EXPECT_EQ(inodeOf(config_.file(".zvtpswd")), passwordInode);
  EXPECT_EQ(config_.read("vozarudu.cfg"), options);
}

// Values that do not fit a 64-character field are refused whole: nothing is stored, and the
// error page is the whole response.
TEST_F(Setup, RefusesValuesLongerThanTheirFields) {
  const std::string options = optionsFile("h", "1580", "/cgi-bin/derezadud");
  config_.write("vozarudu.cfg", options);
  const std::string passwordFile = config_.read(".zvtpswd");
  const std::string table = vztest::optionsTable("/cgi-bin/derezadud", "h", "1580");
  struct Row {
    std::string field, query;
  };
  // Each row puts a valid field before the long one (PSWD=NEW, ID=NEW, DPORT=1) to show that
  // nothing before the refusal is kept. The 55-character CGI URL is refused because "/derezadud"
  // would make it 65.
  const Row rows[] = {
      {"ID", "SETUP=1&PSWD=NEW&ID=" + std::string(65, 'i')},
      {"PSWD", "SETUP=1&ID=NEW&PSWD=" + std::string(65, 'p')},
      {"CGIURL", "SETUP=1&DPORT=1&CGIURL=" + std::string(55, 'c')},
      {"DADDRESS", "SETUP=1&DADDRESS=" + std::string(65, 'a')},
      {"DPORT", "SETUP=1&DPORT=" + std::string(65, '1')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    const vztest::CgiRun run = get(row.query);
    // The refusal is the whole response; no jump page follows it, unlike the line-end refusals
    // below.
    EXPECT_EQ(run.out, shippedErrorPage("The value given for " + row.field +
                                            " is longer than 64 characters.  Nothing was "
                                            "changed.\n",
                                        table));
    EXPECT_EQ(config_.read("vozarudu.cfg"), options);
    EXPECT_EQ(config_.read(".zvtpswd"), passwordFile);
  }
}

// Line ends inside a value would forge lines of the files: the file stays as it was, the error
// page says so, and the page of the settings still in force follows.
TEST_F(Setup, RefusesLineEndsInStoredValues) {
  const std::string options = optionsFile("", "", "/cgi-bin/derezadud");
  config_.write("vozarudu.cfg", options);
  const std::string passwordFile = config_.read(".zvtpswd");
  // Taken before the attempts, since the settings in force must not change.
  const std::string jump = jumpPage();

  // %0A is a line feed inside DADDRESS; the port that follows is not stored either.
  const vztest::CgiRun forged = get("SETUP=1&DADDRESS=h%0ADEFAULTSERVERPORT=1&DPORT=2");
  EXPECT_EQ(forged.out,
            shippedErrorPage("An error occured while updating the default options.\n") + jump);
  EXPECT_EQ(config_.read("vozarudu.cfg"), options);

  // %0D is a carriage return in the ID. The password file keeps its old contents, and the options
  // file's error is not repeated here.
  const vztest::CgiRun badId = get("SETUP=1&ID=A%0DB&PSWD=x");
  EXPECT_EQ(badId.out,
            shippedErrorPage("An error occured while updating the password file\n") + jump);
  EXPECT_EQ(config_.read(".zvtpswd"), passwordFile);
}

TEST_F(Setup, ForcedTraceNeverShowsAPassword) {
  setOptions("", "", "/cgi-bin/derezadud");
  const vztest::CgiRun run = get("FORCETRACE=1&SETUP=1&ID=ADMIN&PSWD=n3wpass");
  EXPECT_EQ(run.out, jumpPage());
  EXPECT_EQ(storedCredentials().password, "n3wpass");
  // normalizeTrace turns the varying part of each line's prefix into "N", so the lines can be
  // compared as fixed text.
  const std::string trace = vztest::normalizeTrace(work_.read("proxytrace.txt"));
  EXPECT_EQ(trace.find("n3wpass"), std::string::npos) << trace;
  // Neither the new password nor the one the fixture stored may appear anywhere in the trace.
  EXPECT_EQ(trace.find(vztest::kAdminPassword), std::string::npos) << trace;
  // In the query line the password is masked as five asterisks and the other fields are listed as
  // name=value followed by a comma.
  EXPECT_NE(trace.find("(vozarudu, N) Query was: FORCETRACE=1,SETUP=1,ID=ADMIN,PSWD=*****,\n"
                       "(vozarudu, N) Configuring the server via the ?config option"
                       "(vozarudu, N) Updating nodename and password\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("(vozarudu, N) Nodename and password updated rc=0\n"), std::string::npos);
}

}  // namespace
