// The stand-in administration server, run as the real binary and spoken to with the proxy's own
// session layer: logon in both character sets, pages over one session, refused starts, files
// under --pages, hostile bytes, several connections at once, and its life cycle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cgi/query.h"
#include "cipher/des.h"
#include "devserver/protocol/command.h"
#include "devserver/site/html.h"
#include "session/command_exchange.h"
#include "session/session.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait in this file

// VZ_DEVSERVER_BIN, or else the binary of the same build tree as this test.
std::string serverBinary() {
  const char* bin = std::getenv("VZ_DEVSERVER_BIN");
  if (bin != nullptr && *bin != '\0') return bin;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "devserver" / "vozarudu-devserver").string();
}

// One running vozarudu-devserver, its standard error collected by a reader thread.
class DevServer {
 public:
  DevServer() = default;
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer() {
    if (pid_ > 0) stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }

  // Starts the binary with `args`; with waitForPort, waits for its "listening on" line.
  void start(const std::vector<std::string>& args, bool waitForPort = true) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> all = {serverBinary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      eof_ = true;
      changed_.notify_all();
    });
    if (!waitForPort) return;
    ASSERT_TRUE(waitForLog("listening on ")) << log();
    ASSERT_TRUE(waitForLog("\n")) << log();
    const std::string text = log();
    const std::size_t at = text.find("listening on ") + std::strlen("listening on ");
    listenAddress_ = text.substr(at, text.find('\n', at) - at);
    port_ = std::to_string(std::atoi(listenAddress_.c_str() + listenAddress_.rfind(':') + 1));
    ASSERT_NE(port_, "0");
  }

  // Sends `signal` and waits for the exit; returns the raw wait status, or -1 on a timeout
  // (then the process is killed).
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return reap();
  }

  // Waits for the process to end by itself; raw wait status, or -1 on a timeout.
  int reap() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return status;
  }

  // Kills at once: a client blocked on the server sees the connection end.
  void abortNow() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

  bool waitForLog(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return log_.find(text) != std::string::npos || eof_;
    }) && log_.find(text) != std::string::npos;
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  const std::string& port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + port_; }
  // HOST:PORT or [V6ADDR]:PORT as the "listening on" line gives it.
  const std::string& listenAddress() const { return listenAddress_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string listenAddress_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool eof_ = false;
};

// Runs `work` on its own thread; if it has not finished within kWait, the server is killed so
// that the session layer's blocking reads return, and the test fails.
template <typename F>
auto withDeadline(DevServer& server, F work) {
  auto result = std::async(std::launch::async, work);
  if (result.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange with the server did not finish in time";
    server.abortNow();
  }
  return result.get();
}

struct Reply {
  int rc = 0;
  int32_t size = -1;
  std::string page;
};

struct Exchange {
  int openRc = SM_RC_FAILED;
  int convertText = -1;
  std::vector<Reply> replies;
};

// Logs on as the proxy does and sends each command in turn on the one session, then "BYE".
// `viaPort`: a 127.0.0.1 port to connect to instead of the server's own.
Exchange talk(DevServer& server, const std::string& id, const std::string& password,
              const std::vector<std::string>& commands, const std::string& viaPort = "") {
  return withDeadline(server, [&] {
    Exchange ex;
    SessionDesc* session = createSession();
    if (session == nullptr) return ex;
    char host[] = "127.0.0.1";
    std::string port = viaPort.empty() ? server.port() : viaPort;
    char idBuf[65] = {};
    char pwBuf[65] = {};
    std::strncpy(idBuf, id.c_str(), 64);
    std::strncpy(pwBuf, password.c_str(), 64);
    ex.openRc = openSession(session, host, port.data(), idBuf, pwBuf);
    ex.convertText = session->convertText;
    if (ex.openRc == SM_RC_OK) {
      for (const std::string& command : commands) {
        Reply reply;
        sendCmdToServer(session, command.data(), static_cast<int>(command.size()));
        reply.rc = getCmdReturnCode(session, &reply.size);
        if (reply.rc == 0 && reply.size > 0) {
          std::vector<unsigned char> buf(static_cast<std::size_t>(reply.size) + 1);
          const int got = getCmdOutput(session, buf.data(), reply.size);
          if (got > 0) reply.page.assign(reinterpret_cast<char*>(buf.data()), got);
        }
        ex.replies.push_back(reply);
      }
      sendCmdToServer(session, "BYE", 3);
    }
    destroySession(session);
    return ex;
  });
}

Reply fetch(DevServer& server, const std::string& command, const std::string& id = "admin",
            const std::string& password = "Secret1") {
  Exchange ex = talk(server, id, password, {command});
  EXPECT_EQ(ex.openRc, SM_RC_OK);
  return ex.replies.empty() ? Reply{} : ex.replies[0];
}

constexpr const char* kHeader =
    "HTTP/1.0 200 OK\nServer: QARN_HTTP\nContent-type: text/html\n\n";

