// The resident mode's own behaviour: sessions kept between requests, used again, expired,
// replaced when the server closed them, never shared between administrator IDs, signed off when
// the settings change and when the process ends; requests that never see the one before; the
// FastCGI records however they are cut. (Every other whole-program test also runs against a
// resident process: see vz_add_test's RESIDENT.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/password_file.h"
#include "support/capture.h"
#include "support/relay_support.h"
#include "support/resident_process.h"

namespace vztest {
namespace {

// One connection as the stand-in server's log line tells it.
struct Connection {
  int commands = 0;
  std::string id;
  std::string outcome;
};

// Lines "conn N from ADDR: K command(s), id ID, ...; OUTCOME (T ms)". (Parsed by hand: g++ 12
// warns falsely about std::regex's insides in the sanitizer build.)
std::vector<Connection> connections(const std::string& log) {
  std::vector<Connection> found;
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    if (!text.starts_with("conn ")) continue;
    const std::size_t count = text.find(": ");
    const std::size_t id = text.find(", id ");
    const std::size_t outcome = text.rfind("; ");
    const std::size_t time = text.rfind(" (");
    if (count == std::string::npos || id == std::string::npos || outcome == std::string::npos ||
        time == std::string::npos || time < outcome) {
      continue;
    }
    Connection c;
    c.commands = std::atoi(text.c_str() + count + 2);
    const std::size_t idEnd = text.find(',', id + 5);
    c.id = text.substr(id + 5, idEnd == std::string::npos ? std::string::npos : idEnd - id - 5);
    c.outcome = text.substr(outcome + 2, time - outcome - 2);
    found.push_back(c);
  }
  return found;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Resident : public RelayTest {
 protected:
  // A resident process with the tests' environment and `extra` settings in its own.
  std::unique_ptr<ResidentProcess> start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = baseCgiEnv();
    for (const auto& [k, v] : extra) env[k] = v;
    auto process = std::make_unique<ResidentProcess>(proxyBinary(), env, work_.path());
    EXPECT_TRUE(process->started());
    return process;
  }

  static FcgiRun get(ResidentProcess& p, const std::string& query,
                     std::map<std::string, std::string> params = {}) {
    params["REQUEST_METHOD"] = "GET";
    params["QUERY_STRING"] = query;
    return p.request(params, "");
  }

  static FcgiRun post(ResidentProcess& p, const std::string& body) {
    const std::map<std::string, std::string> params = {
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_LENGTH", std::to_string(body.size())},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    return p.request(params, body);
  }

  // The stand-in's page "/" through the proxy, as a browser asks for it.
  static std::string pageQuery(const DevServer& server, const std::string& url = "/") {
    return "SERVER=127.0.0.1:" + server.portText() + "&URL=" + url;
  }

  static void expectPage(const FcgiRun& run) {
    EXPECT_TRUE(run.complete) << run.protocolError;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << run.out.substr(0, 400);
  }
};

TEST_F(Resident, AKeptSessionCarriesTheLaterPagesAndIsSignedOffWhenTheProcessStops) {
  DevServer server;
  ASSERT_TRUE(server.running());
  auto proxy = start();
  for (const char* url : {"/", "/forms/sample", "/"}) {
    SCOPED_TRACE(url);
    expectPage(get(*proxy, pageQuery(server, url)));
  }
  const ResidentStop stopped = proxy->stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_FALSE(stopped.killed);
  const std::vector<Connection> conns = connections(server.stop());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].commands, 3);
  EXPECT_EQ(conns[0].outcome, "closed by BYE");
}

TEST_F(Resident, EachAdministratorIdHasASessionOfItsOwn) {
  DevServer server({"--account", "ALICE:WONDER"});
  ASSERT_TRUE(server.running());
  // Alice logs on as herself, everyone else with the shared ID.
  CgiRequest store = proxyRequest(work_.path());
  store.args = {"-webUser=alice", "-proxyId=ALICE", "-proxyPassword=WONDER"};
  ASSERT_EQ(runCgi(store).status, 0);
  auto proxy = start({{"VOZARUDU_USER_CREDENTIALS", "prefer"}});
  for (const char* user : {"alice", "bob", "alice", "bob", "bob"}) {
    SCOPED_TRACE(user);
    expectPage(get(*proxy, pageQuery(server), {{"REMOTE_USER", user}}));
  }
  EXPECT_EQ(proxy->stop().status, 0);
  std::map<std::string, int> commandsById;
  const std::vector<Connection> conns = connections(server.stop());
  for (const Connection& c : conns) commandsById[c.id] += c.commands;
  EXPECT_EQ(conns.size(), 2u);
  EXPECT_EQ(commandsById["ALICE"], 2);
  EXPECT_EQ(commandsById[kAdminId], 3);
}

