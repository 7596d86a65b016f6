// The network side of a relay, run as the web server runs the program: bounded waits on a server
// that stalls or drips and on a request body that never ends, the page's memory, a browser that
// goes away, port numbers, the server allow-list and IPv6 servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/requests.h"
#include "config/options_file.h"
#include "net/io_wait.h"
#include "page/response.h"
#include "support/relay_support.h"

namespace {

using vztest::kRelayHeader;
using vztest::shippedErrorPage;
using vztest::step::AuthServer;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

constexpr int kFailed = 255;

std::string sessionLayerPage(const std::string& lastError,
                             const std::string& table = vztest::kEmptyOptionsTable,
                             int status = 502) {
  return shippedErrorPage("An internal error occured in the session layer.<br>\n"
                          "Last error message: " + lastError + "\n",
                          table, status);
}

// The page for a server on 127.0.0.1:`port` that did not answer in time: after the session's
// text, which wait ran out (`how`) and the setting that bounds it.
std::string timeoutPage(const std::string& port, const std::string& how,
                        const std::string& setting) {
  return sessionLayerPage("127.0.0.1 did not responsed in a resonable time.\n\n<br>\n"
                          "The server did not answer in time: " + how + ".  Check that the "
                          "administration server at 127.0.0.1:" + port + " is running and not "
                          "overloaded, or raise " + setting + " in the web server's environment "
                          "for the program.",
                          vztest::kEmptyOptionsTable, 504);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AuthServer adminAuth() {
  AuthServer auth;
  auth.password = vztest::kAdminPassword;
  return auth;
}

struct TimedRun {
  vztest::CgiRun run;
  double seconds = 0;
};

// What the test does with the program's standard output.
enum class Reader {
  kCollect,  // reads it as it comes
  kClose,    // closes it before the program writes anything (a browser that went away)
  kHold,     // keeps it open without reading until the program ends (a web server that stalls)
};

// Runs the program with standard input held open after `body` until the program ends, and with
// standard output handled as `reader` says. Every wait is bounded; a program still running after
// `limitMs` is killed.
vztest::CgiRun runHeld(const vztest::CgiRequest& req, const std::string& body, Reader reader,
                       int limitMs = 20000) {
  const bool closeStdout = reader == Reader::kClose;
  vztest::CgiRun result;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<std::string> envText;
  for (const auto& [k, v] : req.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = req.program;
  char* argv[] = {program.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (chdir(req.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!body.empty() && write(in[1], body.data(), body.size()) < 0) ADD_FAILURE() << "write";
  if (closeStdout) {
    close(out[0]);
    out[0] = -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    if (out[0] >= 0 && reader == Reader::kCollect) {
      char buf[4096];
      fcntl(out[0], F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out[0] >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
  }
  close(in[1]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class NetRelay : public vztest::RelayTest {
 protected:
  vztest::CgiRequest request(const std::string& method, const Env& env) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = method;
    for (const auto& [k, v] : env) req.env[k] = v;
    return req;
  }
  TimedRun getWith(const std::string& query, const Env& env) {
    vztest::CgiRequest req = request("GET", env);
    req.env["QUERY_STRING"] = query;
    const auto start = Clock::now();
    TimedRun t;
    t.run = vztest::runCgi(req);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
  }
  std::string traceFile() const { return work_.path() + "/trace.txt"; }
};

const Env kShortWaits = {{"VOZARUDU_CONNECT_TIMEOUT", "1"}, {"VOZARUDU_IO_TIMEOUT", "1"}};

// Wherever the server stops answering, the request ends after the idle bound with the page for a
// server that does not answer, and the trace names the wait that ran out.
TEST_F(NetRelay, AStalledServerEndsInTheTimeoutPage) {
  const std::string line = "HTML / PROXYURL=/cgi-bin\n";
  using namespace vztest::step;
  struct Row {
    std::string name;
    std::vector<vztest::Step> script;
    int status;
  };
  vztest::Bytes halfIdentify(20, 0);
  halfIdentify[0] = 0;
  halfIdentify[1] = 45;
  halfIdentify[2] = 0x1E;
  halfIdentify[3] = 0xA5;
  const Row rows[] = {
      {"before the first byte", {stallUntilClosed()}, kFailed},
      {"in the middle of a verb", {expectVerb(), send(halfIdentify), stallUntilClosed()}, kFailed},
      {"in the middle of the return code",
       openToReady(adminAuth()) + std::vector<vztest::Step>{expectBytes(line.size()),
                                                             send(vztest::bytesOf("RC_O")),
                                                             stallUntilClosed()},
       0},
      {"after announcing more page than it sends",
       openToReady(adminAuth()) +
           std::vector<vztest::Step>{command(line, "RC_OK 1000", vztest::bytesOf("<p>short")),
                                     stallUntilClosed()},
       0},
  };
  setOptions("", "", "/cgi-bin", traceFile());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(traceFile().c_str());
    vztest::ScriptedPeer peer(row.script, {.timeout = vztest::Millis(8000)});
    const TimedRun t = getWith("SERVER=127.0.0.1:" + peer.portText() + "&URL=/", kShortWaits);
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_FALSE(t.run.timedOut);
    EXPECT_LT(t.seconds, 5.0);
    EXPECT_EQ(t.run.out, timeoutPage(peer.portText(),
                                     "the wait for the server's reply ran out after 1 s "
                                     "(VOZARUDU_IO_TIMEOUT)",
                                     "VOZARUDU_IO_TIMEOUT"));
    EXPECT_EQ(t.run.status, row.status);
    EXPECT_NE(readFile(traceFile()).find(
                  "Timed out waiting for the server's reply: nothing moved for 1 s.\n"),
              std::string::npos)
        << readFile(traceFile());
  }
}

// A server that drips a byte every 50 ms never trips the idle bound; the request's deadline ends
// it.
TEST_F(NetRelay, TheRequestDeadlineEndsADrippingServer) {
  using namespace vztest::step;
  const vztest::Bytes longIdentify = verb(0x1E, vztest::Bytes(396, 0));
  vztest::ScriptedPeer peer({expectVerb(), sendInPieces(longIdentify, 1, vztest::Millis(50))},
                            {.timeout = vztest::Millis(8000)});
  setOptions("", "", "/cgi-bin", traceFile());
  const TimedRun t = getWith("SERVER=127.0.0.1:" + peer.portText() + "&URL=/",
                             {{"VOZARUDU_IO_TIMEOUT", "1"}, {"VOZARUDU_REQUEST_TIMEOUT", "2"}});
  EXPECT_LT(t.seconds, 6.0);  // the drip alone would last 20 s
  EXPECT_EQ(t.run.out, timeoutPage(peer.portText(),
                                   "the request reached its limit of 2 s "
                                   "(VOZARUDU_REQUEST_TIMEOUT) while waiting for the server's "
                                   "reply",
                                   "VOZARUDU_REQUEST_TIMEOUT"));
  EXPECT_NE(readFile(traceFile())
                .find("Timed out waiting for the server's reply: the request took longer than 2 s."),
            std::string::npos);
}

// A body shorter than CONTENT_LENGTH on a standard input that stays open.
TEST_F(NetRelay, ARequestBodyThatStopsComingEndsInATimeoutPage) {
  setOptions("", "");
  vztest::CgiRequest req = request("POST", {{"VOZARUDU_IO_TIMEOUT", "1"}});
  req.env["CONTENT_LENGTH"] = "100";
  const auto start = Clock::now();
  const vztest::CgiRun run = runHeld(req, "SERVER=127.0.0.1:1&URL=/x", Reader::kCollect);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, shippedErrorPage("The request did not arrive whole in a reasonable time.",
                                      vztest::kEmptyOptionsTable, 504));
  EXPECT_EQ(run.status, kFailed);
}

// The HTTP status the pages record: 504 for a wait that ran out, 400 for a bad port, 403 for a
// server the allow-list does not name. Run inside the program's own code so that the response
// record can be read.
TEST_F(NetRelay, RefusalsAndTimeoutsCarryTheirStatus) {
  setOptions("", "");
  vztest::ScriptedPeer stalled({vztest::step::stallUntilClosed()}, {.timeout = vztest::Millis(8000)});
  struct Row {
    std::string query;
    Env env;
    int status;
    int timedOut;
  };
  const Row rows[] = {
      {"SERVER=127.0.0.1:" + stalled.portText() + "&URL=/", kShortWaits, 504, 1},
      {"SERVER=127.0.0.1:70000&URL=/", {}, 400, 0},
      {"SERVER=127.0.0.1:1&URL=/", {{"VOZARUDU_ALLOWED_SERVERS", "127.0.0.1:2"}}, 403, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const std::string out = vztest::captureStdout(
        [&] {
          for (const auto& [k, v] : row.env) setenv(k.c_str(), v.c_str(), 1);
          setenv("QUERY_STRING", row.query.c_str(), 1);
          optsP = static_cast<ProxyOptions*>(std::calloc(1, sizeof(ProxyOptions)));
          psReadDefaultFile(optsP);
          doGetRequest("");
          std::printf("\nstatus=%d timedOut=%d", cgiResponse().status, ioTimedOut());
        },
        work_.path());
    EXPECT_NE(out.find("\nstatus=" + std::to_string(row.status) +
                       " timedOut=" + std::to_string(row.timedOut)),
              std::string::npos)
        << out;
  }
}

// An announced page costs memory only as its bytes arrive: 200 MiB announced, a few bytes sent.
TEST_F(NetRelay, AnAnnouncedPageIsNotCommittedBeforeItArrives) {
  const std::string line = "HTML / PROXYURL=/cgi-bin\n";
  vztest::ScriptedPeer peer(
      vztest::step::openToReady(adminAuth()) +
      std::vector<vztest::Step>{
          vztest::step::command(line, "RC_OK 209715200", vztest::bytesOf("<p>only this</p>")),
          vztest::step::close()});
  setOptions("", "", "/cgi-bin");
  const TimedRun t = getWith("SERVER=127.0.0.1:" + peer.portText() + "&URL=/", {});
  EXPECT_EQ(t.run.out,
            shippedErrorPage("Error reading page from QARN server.  Recieve of page aborted",
                             vztest::kEmptyOptionsTable, 502));
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  RecordProperty("peak_rss_kib", static_cast<int>(usage.ru_maxrss));
  EXPECT_LT(usage.ru_maxrss, 32 * 1024) << "peak resident KiB of a child";
}

// A browser that went away: the page write fails, the process lives on to say goodbye.
TEST_F(NetRelay, ABrowserThatGoesAwayDoesNotEndTheProcessBeforeTheFarewell) {
  const std::string line = "HTML / PROXYURL=/cgi-bin\n";
  // Larger than standard output's buffer, so the page is written while the relay runs.
  const std::string page(200000, 'x');
  vztest::ScriptedPeer peer(vztest::relayScript(line, "", page));
  setOptions("", "", "/cgi-bin", traceFile());
  vztest::CgiRequest req = request("GET", {});
  req.env["QUERY_STRING"] = "SERVER=127.0.0.1:" + peer.portText() + "&URL=/";
  const vztest::CgiRun run = runHeld(req, "", Reader::kClose);
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(vztest::normalizeTrace(readFile(traceFile()))
                .find("(vozarudu, N) Writing the page to the browser failed; errno=32\n"),
            std::string::npos)
      << vztest::normalizeTrace(readFile(traceFile()));
}

// A web server that stops reading holds the program in a write that no poll bounds: the alarm
// ends it a grace after the deadline (as long as the deadline here), and the request still
// leaves its audit line, saying why it ended.
TEST_F(NetRelay, ARequestEndedByTheAlarmLeavesItsAuditLine) {
  const std::string line = "HTML / PROXYURL=/cgi-bin\n";
  const std::string page(200000, 'x');  // more than the pipe holds
  vztest::ScriptedPeer peer(vztest::relayScript(line, "", page, false));
  setOptions("", "", "/cgi-bin");
  const std::string log = work_.path() + "/audit.log";
  vztest::CgiRequest req =
      request("GET", {{"VOZARUDU_REQUEST_TIMEOUT", "1"}, {"VOZARUDU_AUDIT_LOG", log}});
  req.env["QUERY_STRING"] = "SERVER=127.0.0.1:" + peer.portText() + "&URL=/";
  const auto start = Clock::now();
  const vztest::CgiRun run = runHeld(req, "", Reader::kHold);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(seconds, 15.0);
  const std::string text = readFile(log);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.starts_with("{\"time\":")) << text;
  for (const std::string& part :
       {std::string("\"kind\":\"get\",\"server\":\"127.0.0.1:") + peer.portText() + "\"",
        std::string("\"status\":200,"), std::string("\"timed_out\":true,"),
        std::string(",\"abort\":\"the request ran past its deadline (VOZARUDU_REQUEST_TIMEOUT); "
                    "the process was ended\"}\n")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

// A port that is not 1..65535 is refused before any connection, in a request and as the stored
// default. The listener would take a connection made to its port wrapped into 16 bits.
TEST_F(NetRelay, PortsOutsideTheRangeAreRefusedBeforeConnecting) {
  vztest::Listener listener;
  const std::string wrapped = std::to_string(listener.port() + 65536);
  auto page = [](const std::string& shown) {
    return shippedErrorPage("The port of the server address (" + shown +
                                ") is not a number from 1 to 65535.",
                            vztest::kEmptyOptionsTable, 400);
  };
  struct Row {
    std::string defaultPort, query, out;
  };
  const Row rows[] = {
      {"", "SERVER=127.0.0.1:" + wrapped + "&URL=/", page(wrapped)},
      {"", "SERVER=127.0.0.1:0&URL=/", page("0")},
      {"", "SERVER=127.0.0.1:&URL=/", page("")},
      {"", "SERVER=127.0.0.1:-1&URL=/", page("-1")},
      {"", "SERVER=127.0.0.1:15x%3Cb%3E&URL=/", page("15x&lt;b&gt;")},
      {wrapped, "", page(wrapped)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query + " / default port " + row.defaultPort);
    setOptions(row.defaultPort.empty() ? "" : "127.0.0.1", row.defaultPort);
    const TimedRun t = getWith(row.query, {});
    const std::string expected =
        row.defaultPort.empty()
            ? row.out
            : row.out.substr(0, row.out.find(vztest::kEmptyOptionsTable)) +
                  vztest::optionsTable("/cgi-bin", "127.0.0.1", row.defaultPort) +
                  row.out.substr(row.out.find(vztest::kEmptyOptionsTable) +
                                 vztest::kEmptyOptionsTable.size());
    EXPECT_EQ(t.run.out, expected);
    EXPECT_EQ(t.run.status, kFailed);
    EXPECT_EQ(listener.accept(vztest::Millis(100)), -1);
  }
}

// With an allow-list, another server (named in the request or stored as the default) is refused
// before any connection; a listed one is relayed.
TEST_F(NetRelay, TheAllowListRefusesOtherServersBeforeConnecting) {
  vztest::Listener listener;
  const Env allow = {{"VOZARUDU_ALLOWED_SERVERS", "admin.example, 127.0.0.1:1"}};
  const std::string refused = shippedErrorPage("The server 127.0.0.1:" + listener.portText() +
                                                   " is not allowed by this proxy's configuration.",
                                               vztest::kEmptyOptionsTable, 403);
  setOptions("", "");
  TimedRun t = getWith("SERVER=127.0.0.1:" + listener.portText() + "&URL=/", allow);
  EXPECT_EQ(t.run.out, refused);
  EXPECT_EQ(t.run.status, kFailed);
  EXPECT_EQ(listener.accept(vztest::Millis(100)), -1);

  setOptions("127.0.0.1", listener.portText());
  t = getWith("", allow);
  EXPECT_NE(t.run.out.find("is not allowed by this proxy"), std::string::npos) << t.run.out;
  EXPECT_EQ(listener.accept(vztest::Millis(100)), -1);

  // The value the browser sent is escaped on the page.
  setOptions("", "");
  t = getWith("SERVER=%3Cb%3Ex:1&URL=/", allow);
  EXPECT_NE(t.run.out.find("The server &lt;b&gt;x:1 is not allowed"), std::string::npos)
      << t.run.out;

  vztest::ScriptedPeer peer(vztest::relayScript("HTML / PROXYURL=/cgi-bin\n", "", "page"));
  t = getWith("SERVER=127.0.0.1:" + peer.portText() + "&URL=/",
              {{"VOZARUDU_ALLOWED_SERVERS", "localhost 127.0.0.1:" + peer.portText()}});
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(t.run.out, kRelayHeader + "page");
}

// IPv6 servers, named in brackets in a request, or stored as the default with or without them.
TEST_F(NetRelay, IPv6ServersAreRelayedLikeIPv4Ones) {
  if (!vztest::ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 here";
  const std::string line = "HTML / PROXYURL=/cgi-bin\n";
  struct Row {
    std::string defaultServer, query;
  };
  const Row rows[] = {
      {"", "SERVER=[::1]:{port}&URL=/"},
      {"", "SERVER=http%3A%2F%2F%5B%3A%3A1%5D%3A{port}%2F&URL=/"},
      {"::1", ""},
      {"[::1]", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query + " / default " + row.defaultServer);
    vztest::ScriptedPeer peer(vztest::relayScript(line, "", "six"), {.ipv6 = true});
    setOptions(row.defaultServer, row.defaultServer.empty() ? "" : peer.portText());
    std::string query = row.query;
    if (const auto at = query.find("{port}"); at != std::string::npos) {
      query.replace(at, 6, peer.portText());
    }
    const TimedRun t = getWith(query, {});
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(t.run.out, kRelayHeader + "six");
  }

  // Messages name the server as written, and the way back leads to the IPv6 default server,
  // unless that is the server that did not answer.
  std::string closedPort;
  {
    vztest::Listener probe(true);
    closedPort = probe.portText();
  }
  setOptions("::1", closedPort, "/cgi-bin");
  const TimedRun t = getWith("SERVER=[::1]:" + closedPort + "&URL=/", {});
  EXPECT_EQ(t.run.out, sessionLayerPage("Connection to [::1] port " + closedPort +
                                        " was refused.\n\n<br>\nNothing listens on [::1]:" +
                                        closedPort + ": check that the administration server "
                                        "is running and that " + closedPort + " is its port."));
  EXPECT_EQ(getWith("SERVER=[localhost]:1&URL=/", {}).run.out,
            sessionLayerPage("Unable to resolve hostname [localhost]\n<br>\nThe name [localhost] "
                             "did not resolve to an address: check the server's name in the "
                             "request or the default server, and the name service of the web "
                             "server's host.",
                             vztest::optionsTable("/cgi-bin", "[::1]", closedPort)));
}

}  // namespace

// The stand-in server on ::1, reached through the program: its pages come back, and the links
// they carry name the server in brackets, so that following them reaches it again.
TEST_F(NetRelay, TheStandInServerOnIPv6IsRelayedAndItsLinksLeadBack) {
  if (!vztest::ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 here";
  vztest::DevServer server({"--listen", "[::1]:0"});
  ASSERT_TRUE(server.running());
  setOptions("", "", "/cgi-bin");
  const std::string v6 = "[::1]:" + server.portText();
  const TimedRun nodes = getWith("SERVER=" + v6 + "&URL=/group/nodes", {});
  ASSERT_EQ(nodes.run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << nodes.run.out;
  // In a query the brackets are escaped, as browsers send them.
  const std::string link = "/cgi-bin?SERVER=%5B::1%5D:" + server.portText() + "&amp;URL=";
  const std::size_t at = nodes.run.out.find(link);
  ASSERT_NE(at, std::string::npos) << nodes.run.out;
  // Follow the first link as a browser would, its query decoded from the attribute.
  const std::size_t end = nodes.run.out.find('"', at);
  std::string query = nodes.run.out.substr(at + 9, end - at - 9);  // after "/cgi-bin?"
  query.replace(query.find("&amp;"), 5, "&");
  const TimedRun followed = getWith(query, {});
  EXPECT_EQ(followed.run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << followed.run.out;
  EXPECT_EQ(followed.run.out.find("Error!"), std::string::npos) << followed.run.out;
}
