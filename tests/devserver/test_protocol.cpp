// The stand-in server's protocol side, run as the real binary and spoken to with the proxy's own
// session layer: the command framing, logon in both character sets, commands over one session,
// refused starts, hostile bytes, several connections at once, IPv6, and its life cycle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "cipher/des.h"
#include "devserver/protocol/command.h"
#include "session/command_exchange.h"
#include "session/session.h"
#include "support/tempdir.h"

namespace {

using namespace devtest;

std::string verbHeader(int length, int code) {
  return {static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), static_cast<char>(code),
          static_cast<char>(0xA5)};
}

// However the enciphered bytes of a command arrive, the text so far is what deciphering them as
// a whole command gives; once all are in, it is the command.
TEST(DevServerFraming, IncrementalDecipherMatchesWholeDecipherAtEveryCut) {
  DesKeyHandle raw = nullptr;
  ASSERT_EQ(desOpenKey(DesKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, &raw), 0);
  DesKeyPtr key(raw);
  std::mt19937 random(7);
  for (int length = 0; length <= 41; ++length) {
    SCOPED_TRACE(length);
    std::string plain;
    for (int i = 0; i < length; ++i) plain += static_cast<char>('a' + random() % 26);
    std::string cipher = plain;
    desEncodeData(key.get(), kDesEncipher, kDesIv, reinterpret_cast<unsigned char*>(cipher.data()),
                  length);
    for (int round = 0; round < 4; ++round) {
      CommandDecipher decipher(key.get());
      std::size_t fed = 0;
      while (fed < cipher.size()) {
        // One byte at a time in the first round, random pieces after.
        const std::size_t piece =
            std::min<std::size_t>(round == 0 ? 1 : 1 + random() % 11, cipher.size() - fed);
        decipher.append(reinterpret_cast<const unsigned char*>(cipher.data()) + fed, piece);
        fed += piece;
        std::string whole = cipher.substr(0, fed);
        desEncodeData(key.get(), kDesDecipher, kDesIv,
                      reinterpret_cast<unsigned char*>(whole.data()), static_cast<int>(fed));
        ASSERT_EQ(decipher.text(), whole) << "after " << fed << " bytes";
      }
      EXPECT_EQ(decipher.text(), plain);
    }
  }
}

TEST(DevServerFraming, ClassifiesTheTextSoFar) {
  struct Row {
    std::string text;
    CommandForm form;
  };
  const Row rows[] = {
      {"BYE", CommandForm::Bye},
      {"BY", CommandForm::Incomplete},
      {"BYE\n", CommandForm::OtherLine},
      {"HTML / PROXYURL=/cgi-bin/derezadud", CommandForm::Incomplete},
      {"HTML / PROXYURL=/cgi-bin/derezadud\n", CommandForm::RequestLine},
      {"HTML / PROXYURL=\n", CommandForm::RequestLine},
      {"HTML \"/x\" POST=\"a=1\" PROXYURL=/p\n", CommandForm::RequestLine},
      // A garbled tail that happens to end in a line feed is not taken at once.
      {"HTML / PROXYURL=/p\x93\x01\n", CommandForm::OtherLine},
      {"HTML /a\n", CommandForm::OtherLine},
      {"GET /\n", CommandForm::OtherLine},
      {"", CommandForm::Incomplete},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(classifyCommand(row.text), row.form);
  }
}