// A plain TCP connection for bytes the session layer would never send.
class RawConn {
 public:
  explicit RawConn(const std::string& port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the server closes; false when it has not closed within kWait.
  bool readUntilClosed(std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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

TEST(DevServer, ServesFilesOnlyFromInsideThePagesDirectory) {
  vztest::TempDir dir;
  std::filesystem::create_directories(dir.file("pages/sub"));
  dir.write("pages/hello.html", "<p>hello</p>\n");
  dir.write("pages/sub/index.html", "<p>index</p>\n");
  dir.write("pages/raw.html", "HTTP/1.0 200 OK\nContent-type: text/html\n\nraw");
  dir.write("pages/.hidden", "hidden");
  dir.write("secret.txt", "secret");
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("pages/link.html"));

  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1",
                                        "--pages", dir.file("pages")}));
  struct Row {
    const char* path;
    int rc;
    std::string page;
  };
  const Row rows[] = {
      {"/hello.html", 0, std::string(kHeader) + "<p>hello</p>\n"},
      {"/sub/", 0, std::string(kHeader) + "<p>index</p>\n"},
      {"/raw.html", 0, "HTTP/1.0 200 OK\nContent-type: text/html\n\nraw"},
      {"/../secret.txt", 1, ""},
      {"/sub/../../secret.txt", 1, ""},
      {"/%2E%2E/secret.txt", 1, ""},
      {"/link.html", 1, ""},
      {"/.hidden", 1, ""},
      {"/missing.html", 1, ""},
  };
  std::vector<std::string> commands;
  for (const Row& row : rows) commands.push_back(std::string("HTML ") + row.path + " PROXYURL=/p\n");
  Exchange ex = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(ex.openRc, SM_RC_OK);
  ASSERT_EQ(ex.replies.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(ex.replies[i].rc, rows[i].rc);
    EXPECT_EQ(ex.replies[i].page, rows[i].page);
  }
  // Paths that are not files still reach the built-in pages.
  EXPECT_EQ(fetch(server, "HTML /forms/sample PROXYURL=/p\n").rc, 0);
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


// The request line the proxy sends for a link of a relayed page: the query decoded, the URL
// value's object section rejoined and escaped, and what could split the line encoded, as the
// GET relay does it.
std::string requestForLink(std::string href) {
  for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
  std::string url = href.substr(href.find("&URL=") + 5);
  CleanURL(url.data());
  url.resize(std::strlen(url.c_str()));
  char name[] = "URL";
  QueryPair pair{name, 0, url.data(), nullptr};
  ConvertUrlBack(&pair);
  std::string line = "HTML " + encodeRequestPath(pair.value) + " PROXYURL=/p\n";
  if (pair.valueOwned) std::free(pair.value);
  return line;
}

std::vector<std::string> hrefsOf(const std::string& page) {
  std::vector<std::string> hrefs;
  for (std::size_t at = 0; (at = page.find("href=\"", at)) != std::string::npos;) {
    at += 6;
    hrefs.push_back(page.substr(at, page.find('"', at) - at));
  }
  return hrefs;
}

std::string postLine(const std::string& fields) {
  return "HTML \"/group/commands/run\" POST=\"" + fields + "\" PROXYURL=/p\n";
}

