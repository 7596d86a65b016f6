// The delaying forwarder of the round-trip benchmark, run as the real binary in front of an echo
// server of the test's own: bytes pass unchanged both ways on several connections at once, a
// round trip through it takes at least twice the delay, and it stops cleanly on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // bound of every wait of these tests

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes are in or the stream ends (want 0: until it ends). False when
// neither happened within kWait.
bool readUpTo(int fd, std::string* got, std::size_t want = 0) {
  const auto deadline = Clock::now() + kWait;
  char buf[16384];
  while (Clock::now() < deadline) {
    if (want != 0 && got->size() >= want) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return want == 0;
    got->append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// Echoes what each connection sends and closes it when the client ends its stream.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "echo server cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;  // the listener was shut down
        workers_.emplace_back([fd] {
          char buf[16384];
          for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0 || send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// The forwarder as a child process; its port is the first line of its standard output.
class Forwarder {
 public:
  explicit Forwarder(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> all = {VZ_DELAY_FORWARDER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) pid_ = -1;
    out_ = out[0];
    // The first line, or nothing when the forwarder exits without one.
    std::string line;
    const auto deadline = Clock::now() + kWait;
    char c;
    while (pid_ > 0 && Clock::now() < deadline && line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out_, &c, 1) != 1) break;
      line += c;
    }
    if (line.find('\n') != std::string::npos) port_ = std::atoi(line.c_str());
  }
  ~Forwarder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  int port() const { return port_; }
  // Sends `signal` and waits for the exit: the raw wait status, or -1 when it did not end.
  int stop(int signal) {
    if (pid_ > 0) kill(pid_, signal);
    return reap();
  }
  int reap() {
    const auto deadline = Clock::now() + kWait;
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
};

Forwarder* startForwarder(int targetPort, int delayMs) {
  return new Forwarder({"--listen=0", "--target=127.0.0.1:" + std::to_string(targetPort),
                        "--delay-ms=" + std::to_string(delayMs)});
}

// Several connections at once, each sending a different stream, which comes back whole and in
// order: the forwarder neither loses, reorders nor mixes up bytes in either direction, and it
// passes a client's end of stream on so that the echo server closes and the client sees the end.
TEST(DelayForwarder, PassesBytesUnchangedBothWaysOnManyConnections) {
  EchoServer echo;
  std::unique_ptr<Forwarder> fwd(startForwarder(echo.port(), 20));
  ASSERT_NE(fwd->port(), 0);
  std::vector<std::future<void>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      std::string sent(200 * 1024 + 7 * static_cast<std::size_t>(i), '\0');
      for (char& c : sent) c = static_cast<char>(rng());
      const int fd = connectTo(fwd->port());
      ASSERT_GE(fd, 0);
      std::string got;
      auto reader = std::async(std::launch::async, [&] { return readUpTo(fd, &got); });
      // Written in uneven pieces, so that chunks of many sizes are queued.
      for (std::size_t at = 0; at < sent.size();) {
        const std::size_t piece = std::min<std::size_t>(1 + rng() % 30000, sent.size() - at);
        ASSERT_EQ(send(fd, sent.data() + at, piece, MSG_NOSIGNAL), static_cast<ssize_t>(piece));
        at += piece;
      }
      shutdown(fd, SHUT_WR);
      EXPECT_TRUE(reader.get()) << "connection " << i << " did not end";
      EXPECT_EQ(got.size(), sent.size()) << "connection " << i;
      EXPECT_TRUE(got == sent) << "connection " << i;
      close(fd);
    }));
  }
  for (auto& c : clients) c.get();
  const int status = fwd->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every request and its answer are each held back by the delay: a round trip takes at least twice
// the delay (a lower bound only; a busy machine may make it longer), on the first exchange of a
// connection and on later ones alike. A signal stops the forwarder cleanly while a connection is
// still open, and that connection is cut.
TEST(DelayForwarder, RoundTripTakesAtLeastTwiceTheDelay) {
  EchoServer echo;
  constexpr int kDelayMs = 100;
  std::unique_ptr<Forwarder> fwd(startForwarder(echo.port(), kDelayMs));
  ASSERT_NE(fwd->port(), 0);
  const int fd = connectTo(fwd->port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string ping = "ping " + std::to_string(i);
    const auto start = Clock::now();
    ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    std::string got;
    ASSERT_TRUE(readUpTo(fd, &got, ping.size()));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(got, ping);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * kDelayMs)) << "exchange " << i;
  }
  const int status = fwd->stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string rest;
  EXPECT_TRUE(readUpTo(fd, &rest));
  EXPECT_EQ(rest, "");
  close(fd);
}

TEST(DelayForwarder, RefusesABadCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen=0", "--delay-ms=5"},                              // no target
      {"--listen=0", "--target=127.0.0.1:80"},                     // no delay
      {"--listen=0", "--target=192.0.2.1:80", "--delay-ms=5"},     // not loopback
      {"--listen=0", "--target=127.0.0.1", "--delay-ms=5"},        // no port
      {"--listen=70000", "--target=127.0.0.1:80", "--delay-ms=5"},
      {"--listen=0", "--target=127.0.0.1:80", "--delay-ms=-1"},
      {"--listen=0", "--target=127.0.0.1:80", "--delay-ms=5", "--frobnicate=1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.back());
    Forwarder fwd(args);
    EXPECT_EQ(fwd.port(), 0);
    const int status = fwd.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

}  // namespace