// A request line is cut at its last " PROXYURL=", and a quoted path at the last '" POST="'
// before that; every part is set, so a request used before keeps nothing of its last line; a
// line of neither form leaves the request as it was.
TEST(DevServerFraming, TakesRequestLinesApart) {
  struct Row {
    std::string line;
    bool ok;
    bool post;
    std::string path;
    std::string postData;
    std::string proxyUrl;
  };
  const Row rows[] = {
      {"HTML / PROXYURL=/cgi-bin/derezadud", true, false, "/", "", "/cgi-bin/derezadud"},
      {"HTML / PROXYURL=", true, false, "/", "", ""},
      {"HTML /a b PROXYURL=x PROXYURL=/p", true, false, "/a b PROXYURL=x", "", "/p"},
      {"HTML \"/x\" POST=\"a=1&b=%22\" PROXYURL=/p", true, true, "/x", "a=1&b=%22", "/p"},
      {"HTML \"/x\" POST=\"\" PROXYURL=/p", true, true, "/x", "", "/p"},
      {"HTML \"/a\" POST=\"b\" POST=\"c=1\" PROXYURL=/p", true, true, "/a\" POST=\"b", "c=1",
       "/p"},
      // Quotes without the POST part are a path like any other.
      {"HTML \"/x\" PROXYURL=/p", true, false, "\"/x\"", "", "/p"},
      {"HTML \"\" POST=\"a=1\" PROXYURL=/p", false, false, "", "", ""},
      {"HTML  PROXYURL=/p", false, false, "", "", ""},
      {"HTML PROXYURL=/p", false, false, "", "", ""},
      {"HTML /", false, false, "", "", ""},
      {"FETCH / PROXYURL=/p", false, false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // What an earlier POST left.
    CommandRequest request;
    request.post = true;
    request.path = "/earlier";
    request.postData = "earlier=1";
    request.publicName = "dev.example:1580";
    ASSERT_EQ(parseRequestLine(row.line, &request), row.ok);
    EXPECT_EQ(request.publicName, "dev.example:1580");
    if (!row.ok) {
      EXPECT_TRUE(request.post);
      EXPECT_EQ(request.path, "/earlier");
      EXPECT_EQ(request.postData, "earlier=1");
      continue;
    }
    EXPECT_EQ(request.post, row.post);
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.postData, row.postData);
    EXPECT_EQ(request.proxyUrl, row.proxyUrl);
  }
}

TEST(DevServer, LogsOnAndServesThePageInEitherCharacterSet) {
  for (const bool ebcdic : {false, true}) {
    SCOPED_TRACE(ebcdic ? "EBCDIC" : "ASCII");
    DevServer server;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--account", "admin:Secret1"};
    if (ebcdic) args.push_back("--ebcdic");
    ASSERT_NO_FATAL_FAILURE(server.start(args));

    // The proxy upper-cases the password, so its case does not matter.
    Exchange ex = talk(server, "admin", "sEcReT1", {"HTML / PROXYURL=/cgi-bin/derezadud\n"});
    ASSERT_EQ(ex.openRc, SM_RC_OK);
    EXPECT_EQ(ex.convertText, ebcdic ? 1 : 0);
    ASSERT_EQ(ex.replies.size(), 1u);
    const Reply& r = ex.replies[0];
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(static_cast<std::size_t>(r.size), r.page.size());
    EXPECT_TRUE(r.page.starts_with(kHeader)) << r.page.substr(0, 80);
    // Links lead back through the proxy to this server.
    EXPECT_NE(r.page.find("href=\"/cgi-bin/derezadud?SERVER=" + server.address() +
                          "&amp;URL=/forms/sample\""),
              std::string::npos)
        << r.page;

    EXPECT_TRUE(server.waitForLog("closed by BYE")) << server.log();
    EXPECT_NE(server.log().find("id admin"), std::string::npos);
    const int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(DevServer, AnswersEachCommandOfOneSession) {
  vztest::TempDir dir;
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1",
                                        "--public-name", "dev.example:1580"}));
  struct Row {
    std::string command;
    int rc;
    std::vector<std::string> inPage;  // in this order
  };
  const std::string longUrl(5000, 'u');  // the proxy's 4096-byte output buffer splits this one
  const Row rows[] = {
      {"HTML /group/object/disk%2Fpool1/task/view PROXYURL=/p\n", 0,
       {"Object name: <b>disk/pool1</b>"}},
      {"HTML /no/such/page PROXYURL=/p\n", 1, {}},
      {"HTML /forms/sample PROXYURL=/cgi/derezadud\n", 0,
       {"<form method=\"post\" action=\"/cgi/derezadud\">",
        "name=\"SERVER\" value=\"dev.example:1580\"", "name=\"URL\" value=\"/forms/result\"",
        "name=\"pool\""}},
      {"HTML \"/forms/result\" POST=\"pool=a%3Cb%26c&comment=x+y\" PROXYURL=/p\n", 0,
       {"<td>pool</td><td>a&lt;b&amp;c</td>", "<td>comment</td><td>x y</td>"}},
      // A line feed inside the path does not end the command early.
      {"HTML /a\nb PROXYURL=/p\n", 1, {}},
      {"HTML / PROXYURL=" + longUrl + "\n", 0, {"href=\"" + longUrl + "?SERVER="}},
      {"HTML / PROXYURL=/p\"><script>\n", 0, {"href=\"/p&quot;&gt;&lt;script&gt;?SERVER="}},
      {"HTML /group/object/%3Cx%3E/task/view PROXYURL=/p\"<\n", 0,
       {"Object name: <b>&lt;x&gt;</b>", "/p&quot;&lt;"}},
      {"FETCH /\n", -20, {}},        // RC_UNKNOWN
      {"HTML PROXYURL=/p\n", -21, {}},  // RC_SYNTAX
  };
  std::vector<std::string> commands;
  for (const Row& row : rows) commands.push_back(row.command);
  Exchange ex = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(ex.openRc, SM_RC_OK);
  ASSERT_EQ(ex.replies.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].command.substr(0, 80));
    const Reply& r = ex.replies[i];
    EXPECT_EQ(r.rc, rows[i].rc);
    if (rows[i].rc != 0) {
      EXPECT_EQ(r.size, 0);
      continue;
    }
    EXPECT_EQ(static_cast<std::size_t>(r.size), r.page.size());
    std::size_t at = 0;
    for (const std::string& want : rows[i].inPage) {
      at = r.page.find(want, at);
      ASSERT_NE(at, std::string::npos) << "missing " << want << " in\n" << r.page;
    }
    EXPECT_EQ(r.page.find("<script>"), std::string::npos);
  }
  EXPECT_TRUE(server.waitForLog("10 commands")) << server.log();
}

