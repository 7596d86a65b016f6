/*
 * Runs a program as a resident FastCGI application on a Unix socket in a private temporary
 * directory: the socket is bound and listening before fork, given to the child as standard input,
 * and the program's standard output and error come back on pipes. Each request opens a fresh
 * connection, writes the encoded request, optionally in two parts with a pause between, and feeds
 * the answer into FcgiResponseDecoder until it finishes, the peer closes or the deadline passes.
 * The output pipes are drained into stopResult_ during requests and while stopping, so the program
 * never blocks writing to them. stop sends SIGTERM, escalates to SIGKILL after the grace period
 * and returns the collected status and output; after it, requests fail at once.
 */
#include "support/resident_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vztest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so poll never receives a negative (endless) timeout and 0 doubles as "deadline
// passed".
int msUntil(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // A path as long as sun_path is refused because its terminating NUL must also fit.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Shell-style status: the exit code, or 128 plus the signal, e.g. SIGKILL (9) gives 137; -1 for
// anything else.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Connects to the program's socket without blocking past `deadline` (a full listen queue makes a
// Unix socket's connect fail with EAGAIN rather than wait).
int connectBy(const std::string& path, Clock::time_point deadline, std::string* error) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) {
    *error = "socket path too long";
    return -1;
  }
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int e = errno;
    close(fd);
    // Only EAGAIN is retried, every 5 ms until the deadline; any other error, such as a refused
    // connection once the program has gone, fails at once.
    if (e != EAGAIN || msUntil(deadline) == 0) {
      *error = std::string("connect: ") + std::strerror(e);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// On any failure before fork the constructor returns with pid_ unset, and requests then report
// that the program is not running. socketPath_ is built from dir_, so dir_ must be initialized
// first.
ResidentProcess::ResidentProcess(const std::string& program,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& cwd, const std::vector<std::string>& args)
    : dir_(std::make_unique<TempDir>()), socketPath_(dir_->file("fcgi.sock")) {
  sockaddr_un addr;
  if (!fillAddress(socketPath_, &addr)) return;
  const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return;
  int outPipe[2], errPipe[2];
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 16) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    close(listenFd);
    return;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(listenFd);
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }

  // The child's environment is built only from `env`; nothing is inherited from the test.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the new descriptors open across exec; every other one of ours closes there.
    dup2(listenFd, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // A failed chdir exits with 126 and a failed exec with 127, which stop() later reports as the
    // status.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent keeps no copy of the listening socket: once the program has gone, a connection
  // is refused at once instead of waiting in a queue nobody reads.
  close(listenFd);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid_ = pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ResidentProcess::~ResidentProcess() { stop(); }

// Appends the pipes still open from index n on and returns the new count; the array needs room for
// n plus two entries.
int ResidentProcess::addOutputs(pollfd* fds, int n) const {
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  return n;
}

// One read per ready pipe, matched against the current descriptors. End of file, or any error but
// EINTR, closes the pipe and marks it -1, so later polls leave it out.
void ResidentProcess::readOutputs(const pollfd* fds, int n) {
  char buf[16384];
  for (int i = 0; i < n; ++i) {
    const bool isOut = fds[i].fd == outFd_ && outFd_ >= 0;
    const bool isErr = fds[i].fd == errFd_ && errFd_ >= 0;
    if ((!isOut && !isErr) || fds[i].revents == 0) continue;
    const ssize_t r = read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (isOut ? stopResult_.out : stopResult_.err).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
}

FcgiRun ResidentProcess::request(const FcgiParams& params, std::string_view body,
                                 const FcgiRequestOptions& options) {
  return requestRaw(encodeFcgiRequest(params, body), options);
}

FcgiRun ResidentProcess::request(const std::map<std::string, std::string>& params,
                                 std::string_view body, const FcgiRequestOptions& options) {
  return request(FcgiParams(params.begin(), params.end()), body, options);
}

FcgiRun ResidentProcess::requestRaw(std::string_view encoded, const FcgiRequestOptions& options) {
  FcgiRun run;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  if (pid_ <= 0 || stopped_) {
    run.protocolError = "the program is not running";
    return run;
  }
  const int sock = connectBy(socketPath_, deadline, &run.protocolError);
  if (sock < 0) return run;
  run.connected = true;

  FcgiResponseDecoder decoder;
  // No split when splitAt is 0 or not below the size. With 100 bytes and splitAt 8, bytes 0–7 go
  // first, then a pause of pauseMs, then bytes 8–99.
  const std::size_t firstPart =
      options.splitAt > 0 && options.splitAt < encoded.size() ? options.splitAt : encoded.size();
  std::size_t written = 0;
  // An empty request writes nothing; the loop only reads.
  bool writing = !encoded.empty(), readable = true;
  Clock::time_point pauseUntil{};
  char buf[65536];
  while (readable && decoder.state() == FcgiResponseDecoder::State::More) {
    const int left = msUntil(deadline);
    if (left == 0) {
      run.timedOut = true;
      break;
    }
    const bool paused = Clock::now() < pauseUntil;
    pollfd fds[3];
    // POLLOUT is asked only while writing and not paused, so poll does not wake at once on a
    // writable socket during the pause.
    fds[0] = {sock, static_cast<short>(POLLIN | (writing && !paused ? POLLOUT : 0)), 0};
    const int n = addOutputs(fds, 1);
    // During the pause, poll waits until one millisecond past its end, so a wait rounded down to
    // whole milliseconds does not wake just before it.
    const int wait = paused ? std::min(left, msUntil(pauseUntil) + 1) : left;
    if (poll(fds, static_cast<nfds_t>(n), wait) < 0 && errno != EINTR) break;
    readOutputs(fds, n);
    if (writing && (fds[0].revents & POLLOUT) != 0) {
      const std::size_t limit = written < firstPart ? firstPart : encoded.size();
      const ssize_t w = send(sock, encoded.data() + written, limit - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<std::size_t>(w);
      // The pause starts once, at the moment exactly firstPart bytes have been sent.
      if (w > 0 && written == firstPart && firstPart < encoded.size()) {
        pauseUntil = Clock::now() + std::chrono::milliseconds(options.pauseMs);
      }
      // A program that stops reading and closes gets no more; its answer is still read.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == encoded.size()) {
        writing = false;
        // With halfClose, only the sending side is shut, once the whole request is out; the answer
        // is still read.
        if (options.halfClose && written == encoded.size()) shutdown(sock, SHUT_WR);
      }
    }
    // POLLHUP and POLLERR are read too, so recv reports the end or the error and the loop stops.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t r = recv(sock, buf, sizeof buf, 0);
      if (r > 0) {
        decoder.feed(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        readable = false;
      }
    }
  }
  close(sock);
  // A closed connection or poll error before END_REQUEST fails as truncated; on a timeout the
  // time-limit message below is used instead.
  if (decoder.state() == FcgiResponseDecoder::State::More && !run.timedOut) decoder.finish();
  const FcgiResponse& response = decoder.response();
  run.complete = response.complete;
  run.out = response.out;
  run.err = response.err;
  run.protocolStatus = response.protocolStatus;
  if (response.complete) {
    run.status = static_cast<int>(response.appStatus);
  } else {
    run.protocolError = run.timedOut ? "no END_REQUEST within the time limit" : response.error;
  }
  return run;
}

// Repeated calls, and calls after a failed start, return the stored result without signalling
// again.
ResidentStop ResidentProcess::stop(int graceMs) {
  if (stopped_ || pid_ <= 0) return stopResult_;
  stopped_ = true;
  kill(pid_, SIGTERM);
  const auto graceEnd = Clock::now() + std::chrono::milliseconds(graceMs);
  int wstatus = 0;
  bool reaped = false;
  // Wait for the program to end, reading its outputs meanwhile so that it never blocks on them.
  while (!reaped) {
    const pid_t w = waitpid(pid_, &wstatus, WNOHANG);
    // A waitpid error other than EINTR ends the wait without a status.
    if (w == pid_ || (w < 0 && errno != EINTR)) {
      reaped = w == pid_;
      break;
    }
    // When the grace period has passed, SIGKILL, a blocking wait and killed set in the result.
    if (msUntil(graceEnd) == 0) {
      stopResult_.killed = true;
      kill(pid_, SIGKILL);
      reaped = waitpid(pid_, &wstatus, 0) == pid_;
      break;
    }
    pollfd fds[2];
    const int n = addOutputs(fds, 0);
    // With both pipes closed there is nothing to poll, so a short sleep paces the waitpid checks.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (poll(fds, static_cast<nfds_t>(n), std::min(10, msUntil(graceEnd) + 1)) > 0) {
      readOutputs(fds, n);
    }
  }
  // status is only filled in when the program was reaped.
  if (reaped) stopResult_.status = statusOf(wstatus);
  // What is left in the pipes; a child of the program may still hold them, so this is bounded.
  const auto drainEnd = Clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    pollfd fds[2];
    const int n = addOutputs(fds, 0);
    // Stops when both pipes have closed or the one-second limit has passed.
    if (n == 0 || msUntil(drainEnd) == 0) break;
    if (poll(fds, static_cast<nfds_t>(n), msUntil(drainEnd)) > 0) readOutputs(fds, n);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  outFd_ = errFd_ = -1;
  return stopResult_;
}

}  // namespace vztest
