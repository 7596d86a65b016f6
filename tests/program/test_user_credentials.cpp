// Each web user as themselves: VOZARUDU_USER_CREDENTIALS chooses the credentials a relay logs on
// with, run as the web server runs the program against the stand-in server.
#include <gtest/gtest.h>

#include <algorithm>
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
  Listener() {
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
  void SetUp() override {
    RelayTest::SetUp();
    setOptions("", "", "/cgi-bin", work_.file("trace.txt"));
  }

  vztest::CgiRun run(const std::string& mode, const std::string& user, const std::string& method,
                     const std::string& input) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    if (!mode.empty()) req.env["VOZARUDU_USER_CREDENTIALS"] = mode;
    if (!user.empty()) req.env["REMOTE_USER"] = user;
    req.env["VOZARUDU_AUDIT_LOG"] = work_.file("audit.log");
    req.env["REQUEST_METHOD"] = method;
    if (method == "POST") {
      req.env["CONTENT_LENGTH"] = std::to_string(input.size());
      req.stdinData = input;
    } else {
      req.env["QUERY_STRING"] = input;
    }
    return vztest::runCgi(req);
  }

  // The last audit line.
  std::string lastAudit() const {
    std::string log = work_.read("audit.log");
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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
  EXPECT_FALSE(server.connected());
}

TEST_F(UserCredentials, RequireRefusesBeforeAnyConnection) {
  Listener server;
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
      if (!row.user.empty() && row.user.size() < 100) {
        EXPECT_TRUE(has(r.out, "<a href=\"?CONFIG=1\">")) << r.out;
      }
      EXPECT_TRUE(has(lastAudit(), "\"admin_id\":null,\"credentials\":null")) << lastAudit();
    }
  }
  EXPECT_FALSE(server.connected());
}

TEST_F(UserCredentials, EachWebUserIsSeenByTheServerAsThemselves) {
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
  for (const char* password : {"APW", "BPW", "SECRET"}) EXPECT_FALSE(has(trace, password));

  // The POST relay logs on the same way: the read-only administrator's command is refused by
  // the server, the other's is run.
  const std::string command =
      target + "&URL=/group/commands/run&command=register+node&node=N1&platform=Linux&domain=&contact=";
  const vztest::CgiRun byBob = run("prefer", "bob", "POST", command);
  EXPECT_TRUE(has(byBob.out, "Status: 403")) << byBob.out;
  EXPECT_TRUE(has(byBob.out, "RC_NOAUTH")) << byBob.out;
  const vztest::CgiRun byAlice = run("prefer", "alice", "POST", command);
  EXPECT_TRUE(has(byAlice.out, "Client node N1 registered")) << byAlice.out;
  EXPECT_TRUE(has(lastAudit(), "\"admin_id\":\"ALICE\",\"credentials\":\"own\"")) << lastAudit();
}

}  // namespace