// The server's line for the connection from 127.0.0.1:port once it has been written; empty
// when none was within kWait.
std::string connectionLine(DevServer& server, const std::string& port) {
  const std::string from = " from 127.0.0.1:" + port + ": ";
  if (port.empty() || !server.waitForLog(from)) return "";
  const std::string log = server.log();
  const std::size_t at = log.find(from);
  const std::size_t start = log.rfind('\n', at);
  const std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return "";  // the line is still being written
  return log.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// A session kept open serves commands for as long as they keep coming, longer in all than the
// idle timeout; one silent for longer than the timeout between two commands is closed by the
// server, and its client reads the end of the stream. Each connection's line counts the
// commands it served.
TEST(DevServer, KeptSessionLivesWhileCommandsComeAndClosesWhenIdle) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--idle-timeout", "2"}));
  std::string busyPort;
  std::string idlePort;
  int served = 0;
  withDeadline(server, [&] {
    KeptSession busy(server.port());
    KeptSession idle(server.port());
    ASSERT_EQ(busy.openRc(), SM_RC_OK);
    ASSERT_EQ(idle.openRc(), SM_RC_OK);
    busyPort = busy.localPort();
    idlePort = idle.localPort();
    EXPECT_EQ(idle.command("HTML / PROXYURL=/p\n").rc, 0);

    // A command every half second for 3.5 s; each page of its own size, so that a reply that
    // belongs to another command shows.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3500ms) {
      const int size = 1000 + served;
      const Reply r = busy.command("HTML /big?size=" + std::to_string(size) + " PROXYURL=/p\n");
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.page.size(), static_cast<std::size_t>(size));
      EXPECT_TRUE(r.page.starts_with(kHeader));
      ++served;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(idle.closedByServer(5s));
    EXPECT_NE(idle.command("HTML / PROXYURL=/p\n").rc, 0);
    EXPECT_FALSE(busy.closedByServer(0ms));
    EXPECT_EQ(busy.command("HTML /group/pools PROXYURL=/p\n").rc, 0);
    ++served;
    busy.bye();
  });
  ASSERT_GE(served, 5);

  const std::string busyLine = connectionLine(server, busyPort);
  EXPECT_NE(busyLine.find(": " + std::to_string(served) + " commands, id admin, last "),
            std::string::npos)
      << busyLine;
  EXPECT_NE(busyLine.find("; closed by BYE ("), std::string::npos) << busyLine;
  const std::string idleLine = connectionLine(server, idlePort);
  EXPECT_NE(idleLine.find(": 1 command, id admin, last \"HTML / PROXYURL=/p\" -> RC_OK "),
            std::string::npos)
      << idleLine;
  EXPECT_NE(idleLine.find("; idle timeout waiting for a command ("), std::string::npos)
      << idleLine;
}

