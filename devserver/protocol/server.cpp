// Listening and serving: one TCP listener, each connection served on a thread of its own
// (threads are reused), one log line per connection on standard error, and a stop on SIGINT or
// SIGTERM that ends the connections still open.
#include "devserver/protocol/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/stop_signals.h"
#include "devserver/protocol/address.h"

namespace {

volatile sig_atomic_t gStopSignal = 0;

void onStopSignal(int signal) { gStopSignal = signal; }

// The connections being served, so that a stop can end them and wait for their threads.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<int> fds;  // capacity reserved up front: adding never allocates
};

struct Job {
  int fd;
  long number;
  std::string peer;
  std::chrono::steady_clock::time_point start;
  const PeerContext* ctx;
  Registry* registry;
};

void logLine(const std::string& line) {
  // One call per line: lines of different threads never interleave.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void serveJob(Job* job) {
  ConnReport report;
  servePeer(job->fd, *job->ctx, &report);

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              job->start)
                        .count();
  // "conn N from ADDR: K commands, id ID, last "CMD" -> RC SIZE; OUTCOME (T ms)". The count
  // comes right after the fixed prefix, before any text the peer chose, so that a reader finds
  // it without having to skip an ID or a command that might look like one.
  // Built with append only: g++ 12 warns falsely (-Wrestrict) about "literal" + std::string&&.
  std::string line = "conn ";
  line.append(std::to_string(job->number)).append(" from ").append(job->peer).append(": ");
  line.append(std::to_string(report.commands))
      .append(report.commands == 1 ? " command" : " commands");
  if (!report.id.empty()) line.append(", id ").append(report.id);
  if (report.commands > 0) {
    line.append(", last \"").append(report.lastCommand).append("\" -> ").append(report.lastReply);
  }
  char timing[48];
  std::snprintf(timing, sizeof timing, " (%.1f ms)", ms);
  line.append("; ").append(report.outcome).append(timing);
  logLine(line);

  {
    std::lock_guard<std::mutex> lock(job->registry->mutex);
    auto& fds = job->registry->fds;
    fds.erase(std::remove(fds.begin(), fds.end(), job->fd), fds.end());
    close(job->fd);
    job->registry->idle.notify_all();
  }
  delete job;
}

// Threads that serve a connection and then wait for the next one. Starting a thread costs
// about as much as a whole logon over loopback, so each is started once and reused; a new one
// is started only when every thread is busy, so there are never more threads than connections
// served at once.
class WorkerPool {
 public:
  // Hands the job to a waiting thread or a new one. False when no thread could be started (the
  // job is then still the caller's).
  bool submit(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return true;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &WorkerPool::run, this) != 0) {
      queue_.pop_back();
      return false;
    }
    pthread_detach(thread);
    return true;
  }

 private:
  static void* run(void* self) {
    static_cast<WorkerPool*>(self)->serveForever();
    return nullptr;
  }

  void serveForever() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      serveJob(job);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  std::size_t idle_ = 0;  // threads waiting for a job
};

int openListener(const ServerSettings& settings, sockaddr_storage* bound, std::string* error) {
  sockaddr_storage addr{};
  socklen_t addrLength = 0;
  // The settings hold a checked address: IPv6 when it has a colon.
  const bool v6 = settings.listenHost.find(':') != std::string::npos;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(settings.listenPort);
    inet_pton(AF_INET6, settings.listenHost.c_str(), &a.sin6_addr);
    addrLength = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(settings.listenPort);
    inet_pton(AF_INET, settings.listenHost.c_str(), &a.sin_addr);
    addrLength = sizeof a;
  }
  const std::string shown = (v6 ? "[" + settings.listenHost + "]" : settings.listenHost) + ":" +
                            std::to_string(settings.listenPort);
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot listen on " + shown + ": socket: " + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + shown + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  return fd;
}

void tuneConnection(int fd, int idleTimeoutSec) {
  const int one = 1;
  // Return-code text and page go out at once; no waiting for the peer's acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stops reading a page cannot hold the thread longer than the idle timeout.
  timeval tv{};
  tv.tv_sec = idleTimeoutSec;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int runServer(const ServerSettings& settings, PeerContext ctx) {
  std::string error;
  sockaddr_storage bound{};
  const int listener = openListener(settings, &bound, &error);
  if (listener < 0) {
    std::fprintf(stderr, "vozarudu-devserver: %s\n", error.c_str());
    return 1;
  }
  // Without a fixed public name each connection's links name the address it reached (see
  // servePeer); the listener's address stands in where that cannot be had.
  if (!ctx.fixedName) ctx.publicName = socketAddressText(bound);

  // SIGINT and SIGTERM are taken only while the main thread waits in ppoll (or in the final
  // wait); connection threads inherit the blocked mask.
  const sigset_t waitMask = takeStopSignalsOnlyWhileWaiting(onStopSignal, {SIGINT, SIGTERM});

  Registry registry;
  registry.fds.reserve(static_cast<std::size_t>(settings.maxConnections));
  // Never destroyed: idle threads wait on it until the process ends.
  static WorkerPool* const workers = new WorkerPool;

  std::fprintf(stderr, "listening on %s\n", socketAddressText(bound).c_str());
  std::fflush(stderr);

  long accepted = 0;
  while (gStopSignal == 0 && (settings.exitAfter == 0 || accepted < settings.exitAfter)) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ppoll(&p, 1, nullptr, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vozarudu-devserver: poll: %s\n", std::strerror(errno));
      break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 100);  // out of descriptors: let connections finish instead of spinning
      }
      continue;
    }
    ++accepted;
    Job* job = new (std::nothrow) Job{fd, accepted, socketAddressText(peer),
                                      std::chrono::steady_clock::now(), &ctx, &registry};
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      if (job != nullptr && registry.fds.size() < static_cast<std::size_t>(settings.maxConnections)) {
        tuneConnection(fd, ctx.idleTimeoutSec);
        registry.fds.push_back(fd);
        if (workers->submit(job)) {
          started = true;
        } else {
          registry.fds.pop_back();
        }
      }
    }
    if (!started) {
      logLine("conn " + std::to_string(accepted) + " from " + socketAddressText(peer) +
              ": refused, " + std::to_string(settings.maxConnections) +
              " connections are being served already");
      close(fd);
      delete job;
    }
  }
  close(listener);

  // Connections still running: on a signal they are cut short, after --exit-after they may
  // finish (each wait of theirs is bounded by the idle timeout).
  pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
  bool cut = false;
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::seconds(2 * ctx.idleTimeoutSec + 5);
  std::unique_lock<std::mutex> lock(registry.mutex);
  while (!registry.fds.empty() && std::chrono::steady_clock::now() < giveUp) {
    if (gStopSignal != 0 && !cut) {
      for (int fd : registry.fds) shutdown(fd, SHUT_RDWR);
      cut = true;
    }
    registry.idle.wait_for(lock, std::chrono::milliseconds(100));
  }
  const bool clean = registry.fds.empty();
  lock.unlock();

  if (gStopSignal != 0) {
    std::fprintf(stderr, "stopping on signal %d after %ld connections\n",
                 static_cast<int>(gStopSignal), accepted);
  } else {
    std::fprintf(stderr, "stopping after %ld connections\n", accepted);
  }
  std::fflush(stderr);
  if (!clean) _exit(0);  // a thread still holds its connection; don't tear down under it
  return 0;
}
