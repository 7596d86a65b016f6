// A TCP forwarder that adds latency: it listens on 127.0.0.1, connects each accepted connection
// to a target on the loopback interface and passes the bytes on in both directions, each chunk
// `delay` later than it was read. Put in front of the stand-in server, it makes every round trip
// of the proxy's conversation cost 2 * delay, as a server across a network would, so that the
// number of round trips a relayed page needs can be measured (scripts/bench-roundtrips).
//
//   delay_forwarder --listen=PORT --target=HOST:PORT --delay-ms=D
//       PORT 0 picks a free port; the port listened on is the first line of standard output.
//       HOST: 127.0.0.1 (or another 127.x.y.z), ::1 or localhost.
//
// Each direction is a thread of its own with a queue of chunks stamped with the time they are
// due: the bytes keep their order, and a slow reader holds them back (at most kMaxQueued bytes
// are queued) instead of being flooded. When one side ends its stream, the end is passed on
// after the same delay (the other side is shut for writing); when both have ended, or a write
// fails, the connection is closed. Only the data is delayed: the client's connect completes at
// once, so the handshake's round trip of a real network is not counted. Stops on SIGINT and
// SIGTERM, cutting the connections still open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;  // per direction

volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

struct Options {
  uint16_t listenPort = 0;
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  std::chrono::milliseconds delay{0};
};

bool parseNumber(std::string_view text, long low, long high, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// HOST:PORT or [V6]:PORT on the loopback interface.
bool parseTarget(std::string_view text, Options* opts) {
  const std::size_t colon = text.rfind(':');
  long port = 0;
  if (colon == std::string_view::npos || !parseNumber(text.substr(colon + 1), 1, 65535, &port)) {
    return false;
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) return false;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&opts->target, &v4, sizeof v4);
    opts->targetLength = sizeof v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return false;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&opts->target, &v6, sizeof v6);
    opts->targetLength = sizeof v6;
    return true;
  }
  return false;
}

const char kUsage[] =
    "usage: delay_forwarder --listen=PORT --target=HOST:PORT --delay-ms=D\n"
    "  listens on 127.0.0.1:PORT (0: any free port, printed on the first line of standard\n"
    "  output) and forwards each connection to HOST:PORT on the loopback interface, every\n"
    "  chunk in either direction D milliseconds (0 to 60000) after it was read.\n";

// 0 to run, 1 for --help, 2 for a bad command line (with a message on standard error).
int parseOptions(int argc, char** argv, Options* opts) {
  bool haveTarget = false;
  bool haveDelay = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return 1;
    const std::size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    long n = 0;
    if (name == "--listen" && parseNumber(value, 0, 65535, &n)) {
      opts->listenPort = static_cast<uint16_t>(n);
    } else if (name == "--target" && parseTarget(value, opts)) {
      haveTarget = true;
    } else if (name == "--delay-ms" && parseNumber(value, 0, 60000, &n)) {
      opts->delay = std::chrono::milliseconds(n);
      haveDelay = true;
    } else {
      std::fprintf(stderr, "delay_forwarder: bad argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!haveTarget || !haveDelay) {
    std::fprintf(stderr, "delay_forwarder: --target and --delay-ms are needed\n%s", kUsage);
    return 2;
  }
  return 0;
}

// The connections open, so that a stop can cut them and wait for their threads.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> fds;
  int threads = 0;
};

struct Connection {
  int client = -1;
  int server = -1;
  std::atomic<int> directionsLeft{2};
  Registry* registry = nullptr;
};

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
  std::size_t sent = 0;
};