TEST(DevServer, BigPageHasExactlyTheSizeAskedFor) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  for (const int size : {98, 1000, 4099, 1 << 20}) {
    SCOPED_TRACE(size);
    const Reply r = fetch(server, "HTML /big?size=" + std::to_string(size) + " PROXYURL=/p\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.page.size(), static_cast<std::size_t>(size));
    EXPECT_TRUE(r.page.starts_with(kHeader));
    EXPECT_TRUE(r.page.ends_with("</pre></body></html>\n"));
  }
  // Out of range: a short page that says so, not a huge allocation.
  const Reply r = fetch(server, "HTML /big?size=999999999999 PROXYURL=/p\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.page.find("size must be a number"), std::string::npos);
}

TEST(DevServer, RefusedLogonsGiveTheProxysCodes) {
  struct Row {
    const char* what;
    std::vector<std::string> extraArgs;
    std::string id;
    std::string password;
    int expected;
  };
  const Row rows[] = {
      {"wrong password", {}, "admin", "wrong", SM_RC_PASSWORD_MISMATCH},
      {"unknown ID", {}, "nobody", "Secret1", SM_RC_UNKNOWN_ID},
      {"ID differs in case", {}, "ADMIN", "Secret1", SM_RC_UNKNOWN_ID},
      {"locked", {"--start-status", "admin=locked"}, "admin", "Secret1", SM_RC_ID_LOCKED},
      {"expired", {"--start-status", "admin=expired"}, "admin", "Secret1",
       SM_RC_PASSWORD_EXPIRED},
      {"out of memory", {"--start-status", "admin=13"}, "admin", "Secret1", SM_RC_NO_MEMORY},
      {"no proxy agent", {"--no-proxy"}, "admin", "Secret1", SM_RC_NO_PROXY_SUPPORT},
      {"wrong password, EBCDIC", {"--ebcdic"}, "admin", "wrong", SM_RC_PASSWORD_MISMATCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DevServer server;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--account", "admin:Secret1"};
    args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
    ASSERT_NO_FATAL_FAILURE(server.start(args));
    Exchange ex = talk(server, row.id, row.password, {"HTML / PROXYURL=/p\n"});
    EXPECT_EQ(ex.openRc, row.expected);
    EXPECT_TRUE(ex.replies.empty());
    // The server logged the refused connection and still serves a good logon.
    EXPECT_TRUE(server.waitForLog("conn 1 ")) << server.log();
    if (row.extraArgs.empty() || row.extraArgs[0] == "--ebcdic") {
      EXPECT_EQ(fetch(server, "HTML / PROXYURL=/p\n").rc, 0);
    }
    const int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(DevServer, HostileBytesCloseOnlyThatConnection) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(
      server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--idle-timeout", "5"}));
  const std::string identify = verbHeader(4, 0x1D);
  struct Row {
    const char* what;
    std::string bytes;
    const char* logged;
  };
  const Row rows[] = {
      {"bad magic", std::string("\x00\x04\x1D\xA4", 4), "bad verb magic 0xA4"},
      {"huge length", std::string("\xFF\xFF\x1D\xA5", 4), "refused"},
      {"length below the header", std::string("\x00\x02\x1D\xA5", 4), "refused"},
      {"huge extended length",
       std::string("\x00\x00\x08\xA5\x00\x00\x00\x1D\x7F\xFF\xFF\xFF", 12), "refused"},
      {"start before identify", verbHeader(10, 0x5E) + std::string(6, '\0'),
       "unexpected verb 0x5E"},
      {"ID beyond the verb",
       identify + verbHeader(12, 0x5E) + std::string("\x00\x00\x00\x00\x40xyz", 8),
       "outside the verb"},
      {"closed in the middle of a verb", identify + std::string("\x00\x30\x5E\xA5\x00", 5),
       "peer closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawConn conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(row.bytes);
    if (std::string(row.what).starts_with("closed")) {
      // Give the server the identify and the partial verb, then hang up.
      std::this_thread::sleep_for(50ms);
    } else {
      EXPECT_TRUE(conn.readUntilClosed()) << "the server kept the connection open";
    }
  }
  for (const Row& row : rows) {
    EXPECT_TRUE(server.waitForLog(row.logged)) << row.what << "\n" << server.log();
  }

  // An endless command after a good logon is cut at its limit, and the server carries on.
  withDeadline(server, [&] {
    SessionDesc* session = createSession();
    char host[] = "127.0.0.1";
    std::string port = server.port();
    char id[65] = "admin";
    char pw[65] = "Secret1";
    EXPECT_EQ(openSession(session, host, port.data(), id, pw), SM_RC_OK);
    const std::string flood(200 * 1024, 'x');
    sendCmdToServer(session, flood.data(), static_cast<int>(flood.size()));
    int32_t size = 0;
    EXPECT_EQ(getCmdReturnCode(session, &size), SM_RC_FAILED);
    destroySession(session);
    return 0;
  });
  EXPECT_TRUE(server.waitForLog("command longer than 65536 bytes")) << server.log();
  EXPECT_EQ(fetch(server, "HTML / PROXYURL=/p\n").rc, 0);
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DevServer, ServesOthersWhileAConnectionIdles) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  RawConn idle(server.port());  // connected, says nothing
  ASSERT_TRUE(idle.connected());
  std::vector<std::future<Reply>> parallel;
  for (int i = 0; i < 4; ++i) {
    parallel.push_back(std::async(std::launch::async, [&] {
      return fetch(server, "HTML /big?size=200000 PROXYURL=/p\n");
    }));
  }
  for (auto& f : parallel) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    const Reply r = f.get();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.page.size(), 200000u);
  }
  // A stop ends the idle connection too.
  const int status = server.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(idle.readUntilClosed());
}

TEST(DevServer, LifeCycle) {
  // Bad arguments: a message and status 2.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--account", "nopassword"},
      {"--account", "a:b", "--listen", "127.0.0.1:70000"},
      {"--account", "a:b", "--listen", "example.com:1580"},
      {"--account", "a:b", "--listen", "::1:1580"},
      {"--account", "a:b", "--listen", "[::1]"},
      {"--account", "a:b", "--listen", "[not:v6]:1580"},
      {"--account", "a:b", "--slow-seconds", "61"},
      {"--account", "a:b", "--start-status", "a=sleepy"},
      {"--account", "a:b", "--start-status", "x=locked"},
      {"--account", "a:" + std::string(65, 'p')},
      {"--account", "a:b", "--pages", "/nonexistent/dir"},
      {"--account", "a:b", "--frobnicate"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    DevServer server;
    ASSERT_NO_FATAL_FAILURE(server.start(args, false));
    const int status = server.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(server.log().find("vozarudu-devserver: "), std::string::npos) << server.log();
  }

  // --exit-after stops by itself once its connections are served.
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--exit-after", "1"}));
  EXPECT_EQ(fetch(server, "HTML / PROXYURL=/p\n").rc, 0);
  const int status = server.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Forwards one connection from 127.0.0.1 to [::1]:port, so that the proxy's session layer,
// which speaks IPv4, reaches a server over IPv6.
class V6Relay {
 public:
  explicit V6Relay(const std::string& port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "relay cannot listen";
      return;
    }
    port_ = std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this, target = std::atoi(port.c_str())] { run(target); });
  }
  ~V6Relay() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  const std::string& port() const { return port_; }

 private:
  void run(int targetPort) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    pollfd lp{listener_, POLLIN, 0};
    if (poll(&lp, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return;
    const int in = accept(listener_, nullptr, nullptr);
    const int out = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(targetPort));
    target.sin6_addr = in6addr_loopback;
    if (in >= 0 && out >= 0 &&
        connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      char buf[8192];
      bool open = true;
      while (open && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          const ssize_t n = read(p[i].fd, buf, sizeof buf);
          open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  int listener_ = -1;
  std::string port_;
  std::thread thread_;
};

bool loopbackV6Available() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Links and forms name the address the proxy reached: bracketed over IPv6, the IPv4 form when
// a listener on [::] is reached over IPv4.
TEST(DevServer, ListensOnIpv6AndNamesTheAddressReachedInLinks) {
  if (!loopbackV6Available()) GTEST_SKIP() << "::1 is not available on this host";
  for (const std::string listen : {"[::1]:0", "[::]:0"}) {
    SCOPED_TRACE(listen);
    DevServer server;
    ASSERT_NO_FATAL_FAILURE(server.start({"--listen", listen, "--account", "admin:Secret1"}));
    const std::string v6 = "[::1]:" + server.port();
    EXPECT_EQ(server.listenAddress(), (listen == "[::1]:0" ? "[::1]:" : "[::]:") + server.port());

    V6Relay relay(server.port());
    const Exchange ex =
        talk(server, "admin", "Secret1", {"HTML /group/commands PROXYURL=/p\n"}, relay.port());
    ASSERT_EQ(ex.replies.size(), 1u);
    const std::string& page = ex.replies[0].page;
    EXPECT_NE(page.find("href=\"/p?SERVER=%5B::1%5D:" + server.port() + "&amp;URL=/group/nodes\""),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("name=\"SERVER\" value=\"" + v6 + "\""), std::string::npos);
    EXPECT_TRUE(server.waitForLog("from [::1]:")) << server.log();

    if (listen == "[::]:0" && RawConn(server.port()).connected()) {
      const Reply r = fetch(server, "HTML /group/commands PROXYURL=/p\n");
      EXPECT_NE(r.page.find("name=\"SERVER\" value=\"127.0.0.1:" + server.port() + "\""),
                std::string::npos);
    }
  }
}

}  // namespace
