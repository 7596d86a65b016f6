// One whole request's worth of session traffic over loopback against the stand-in server
// (connect, identify, start, authenticate, one command with a 2 KiB page, BYE), next to a bare
// TCP connect with one 2 KiB round trip in the same run.
//
//   build-bench/bench/bench_session --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>

#include "session/command_exchange.h"
#include "session/session.h"
#include "support/devserver_port.h"
#include "support/scripted_peer.h"

namespace {

using vztest::Bytes;
using vztest::ScriptedPeer;
using vztest::Step;
namespace step = vztest::step;

constexpr std::size_t kPageSize = 2048;

Bytes page() {
  Bytes b(kPageSize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
  return b;
}

// The stand-in server, started for the benchmark on a free port and stopped afterwards.
class StandIn {
 public:
  StandIn() {
    int err[2];
    if (pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>(VZ_DEVSERVER_PATH), const_cast<char*>("--listen"),
                    const_cast<char*>("127.0.0.1:0"), const_cast<char*>("--account"),
                    const_cast<char*>("admin:secret"), nullptr};
    if (posix_spawn(&pid_, VZ_DEVSERVER_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    // It names its port on standard error; the rest of its log is not needed.
    errFd_ = err[0];
    std::string log;
    const int port =
        pid_ > 0 ? vztest::awaitDevserverPort(errFd_, std::chrono::seconds(5), &log) : 0;
    if (port != 0) port_ = std::to_string(port);
    // Keep draining its log in the background so that it never blocks on a full pipe.
    if (fork() == 0) {
      char buf[4096];
      while (read(errFd_, buf, sizeof buf) > 0) {
      }
      _exit(0);
    }
  }
  ~StandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string port_;
};

void BM_SessionExchange(benchmark::State& state) {
  const std::string request = "HTML /big?size=2048 PROXYURL=/cgi-bin/derezadud\n";
  StandIn server;
  if (server.port().empty()) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  Bytes buf(kPageSize + 1);
  for (auto _ : state) {
    SessionDesc* s = createSession();
    char host[] = "127.0.0.1";
    std::string portText = server.port();
    char id[] = "admin";
    char password[] = "secret";
    int rc = openSession(s, host, portText.data(), id, password);
    int32_t size = 0;
    if (rc == SM_RC_OK) rc = sendCmdToServer(s, request.c_str(), static_cast<int>(request.size()));
    if (rc == SM_RC_OK) rc = getCmdReturnCode(s, &size);
    if (rc == SM_RC_OK && getCmdOutput(s, buf.data(), size) != static_cast<int>(kPageSize)) rc = -1;
    if (rc == SM_RC_OK) rc = sendCmdToServer(s, "BYE", 3);
    closeSession(s);
    destroySession(s);
    if (rc != SM_RC_OK) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_SessionExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareConnectRoundTrip(benchmark::State& state) {
  ScriptedPeer peer({step::expectBytes(kPageSize), step::send(page()), step::expectEof()},
                    {.timeout = vztest::Millis(5000), .serveForever = true});
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(peer.port()));
  const Bytes out = page();
  Bytes in(kPageSize);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
              vztest::writeAll(fd, out.data(), out.size()) &&
              vztest::readExact(fd, in.data(), in.size(), vztest::Millis(5000));
    ::close(fd);
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (peer.failures() != 0) state.SkipWithError("the server saw a failure");
}
BENCHMARK(BM_BareConnectRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