TEST(DevServerSite, CommandsChangeTheTablesAndEveryLinkLeadsToItsPage) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--slow-seconds", "0"}));
  // Fields as a browser encodes them: blanks as "+", "/" as %2F.
  Exchange ex = talk(
      server, "admin", "Secret1",
      {postLine("command=register+node&node=lab+pc%2F9&platform=Linux&domain=&contact="),
       postLine("command=register+node&node=LAB+PC%2F9&platform=&domain=&contact="),
       postLine("command=define+volume&volume=%2Fsrv%2Fstg%2Fvol+003.dsm&pool=DISK%2FFAST"),
       postLine("command=update+pool&pool=TAPE+POOL&description=Vault+copies&highmig=95&lowmig=5"),
       "HTML /group/nodes PROXYURL=/p\n", "HTML /group/volumes PROXYURL=/p\n",
       "HTML /group/pools PROXYURL=/p\n", "HTML /group/activity PROXYURL=/p\n"});
  ASSERT_EQ(ex.replies.size(), 8u);
  for (const Reply& r : ex.replies) EXPECT_EQ(r.rc, 0);
  EXPECT_NE(ex.replies[0].page.find("Client node LAB PC/9 registered"), std::string::npos);
  EXPECT_NE(ex.replies[1].page.find("Command failed: client node LAB PC/9 is already registered"),
            std::string::npos);
  EXPECT_NE(ex.replies[2].page.find("Volume /srv/stg/vol 003.dsm defined in storage pool DISK/FAST"),
            std::string::npos);
  const std::string& nodes = ex.replies[4].page;
  const std::string& volumes = ex.replies[5].page;
  EXPECT_NE(nodes.find("URL=/group/nodes/object/LAB%20PC/9/task/view\">LAB PC/9</a>"),
            std::string::npos)
      << nodes;
  EXPECT_NE(volumes.find(">/srv/stg/vol 003.dsm</a>"), std::string::npos);
  EXPECT_NE(ex.replies[6].page.find("<td>Vault copies</td>"), std::string::npos);
  const std::string& activity = ex.replies[7].page;
  EXPECT_LT(activity.find("Command update pool TAPE POOL"),
            activity.find("Command register node LAB PC/9: Client node LAB PC/9 registered"));

  // Every link of the two tables, followed as the proxy relays it, leads to a page; the links
  // of the objects name them.
  std::vector<std::string> commands;
  for (const std::string* page : {&nodes, &volumes}) {
    for (const std::string& href : hrefsOf(*page)) commands.push_back(requestForLink(href));
  }
  ASSERT_GT(commands.size(), 20u);
  const Exchange walk = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(walk.replies.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(walk.replies[i].rc, 0);
    EXPECT_NE(walk.replies[i].page.find("vozarudu development server</title>"), std::string::npos);
  }
  const auto fetched = [&](const std::string& title) {
    for (const Reply& r : walk.replies) {
      if (r.page.find("<title>" + title + " - ") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(fetched("Client node LAB PC/9"));
  EXPECT_TRUE(fetched("Client node WEB/PROD-02"));
  EXPECT_TRUE(fetched("Volume /srv/stg/vol 003.dsm"));
  EXPECT_TRUE(fetched("Storage pool DISK/FAST"));
  EXPECT_EQ(fetch(server, "HTML /group/nodes/object/NO%2FSUCH/task/view PROXYURL=/p\n").rc, 1);
}

TEST(DevServerSite, RefusedCommandsChangeNothing) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  const std::vector<std::string> tables = {"HTML /group/nodes PROXYURL=/p\n",
                                           "HTML /group/pools PROXYURL=/p\n",
                                           "HTML /group/volumes PROXYURL=/p\n"};
  struct Row {
    std::string fields;
    std::string message;
  };
  const Row rows[] = {
      {"command=register+node&node=", "no name was given"},
      {"command=register+node&node=a%26b", "holds the character &"},
      {"command=register+node&node=a%2Bb", "holds the character +"},
      {"command=register+node&node=" + std::string(65, 'n'), "longer than 64 characters"},
      {"command=register+node&node=x&contact=" + std::string(121, 'c'), "printable text"},
      {"command=register+node&node=x&platform=%01", "printable text"},
      // A part that begins with "task" would end the proxy's object section.
      {"command=define+volume&volume=d%2Ftask1&pool=BACKUPPOOL", "begins with \"task\""},
      {"command=define+volume&volume=v9&pool=NOPE", "there is no storage pool NOPE"},
      {"command=update+pool&pool=BACKUPPOOL&highmig=50&lowmig=60", "must not exceed"},
      {"command=update+pool&pool=BACKUPPOOL&highmig=101", "percentages from 0 to 100"},
      {"command=lock+node&node=NOPE", "there is no client node NOPE"},
      {"command=format+disk", "\"format disk\" is not known"},
      {"node=x", "no command was chosen"},
  };
  std::vector<std::string> commands = tables;
  for (const Row& row : rows) commands.push_back(postLine(row.fields));
  commands.insert(commands.end(), tables.begin(), tables.end());
  const Exchange ex = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(ex.replies.size(), commands.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].fields.substr(0, 80));
    const std::string& page = ex.replies[tables.size() + i].page;
    EXPECT_NE(page.find("Command failed: "), std::string::npos) << page;
    EXPECT_NE(page.find(escapeHtml(rows[i].message)), std::string::npos) << page;
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(ex.replies[i].page, ex.replies[commands.size() - tables.size() + i].page);
  }
}

// Connections served at once share the site: registrations from all of them land, none lost.
TEST(DevServerSite, ConcurrentCommandsAllLand) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  constexpr int kClients = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> clients;
  std::atomic<int> registered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> commands;
      for (int i = 0; i < kEach; ++i) {
        commands.push_back(postLine("command=register+node&node=c" + std::to_string(c) + "%2Fn" +
                                    std::to_string(i)));
      }
      for (const Reply& r : talk(server, "admin", "Secret1", commands).replies) {
        if (r.page.find(" registered in domain ") != std::string::npos) ++registered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(registered, kClients * kEach);
  const std::string nodes = fetch(server, "HTML /group/nodes PROXYURL=/p\n").page;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "C" + std::to_string(c) + "/N" + std::to_string(i);
      EXPECT_NE(nodes.find(">" + name + "</a>"), std::string::npos) << name;
    }
  }
  EXPECT_NE(nodes.find("<p>34 client nodes are registered."), std::string::npos);
}

TEST(DevServerSite, OccupancyQueryTakesItsTime) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--slow-seconds", "1"}));
  const auto start = std::chrono::steady_clock::now();
  const Reply r = fetch(server, "HTML /group/occupancy PROXYURL=/p\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.page.find("<title>Occupancy - "), std::string::npos);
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