// Passes what `from` sends on to `to`, each chunk `delay` after it was read, until `from` ends
// (its end passed on too) or a write fails. Both sockets are non-blocking.
void pump(int from, int to, std::chrono::milliseconds delay) {
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool ended = false;
  Clock::time_point endDue{};
  std::vector<char> buffer(kChunk);
  for (;;) {
    Clock::time_point now = Clock::now();
    bool writeBlocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      const ssize_t n = send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writeBlocked = true;
        break;
      }
      if (n < 0) {
        // The receiving side is gone: nothing more can reach it, so stop the sender too.
        shutdown(from, SHUT_RDWR);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
      if (c.sent == c.bytes.size()) {
        queued -= c.bytes.size();
        queue.pop_front();
      }
    }
    if (ended && queue.empty() && now >= endDue) {
      shutdown(to, SHUT_WR);
      return;
    }

    pollfd p[2];
    nfds_t count = 0;
    if (!ended && queued < kMaxQueued) p[count++] = {from, POLLIN, 0};
    if (writeBlocked) p[count++] = {to, POLLOUT, 0};
    int timeoutMs = -1;
    if (!writeBlocked) {
      Clock::time_point next = Clock::time_point::max();
      if (!queue.empty()) next = queue.front().due;
      if (ended && queue.empty()) next = endDue;
      if (next != Clock::time_point::max()) {
        // Rounded up: a chunk is never written before it is due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeoutMs = static_cast<int>(std::max<long long>(0, wait));
      }
    }
    const int ready = poll(p, count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      shutdown(from, SHUT_RDWR);
      shutdown(to, SHUT_RDWR);
      return;
    }
    if (ready <= 0 || count == 0 || p[0].fd != from || p[0].revents == 0) continue;

    const ssize_t n = recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    const Clock::time_point readAt = Clock::now();
    if (n > 0) {
      Chunk c;
      c.due = readAt + delay;
      c.bytes.assign(buffer.data(), buffer.data() + n);
      queued += c.bytes.size();
      queue.push_back(std::move(c));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // End of stream, or a reset: the other side learns of it after the same delay.
      ended = true;
      endDue = readAt + delay;
    }
  }
}

void finishDirection(Connection* conn) {
  if (conn->directionsLeft.fetch_sub(1) != 1) return;
  Registry* registry = conn->registry;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    auto& fds = registry->fds;
    fds.erase(std::remove_if(fds.begin(), fds.end(),
                             [&](int fd) { return fd == conn->client || fd == conn->server; }),
              fds.end());
    close(conn->client);
    close(conn->server);
  }
  delete conn;
}

void startDirection(Connection* conn, int from, int to, std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(conn->registry->mutex);
    ++conn->registry->threads;
  }
  auto run = [conn, from, to, delay](bool started) {
    if (started) {
      pump(from, to, delay);
    } else {
      shutdown(from, SHUT_RDWR);
      shutdown(to, SHUT_RDWR);
    }
    Registry* registry = conn->registry;
    finishDirection(conn);
    std::lock_guard<std::mutex> lock(registry->mutex);
    --registry->threads;
    registry->changed.notify_all();
  };
  try {
    std::thread(run, true).detach();
  } catch (const std::system_error&) {
    run(false);  // no thread to be had: the connection is cut
  }
}

int connectTarget(const Options& opts) {
  const int fd = socket(opts.target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&opts.target), opts.targetLength) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void tune(int fd) {
  const int one = 1;
  // Each chunk goes out as soon as it is due, not when the previous one is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  const int parsed = parseOptions(argc, argv, &opts);
  if (parsed == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed != 0) return 2;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.listenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "delay_forwarder: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(opts.listenPort), std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  // The stop signals are taken only while the main thread waits in ppoll; the connection
  // threads inherit the blocked mask.
  const sigset_t waitMask = takeStopSignalsOnlyWhileWaiting(onStop, {SIGINT, SIGTERM});

  // Never destroyed: detached threads may still hold it while the process exits.
  static Registry* const registry = new Registry;
  while (gStop == 0) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ppoll(&p, 1, nullptr, &waitMask);
    if (ready <= 0) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
      continue;
    }
    const int server = connectTarget(opts);
    if (server < 0) {
      std::fprintf(stderr, "delay_forwarder: cannot connect to the target: %s\n",
                   std::strerror(errno));
      close(client);
      continue;
    }
    fcntl(server, F_SETFL, O_NONBLOCK);
    tune(client);
    tune(server);
    auto* conn = new Connection;
    conn->client = client;
    conn->server = server;
    conn->registry = registry;
    {
      std::lock_guard<std::mutex> lock(registry->mutex);
      registry->fds.push_back(client);
      registry->fds.push_back(server);
    }
    startDirection(conn, client, server, opts.delay);
    startDirection(conn, server, client, opts.delay);
  }
  close(listener);

  // Cut what is still open and give its threads a moment to end.
  std::unique_lock<std::mutex> lock(registry->mutex);
  for (const int fd : registry->fds) shutdown(fd, SHUT_RDWR);
  registry->changed.wait_for(lock, std::chrono::seconds(2), [] { return registry->threads == 0; });
  return 0;
}
