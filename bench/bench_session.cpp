// One whole request's worth of session traffic over loopback against an in-process server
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

#include <cstring>
#include <string>

#include "sm/smsess.h"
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

void BM_SessionExchange(benchmark::State& state) {
  const std::string request = "GET /index.html";
  ScriptedPeer peer(step::openToReady() +
                        std::vector<Step>{step::command(request, "", page()), step::bye(),
                                          step::expectEof()},
                    {.timeout = vztest::Millis(5000), .serveForever = true});
  const std::string port = peer.portText();
  Bytes buf(kPageSize + 1);
  for (auto _ : state) {
    SessionDesc* s = createSession();
    char host[] = "127.0.0.1";
    std::string portText = port;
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
  if (peer.failures() != 0) state.SkipWithError("the server saw a failure");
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
