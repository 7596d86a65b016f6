// What the stand-in server's tests share: the real binary run as a child process with its log
// collected, a client that logs on with the proxy's own session layer, and a plain connection
// for bytes the session layer would never send. Every wait is bounded by kWait.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.h"

namespace devtest {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;  // bound of every wait of these tests

// The header lines every page of the server starts with.
inline constexpr const char* kHeader =
    "HTTP/1.0 200 OK\nServer: QARN_HTTP\nContent-type: text/html\n\n";

// VZ_DEVSERVER_BIN, or else the binary of the same build tree as this test.
std::string serverBinary();

// One running vozarudu-devserver, its standard error collected by a reader thread.
class DevServer {
 public:
  DevServer() = default;
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  // Starts the binary with `args`; with waitForPort, waits for its "listening on" line.
  void start(const std::vector<std::string>& args, bool waitForPort = true);

  // Sends `signal` and waits for the exit; returns the raw wait status, or -1 on a timeout
  // (then the process is killed).
  int stop(int signal = SIGTERM);

  // Waits for the process to end by itself; raw wait status, or -1 on a timeout.
  int reap();

  // Kills at once: a client blocked on the server sees the connection end.
  void abortNow();

  // True once the log holds `text`; false when it has not within kWait or the log ended.
  bool waitForLog(const std::string& text);

  std::string log();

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
              const std::vector<std::string>& commands, const std::string& viaPort = "");

// A session logged on as the proxy does and kept open between commands, as a proxy that keeps
// its session does. Its waits are the session layer's own: run it under withDeadline.
class KeptSession {
 public:
  KeptSession(const std::string& port, const std::string& id = "admin",
              const std::string& password = "Secret1");
  ~KeptSession();
  KeptSession(const KeptSession&) = delete;
  KeptSession& operator=(const KeptSession&) = delete;

  int openRc() const { return openRc_; }
  // The client side's port, which the server's line for this connection names.
  const std::string& localPort() const { return localPort_; }
  Reply command(const std::string& command);
  void bye();
  // True once the server has closed the connection (end of stream, nothing unread) within
  // `wait`; false when it stays open that long.
  bool closedByServer(std::chrono::milliseconds wait);

 private:
  SessionDesc* session_ = nullptr;
  int openRc_ = SM_RC_FAILED;
  std::string localPort_;
};

// One command on a session of its own; expects the logon to succeed.
Reply fetch(DevServer& server, const std::string& command, const std::string& id = "admin",
            const std::string& password = "Secret1");

// A plain TCP connection to 127.0.0.1 for bytes the session layer would never send.
class RawConn {
 public:
  explicit RawConn(const std::string& port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return connected_; }
  void send(const std::string& bytes);
  // Reads until the server closes; false when it has not closed within kWait.
  bool readUntilClosed(std::string* got = nullptr);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace devtest