TEST_F(Resident, AnIdleSessionIsSignedOffAndTheNextPageOpensANewOne) {
  DevServer server;
  ASSERT_TRUE(server.running());
  auto proxy = start({{"VOZARUDU_SESSION_IDLE", "1"}});
  expectPage(get(*proxy, pageQuery(server)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  expectPage(get(*proxy, pageQuery(server)));
  EXPECT_EQ(proxy->stop().status, 0);
  const std::vector<Connection> conns = connections(server.stop());
  ASSERT_EQ(conns.size(), 2u);
  for (const Connection& c : conns) {
    EXPECT_EQ(c.commands, 1);
    // The first was signed off by the process while it waited, not dropped by the server.
    EXPECT_EQ(c.outcome, "closed by BYE");
  }
}

TEST_F(Resident, AChangedPasswordFileSignsOffTheKeptSessions) {
  DevServer server;
  ASSERT_TRUE(server.running());
  auto proxy = start();
  expectPage(get(*proxy, pageQuery(server)));
  // The same credentials written again: a new file, so the kept session may be a stale one.
  ASSERT_EQ(psWritePswdFile(kAdminId.c_str(), kAdminPassword.c_str()), 0);
  expectPage(get(*proxy, pageQuery(server)));
  EXPECT_EQ(proxy->stop().status, 0);
  const std::vector<Connection> conns = connections(server.stop());
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].commands, 1);
  EXPECT_EQ(conns[0].outcome, "closed by BYE");
}

TEST_F(Resident, ASessionTheServerClosedWhileKeptIsReplaced) {
  // The server drops a session idle for a second; the proxy keeps it for 30.
  DevServer server({"--idle-timeout", "1"});
  ASSERT_TRUE(server.running());
  auto proxy = start();
  expectPage(get(*proxy, pageQuery(server)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  expectPage(get(*proxy, pageQuery(server)));
  EXPECT_EQ(proxy->stop().status, 0);
  const std::vector<Connection> conns = connections(server.stop());
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].outcome, "idle timeout waiting for a command");
  EXPECT_EQ(conns[1].commands, 1);
}

// The server takes the command and goes away without an answer: a page is asked for again on a
// new session; a form is never sent twice, and its page and audit line say its fate is unknown.
TEST_F(Resident, AServerThatHangsUpAfterTheCommandGetsAPageAgainButNeverAFormTwice) {
  const std::string audit = work_.path() + "/audit.log";
  {
    DevServer server({"--hang-up-after", "1"});
    ASSERT_TRUE(server.running());
    auto proxy = start();
    expectPage(get(*proxy, pageQuery(server)));
    expectPage(get(*proxy, pageQuery(server, "/forms/sample")));
    EXPECT_EQ(proxy->stop().status, 0);
    const std::vector<Connection> conns = connections(server.stop());
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].commands, 2);
    EXPECT_EQ(conns[0].outcome, "hung up without answering (--hang-up-after)");
    EXPECT_EQ(conns[1].commands, 1);
  }
  {
    DevServer server({"--hang-up-after", "1"});
    ASSERT_TRUE(server.running());
    auto proxy = start({{"VOZARUDU_AUDIT_LOG", audit}});
    expectPage(get(*proxy, pageQuery(server)));
    const FcgiRun form =
        post(*proxy, "SERVER=127.0.0.1:" + server.portText() + "&URL=/forms/result&name=x");
    EXPECT_EQ(form.status, 0);
    EXPECT_TRUE(form.out.starts_with("Status: 502 Bad Gateway\n")) << form.out.substr(0, 300);
    EXPECT_NE(form.out.find("may or may not have been carried out"), std::string::npos);
    EXPECT_EQ(proxy->stop().status, 0);
    const std::vector<Connection> conns = connections(server.stop());
    ASSERT_EQ(conns.size(), 1u) << "the form was sent again";
    EXPECT_EQ(conns[0].commands, 2);
    const std::string lines = readFile(audit);
    EXPECT_NE(lines.find("\"method\":\"POST\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"outcome\":\"unknown\""), std::string::npos) << lines;
  }
}

