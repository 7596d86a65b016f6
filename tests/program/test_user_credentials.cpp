// Each web user as themselves: VOZARUDU_USER_CREDENTIALS chooses the credentials a relay logs on
// with, run as the web server runs the program against the stand-in server.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/password_file.h"
#include "config/user_credentials.h"
#include "support/relay_support.h"

namespace {

// A port that listens and never accepts: whether anyone connected shows afterwards, so a test
// can prove that nothing reached a server.
class Listener {
 public:
  // Binds the loopback address with port zero so the kernel picks a free port, then reads the
  // chosen port back with getsockname. On failure the test is marked failed but goes on.
  Listener() {
    // The socket is non-blocking so that connected() returns at once instead of waiting for a
    // client.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // A client's connection completes in the listen queue even though nobody accepts it. accept4 on
  // this non-blocking socket returns -1 when the queue is empty. Each call takes at most one
  // connection off the queue.
  bool connected() const {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class UserCredentials : public vztest::RelayTest {
 protected:
  // No default server address or port is set, so a relay goes only where the request's SERVER pair
  // points. The trace goes to trace.txt in the work directory, which
  // EachWebUserIsSeenByTheServerAsThemselves reads afterwards.
  void SetUp() override {
    RelayTest::SetUp();
    setOptions("", "", "/cgi-bin", work_.file("trace.txt"));
  }

  // An empty mode or user leaves the variable unset rather than empty, so the "" rows test a
  // missing variable. Audits go to the work directory for lastAudit. carol is in the admin list
  // and bob is not.
  vztest::CgiRun run(const std::string& mode, const std::string& user, const std::string& method,
                     const std::string& input) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    if (!mode.empty()) req.env["VOZARUDU_USER_CREDENTIALS"] = mode;
    if (!user.empty()) req.env["REMOTE_USER"] = user;
    req.env["VOZARUDU_AUDIT_LOG"] = work_.file("audit.log");
    req.env["VOZARUDU_ADMIN_USERS"] = "root-ish, carol";
    vztest::setMethodAndInput(req, method, input);
    return vztest::runCgi(req);
  }

  // The last audit line.
  std::string lastAudit() const {
    // The trailing newline is dropped first so that rfind finds the break before the last line.
    // For example, "a\nb\n" becomes "a\nb", rfind gives 1, and substr(2) is "b". An empty log
    // gives "".
    std::string log = work_.read("audit.log");
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Only exact values are accepted. A different case ("Prefer"), a trailing blank ("require ") or
// another spelling gives a 500 naming the variable, and no connection is made.
TEST_F(UserCredentials, AnInvalidSettingIsRefusedAndNeverTakenAsOff) {
  Listener server;
  for (const char* value : {"on", "Prefer", "require ", "1"}) {
    SCOPED_TRACE(value);
    const vztest::CgiRun r = run(value, "alice", "GET", "SERVER=" + server.target() + "&URL=/");
    EXPECT_TRUE(has(r.out, "Status: 500")) << r.out;
    EXPECT_TRUE(has(r.out, "VOZARUDU_USER_CREDENTIALS")) << r.out;
    // One line for the error log, which names the value.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(has(r.err, "VOZARUDU_USER_CREDENTIALS")) << r.err;
  }
  // Checked once after all four values. Any single pending connection would make this true.
  EXPECT_FALSE(server.connected());
}

TEST_F(UserCredentials, RequireRefusesBeforeAnyConnection) {
  Listener server;
  // carol has credentials of her own, so bob's refusal comes from bob having none, not from an
  // empty store.
  ASSERT_EQ(psWriteUserPswdFile("carol", "CAROL", "CPW"), 0);
  const struct {
    const char* what;
    std::string user;
    const char* says;
  } kRows[] = {
      {"a web user without credentials of their own", "bob", "the web user bob has none stored"},
      {"no REMOTE_USER", "", "no REMOTE_USER"},
      {"a name too long for a file", std::string(300, 'n'), "too long"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    for (const char* method : {"GET", "POST"}) {
      const std::string input = "SERVER=" + server.target() + "&URL=/x&A=1";
      const vztest::CgiRun r = run("require", row.user, method, input);
      EXPECT_TRUE(has(r.out, "Status: 403")) << r.out;
      EXPECT_TRUE(has(r.out, row.says)) << r.out;
      EXPECT_TRUE(has(r.out, "Nothing was sent to the server.")) << r.out;
      // Only the row with a short, real name expects the link to the setup form. The size check
      // skips the 300-character row.
      if (!row.user.empty() && row.user.size() < 100) {
        EXPECT_TRUE(has(r.out, "<a href=\"?CONFIG=1\">")) << r.out;
      }
      // No logon took place, so both audit fields are null.
      EXPECT_TRUE(has(lastAudit(), "\"admin_id\":null,\"credentials\":null")) << lastAudit();
    }
  }
  EXPECT_FALSE(server.connected());
}

TEST_F(UserCredentials, EachWebUserIsSeenByTheServerAsThemselves) {
  // BOB is a read-only account on this server. Its POST later is refused while ALICE's is run.
  vztest::DevServer server({"--account", "ALICE:APW", "--account", "BOB:BPW:readonly"});
  ASSERT_TRUE(server.running());
  ASSERT_EQ(psWriteUserPswdFile("alice", "ALICE", "APW"), 0);
  ASSERT_EQ(psWriteUserPswdFile("bob", "BOB", "BPW"), 0);
  const std::string target = "SERVER=127.0.0.1:" + server.portText();

  const struct {
    const char* mode;
    const char* user;
    const char* adminId;
    const char* credentials;
  } kRows[] = {
      {"prefer", "alice", "ALICE", "own"},
      {"require", "bob", "BOB", "own"},
      {"prefer", "dave", "ADMIN", "shared"},  // no credentials of his own: the shared ones
      {"prefer", "", "ADMIN", "shared"},
      {"off", "alice", "ADMIN", "shared"},    // off: today's behaviour, whoever asks
      {"", "alice", "ADMIN", "shared"},
  };
  // The server numbers its sessions 1, 2 and so on, one per run. So the nth row expects session n.
  int sessions = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.user);
    const vztest::CgiRun r = run(row.mode, row.user, "GET", target + "&URL=/group/activity");
    ++sessions;
    EXPECT_TRUE(has(r.out, "Proxy session " + std::to_string(sessions) +
                               " started for administrator " + row.adminId))
        << r.out;
    EXPECT_TRUE(has(lastAudit(), std::string("\"admin_id\":\"") + row.adminId +
                                     "\",\"credentials\":\"" + row.credentials + "\""))
        << lastAudit();
  }
  const std::string trace = work_.read("trace.txt");
  EXPECT_TRUE(has(trace, "Logging on with the web user's own credentials, ID (ALICE)")) << trace;
  EXPECT_TRUE(has(trace, "Logging on with the shared credentials, ID (ADMIN)")) << trace;
  // Neither web user's password nor the shared one may appear in the trace.
  for (const char* password : {"APW", "BPW", "SECRET"}) EXPECT_FALSE(has(trace, password));

  // The POST relay logs on the same way: the read-only administrator's command is refused by
  // the server, the other's is run.
  const std::string command =
      target + "&URL=/group/commands/run&command=register+node&node=N1&platform=Linux&domain=&contact=";
  // BOB's read-only account makes the server answer RC_NOAUTH, which the relay passes on with a
  // 403.
  const vztest::CgiRun byBob = run("prefer", "bob", "POST", command);
  EXPECT_TRUE(has(byBob.out, "Status: 403")) << byBob.out;
  EXPECT_TRUE(has(byBob.out, "RC_NOAUTH")) << byBob.out;
  const vztest::CgiRun byAlice = run("prefer", "alice", "POST", command);
  EXPECT_TRUE(has(byAlice.out, "Client node N1 registered")) << byAlice.out;
  // lastAudit here is alice's POST, the last run, which logged on with her own credentials.
  EXPECT_TRUE(has(lastAudit(), "\"admin_id\":\"ALICE\",\"credentials\":\"own\"")) << lastAudit();
}

// What a web user's own password file and the shared one hold now ("" when there is none).
std::string ownId(const std::string& user) {
  // Each buffer holds 64 characters plus the terminator, the longest field the setup accepts. A
  // failed read gives "", so a removed entry compares equal to "".
  char id[65] = "";
  char password[65] = "";
  if (psReadUserPswdFile(user.c_str(), id, password) < 0) return "";
  return std::string(id) + "/" + password;
}
std::string sharedId() {
  char id[65] = "";
  char password[65] = "";
  if (psReadPswdFile(id, password) < 0) return "";
  return std::string(id) + "/" + password;
}

TEST_F(UserCredentials, TheSetupFormSetsTheWebUsersOwnAndOnlyAdminsTheSharedSettings) {
  setOptions("srv", "1580", "/cgi-bin", "");
  ASSERT_EQ(psWriteUserPswdFile("bob", "BOB", "BPW"), 0);

  // The form says whose the ID is and shows it, never a password; a web user outside
  // VOZARUDU_ADMIN_USERS sees the shared settings read-only.
  const vztest::CgiRun form = run("prefer", "bob", "GET", "CONFIG=1");
  EXPECT_TRUE(has(form.out, "as web user <B>bob</B>")) << form.out;
  EXPECT_TRUE(has(form.out, "NAME=\"ID\" VALUE=\"BOB\">")) << form.out;
  EXPECT_TRUE(has(form.out, "NAME=\"IDSHARED\" VALUE=\"ADMIN\" READONLY>")) << form.out;
  EXPECT_TRUE(has(form.out, "NAME=\"DADDRESS\" VALUE=\"srv\" READONLY>")) << form.out;
  EXPECT_FALSE(has(form.out, "PSWDSHARED")) << form.out;
  EXPECT_FALSE(has(form.out, "BPW"));
  // carol is in VOZARUDU_ADMIN_USERS, so her form shows the address as editable and offers the
  // shared password field.
  const vztest::CgiRun adminForm = run("require", "carol", "GET", "CONFIG=1");
  EXPECT_TRUE(has(adminForm.out, "NAME=\"DADDRESS\" VALUE=\"srv\">")) << adminForm.out;
  EXPECT_TRUE(has(adminForm.out, "NAME=\"PSWDSHARED\"")) << adminForm.out;
  // Off: the form as it always was.
  EXPECT_FALSE(has(run("off", "bob", "GET", "CONFIG=1").out, "IDSHARED"));

  // These are the shared fields a non-admin's form sends back as shown. Repeating them unchanged
  // is accepted, while changing DADDRESS (the next row) is refused with 403.
  const std::string unchanged = "&CGIURL=%2Fcgi-bin&DADDRESS=srv&DPORT=1580&IDSHARED=ADMIN";
  const struct {
    const char* what;
    const char* mode;
    const char* user;
    std::string form;
    const char* status;  // expected in the response
    std::string own;     // the web user's own credentials afterwards
    std::string shared;  // the shared ones afterwards
    std::string server;  // the default server afterwards
  } kRows[] = {
      {"own credentials, other fields sent back unchanged", "prefer", "bob",
       "SETUP=SETUP&ID=BOB2&PSWD=NEW" + unchanged, "Status: 303", "BOB2/NEW", "ADMIN/SECRET", "srv"},
      {"non-admin's default server change", "prefer", "bob",
       "SETUP=SETUP&ID=BOB3&PSWD=X&CGIURL=%2Fcgi-bin&DADDRESS=elsewhere&DPORT=1580", "Status: 403",
       "BOB2/NEW", "ADMIN/SECRET", "srv"},
      {"non-admin's shared ID change", "require", "bob", "SETUP=SETUP&IDSHARED=MINE",
       "Status: 403", "BOB2/NEW", "ADMIN/SECRET", "srv"},
      {"non-admin's shared password", "require", "bob", "SETUP=SETUP&PSWDSHARED=guess",
       "Status: 403", "BOB2/NEW", "ADMIN/SECRET", "srv"},
      {"an empty ID removes one's own", "prefer", "bob", "SETUP=SETUP&ID=&PSWD=" + unchanged,
       "Status: 303", "", "ADMIN/SECRET", "srv"},
      {"an admin changes the shared settings and their own", "require", "carol",
       "SETUP=SETUP&ID=CAROL&PSWD=CPW&IDSHARED=SHARED2&PSWDSHARED=SPW&DADDRESS=srv2&DPORT=1580",
       "Status: 303", "", "SHARED2/SPW", "srv2"},
      {"off: ID and PSWD are the shared ones, for anyone", "off", "bob",
       "SETUP=SETUP&ID=ADMIN&PSWD=SECRET&DADDRESS=srv3&DPORT=1580", "Status: 303", "",
       "ADMIN/SECRET", "srv3"},
  };
  // Rows run in order on shared state. The first stores BOB2/NEW, which the refused rows must
  // keep. The empty-ID row removes bob's own entry, so own is "" from then on. In the off row, ID
  // and PSWD go to the shared file.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const vztest::CgiRun r = run(row.mode, row.user, "GET", row.form);
    EXPECT_TRUE(has(r.out, row.status)) << r.out;
    // bob's own entry is checked on every row, including carol's. Her own entry is checked after
    // the loop.
    EXPECT_EQ(ownId("bob"), row.own);
    EXPECT_EQ(sharedId(), row.shared);
    // The newline anchors the value, so "srv" does not match a "srv2" line.
    EXPECT_TRUE(has(config_.read("vozarudu.cfg"), "DEFAULTSERVERADDRESS=" + row.server + "\n"))
        << config_.read("vozarudu.cfg");
  }
  EXPECT_EQ(ownId("carol"), "CAROL/CPW");
}

// Two web users set up at the same time, in four rounds. Each value carries the round number, so a
// lost write or an earlier round's value fails the check.
TEST_F(UserCredentials, SimultaneousSetupsOfTwoWebUsersAreBothKept) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> setups;
    for (const char* user : {"alice", "bob"}) {
      // user points to a string literal and round is copied, so both stay valid in the thread.
      // this is captured for run.
      setups.emplace_back([this, user, round] {
        const std::string id = std::string(user) + std::to_string(round);
        run("prefer", user, "GET", "SETUP=SETUP&ID=" + id + "&PSWD=P" + id);
      });
    }
    // Both setups must finish before their results are read.
    for (std::thread& t : setups) t.join();
    EXPECT_EQ(ownId("alice"), "alice" + std::to_string(round) + "/Palice" + std::to_string(round));
    EXPECT_EQ(ownId("bob"), "bob" + std::to_string(round) + "/Pbob" + std::to_string(round));
  }
  EXPECT_EQ(sharedId(), "ADMIN/SECRET");
}

// From a shell: -webUser with -proxyId and -proxyPassword stores a web user's own, -webUser with
// -uninstall removes only those, -listUsers lists them; the shared files are never touched.
TEST_F(UserCredentials, TheCommandLineStoresRemovesAndListsWebUsers) {
  // The shared password file's contents are compared after every step, so no shell command may
  // touch it.
  const std::string sharedBefore = config_.read(".zvtpswd");
  // Runs the program with command-line arguments, without a query or REMOTE_USER.
  const auto shell = [this](std::vector<std::string> args) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = std::move(args);
    return vztest::runCgi(req);
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } kSteps[] = {
      {{"-webUser=alice", "-proxyId=ALICE", "-proxyPassword=APW"}, 0, "web user alice has been updated"},
      {{"-proxyId=BOB", "-webUser=bob/../x", "-proxyPassword=BPW"}, 0, "bob/../x has been updated"},
      {{"-webUser=", "-proxyId=X", "-proxyPassword=Y"}, 2, "needs a web user name"},
      {{"-webUser=" + std::string(300, 'n'), "-proxyId=X", "-proxyPassword=Y"}, 2, "too long"},
      {{"-listUsers"}, 0, "alice\tALICE\nbob/../x\tBOB\n"},
      {{"-uninstall", "-webUser=alice"}, 0, "Removed the credentials of web user alice"},
      {{"-listUsers"}, 0, "bob/../x\tBOB\n"},
  };
  // The steps depend on their order. -listUsers shows both stored users as name, tab, ID; after
  // alice is removed only bob/../x remains. Status 2 marks an empty or too-long name.
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.args.front());
    const vztest::CgiRun r = shell(step.args);
    EXPECT_EQ(r.status, step.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, step.says)) << r.out << r.err;
    // "PW" occurs in both passwords given, so no output may show either of them.
    EXPECT_FALSE(has(r.out + r.err, "PW")) << r.out << r.err;
    EXPECT_EQ(config_.read(".zvtpswd"), sharedBefore);
  }
  // The name bob/../x is stored and read back under exactly that name.
  EXPECT_EQ(ownId("bob/../x"), "BOB/BPW");
  // Removing a web user's entry leaves the shared file in place.
  EXPECT_TRUE(config_.exists(".zvtpswd"));
}

}  // namespace