// Hostile and ordinary requests one after the other in one process: every ordinary page is the
// page a fresh process gives, byte for byte, and the process ends cleanly (under the sanitizers
// with no leak).
TEST_F(Resident, RequestsNeverSeeTheOneBefore) {
  DevServer server;
  ASSERT_TRUE(server.running());
  setOptions("127.0.0.1", server.portText());
  auto proxy = start();
  const std::map<std::string, std::string> jump = {{"REQUEST_METHOD", "GET"},
                                                   {"QUERY_STRING", "JUMP=1"}};
  const FcgiRun first = proxy->request(jump, "");
  ASSERT_EQ(first.status, 0);
  using Params = std::map<std::string, std::string>;
  const std::vector<std::pair<Params, std::string>> hostile = {
      {Params{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "50"}}, "SERVER=127.0.0.1:1&URL=/"},
      {Params{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "SERVER=127.0.0.1:0&URL=%00%ff"}}, ""},
      {Params{{"REQUEST_METHOD", "DELETE"}, {"HTTP_ORIGIN", "http://evil.example"}}, ""},
      {Params{{"QUERY_STRING", "SETUP=SETUP&ID=x"}}, ""},
      {Params{{"REQUEST_METHOD", "GET"},
              {"QUERY_STRING", pageQuery(server)},
              {"VOZARUDU_REQUEST_TIMEOUT", "x"},
              {"REMOTE_USER", "mallory"}},
       ""},
      {Params{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", std::string(20000, 'A') + "=B"}}, ""},
  };
  for (int round = 0; round < 10; ++round) {
    for (const auto& [params, body] : hostile) {
      const FcgiRun run = proxy->request(params, body);
      ASSERT_TRUE(run.complete) << run.protocolError;
    }
    const FcgiRun again = proxy->request(jump, "");
    ASSERT_EQ(again.out, first.out) << "round " << round;
    expectPage(get(*proxy, pageQuery(server)));
  }
  const ResidentStop stopped = proxy->stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

TEST_F(Resident, AfterItsRequestLimitTheProcessSignsOffAndEnds) {
  DevServer server;
  ASSERT_TRUE(server.running());
  auto proxy = start({{"VOZARUDU_MAX_REQUESTS", "3"}});
  for (int i = 0; i < 3; ++i) expectPage(get(*proxy, pageQuery(server)));
  // It ends by itself: the fourth request finds no one.
  EXPECT_FALSE(get(*proxy, pageQuery(server)).complete);
  const ResidentStop stopped = proxy->stop();
  EXPECT_EQ(stopped.status, 0);
  const std::vector<Connection> conns = connections(server.stop());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].commands, 3);
  EXPECT_EQ(conns[0].outcome, "closed by BYE");
}

TEST_F(Resident, SettingsOfTheProcessThatCannotBeUsedStopItAtTheStart) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"VOZARUDU_SESSION_IDLE", "-1"},
           {"VOZARUDU_SESSION_IDLE", "3601"},
           {"VOZARUDU_MAX_REQUESTS", "0"},
           {"VOZARUDU_MAX_REQUESTS", "ten"}}) {
    SCOPED_TRACE(name + "=" + value);
    auto proxy = start({{name, value}});
    // It ends before it answers anything (a request waits for that), not by the stop below.
    EXPECT_FALSE(proxy->request(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}}, "")
                     .complete);
    const ResidentStop stopped = proxy->stop();
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find(name + " must be a whole number"), std::string::npos)
        << stopped.err;
  }
}

// The same request cut in two at every byte gets the same page; requests whose parameters'
// lengths lie, or that carry records no web server sends, are refused and the process goes on.
TEST_F(Resident, RecordsCutAnywhereAndLyingLengths) {
  DevServer server;
  ASSERT_TRUE(server.running());
  setOptions("127.0.0.1", server.portText());
  auto proxy = start();
  const FcgiParams params = {{"REQUEST_METHOD", "POST"},
                             {"CONTENT_LENGTH", "9"},
                             {"QUERY_STRING", "ignored"}};
  const std::string body = "JUMP=1&x=";
  const std::string encoded = encodeFcgiRequest(params, body);
  const FcgiRun whole = proxy->requestRaw(encoded);
  ASSERT_TRUE(whole.complete);
  for (std::size_t cut = 1; cut < encoded.size(); ++cut) {
    FcgiRequestOptions options;
    options.splitAt = cut;
    options.pauseMs = 1;
    const FcgiRun run = proxy->requestRaw(encoded, options);
    ASSERT_EQ(run.out, whole.out) << "cut at " << cut;
  }

  const std::string lengthsThatWrap =
      fcgiRawNameValue(0x7FFFFFF0, FcgiLengthForm::Long, 0x7FFFFFF0, FcgiLengthForm::Long, "AB");
  for (const std::string& hostile : {
           encodeFcgiRequestRaw(lengthsThatWrap, ""),
           encodeFcgiRequestRaw(fcgiRawNameValue(200, FcgiLengthForm::Long, 1,
                                                 FcgiLengthForm::Short, "short"),
                                ""),
           // a management query before the request
           fcgiRecord(kFcgiGetValues, lengthsThatWrap, 0) + encoded,
       }) {
    const FcgiRun refused = proxy->requestRaw(hostile);
    EXPECT_FALSE(refused.complete);
    const FcgiRun after = proxy->requestRaw(encoded);
    ASSERT_EQ(after.out, whole.out);
  }
  const ResidentStop stopped = proxy->stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.err.find("broken or oversized parameters"), std::string::npos);
}

}  // namespace
}  // namespace vztest
