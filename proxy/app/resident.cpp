// The resident mode (module vozarudu).
#include "app/resident.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/request_context.h"
#include "app/request_environment.h"
#include "base/error_log.h"
#include "base/owners.h"
#include "base/stop_signals.h"
#include "net/io_wait.h"
#include "page/response.h"
#include "relay/session_pool.h"
#include "request/request_body.h"

namespace {

constexpr std::string_view kFastCgiOption = "--fastcgi=";
constexpr int kListenBacklog = 128;

volatile sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

bool isListeningSocket(int fd) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0;
}

// A listening Unix socket at `path`, readable and writable by the owner and the group only. A
// socket left by an earlier process is replaced; anything else at the path is refused.
int listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    logProblem("the socket path '%s' is empty or too long", path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logProblem("%s exists and is not a socket; it is left alone", path.c_str());
      return -1;
    }
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t oldMask = umask(0117);
  const bool bound = fd.get() >= 0 && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
  umask(oldMask);
  if (!bound || listen(fd.get(), kListenBacklog) != 0) {
    logProblem("cannot listen on %s", (path + ": " + std::strerror(errno)).c_str());
    return -1;
  }
  return fd.release();
}

// A listening TCP socket on HOST:PORT ("[v6]:PORT" for an IPv6 address).
int listenTcp(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    logProblem("'%s' is not HOST:PORT or unix:PATH", address.c_str());
    return -1;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    logProblem("cannot resolve '%s' to an address and port to listen on", address.c_str());
    return -1;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      listen(fd.get(), kListenBacklog) != 0) {
    logProblem("cannot listen on %s", (address + ": " + std::strerror(errno)).c_str());
    return -1;
  }
  return fd.release();
}

// A whole number from `low` to `high` from the process's environment, `fallback` when unset;
// false (after a line on standard error) for anything else.
bool readSetting(const char* name, long low, long high, long fallback, long* value) {
  const char* text = std::getenv(name);
  *value = fallback;
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || parsed < low ||
      parsed > high) {
    logProblem("%s must be a whole number from %ld to %ld", name, low, high);
    return false;
  }
  *value = parsed;
  return true;
}

// The response's bytes into the request's FastCGI stream.
std::size_t writeToRequest(void* arg, const char* data, std::size_t size) {
  FCGX_Stream* out = static_cast<FCGX_Request*>(arg)->out;
  std::size_t done = 0;
  while (done < size) {
    const int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
    if (FCGX_PutStr(data + done, piece, out) != piece) break;
    done += static_cast<std::size_t>(piece);
  }
  return done;
}

// The request body from the request's FastCGI stream. No wait on the socket is made here: the
// library often has the body already, read together with the parameters, in a buffer of its own
// that the stream's pointers do not show (they cover the current record only), and a wait would
// then last until the idle bound. The library's reads of the socket are bounded by the
// connection's receive timeout (the idle bound) and by the request's alarm.
bool readFromRequest(void* arg, char* body, std::size_t length) {
  FCGX_Stream* in = static_cast<FCGX_Request*>(arg)->in;
  std::size_t got = 0;
  while (got < length && FCGX_HasSeenEOF(in) == 0) {
    const std::size_t want = std::min<std::size_t>(length - got, 1 << 20);
    const int n = FCGX_GetStr(body + got, static_cast<int>(want), in);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == length || FCGX_GetError(in) == 0) return true;
  // The connection's receive timeout ended the library's read.
  noteIdleBoundRanOut("for the request body");
  return false;
}

void setSocketBound(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Waits for the web server's next connection, as long as no kept session is due to expire and
// no signal asks the process to stop (`waitMask`: the signal mask during the wait). The
// accepted descriptor, or -1.
int acceptNext(int listenFd, const sigset_t& waitMask) {
  pollfd p{listenFd, POLLIN, 0};
  const auto left = timeToNextExpiry();
  timespec timeout{};
  if (left.has_value()) {
    timeout.tv_sec = static_cast<time_t>(left->count() / 1000);
    timeout.tv_nsec = static_cast<long>(left->count() % 1000) * 1000000L;
  }
  if (ppoll(&p, 1, left.has_value() ? &timeout : nullptr, &waitMask) <= 0) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

namespace {

// The most a request's parameters may take, all records together. The web servers send a few
// kilobytes; the bound keeps the look ahead below within a socket's buffer.
constexpr std::size_t kMaxParamsBytes = 128 * 1024;
constexpr std::size_t kRecordHeader = 8;
constexpr unsigned char kTypeBeginRequest = 1;
constexpr unsigned char kTypeParams = 4;
constexpr unsigned char kTypeStdin = 5;
constexpr std::size_t kBeginRequestBody = 8;

// Where the look at the request's first bytes stands.
enum class ParamsCheck { kSound, kBroken, kIncomplete };

// True when `stream` is whole name-value pairs: each a name length and a value length of one
// byte, or four with the top bit set, then the name and the value, every length within the
// stream.
bool pairsSound(std::string_view stream) {
  std::size_t i = 0;
  const auto length = [&](std::size_t* n) {
    if (i >= stream.size()) return false;
    const auto b0 = static_cast<unsigned char>(stream[i]);
    if ((b0 & 0x80) == 0) {
      *n = b0;
      i += 1;
      return true;
    }
    if (stream.size() - i < 4) return false;
    *n = (std::size_t{b0 & 0x7Fu} << 24) |
         (std::size_t{static_cast<unsigned char>(stream[i + 1])} << 16) |
         (std::size_t{static_cast<unsigned char>(stream[i + 2])} << 8) |
         static_cast<unsigned char>(stream[i + 3]);
    i += 4;
    return true;
  };
  while (i < stream.size()) {
    std::size_t name = 0;
    std::size_t value = 0;
    if (!length(&name) || !length(&value)) return false;
    if (name > stream.size() - i || value > stream.size() - i - name) return false;
    i += name + value;
  }
  return true;
}

// Checks the records at the start of `bytes`: one BEGIN_REQUEST, then parameter records of
// that request whose stream (ended by an empty one) holds whole pairs (pairsSound) within
// kMaxParamsBytes, then input records of that request; nothing else, which no web server sends
// on a connection of its own. The library allocates what a pair's lengths announce: lengths
// near 2^31 in both the name and the value make its size wrap round and the library abort; it
// reads such pairs in management records too, and misframes the record after an empty one of
// another request and the padding of a BEGIN_REQUEST or of the parameters' last record. Such a
// request must never reach it.
ParamsCheck checkParams(const unsigned char* bytes, std::size_t size) {
  std::string params;
  std::size_t at = 0;
  bool ended = false;
  int requestId = -1;  // the BEGIN_REQUEST's
  while (size - at >= kRecordHeader) {
    const unsigned char* h = bytes + at;
    const int id = (h[2] << 8) | h[3];
    const std::size_t content = (std::size_t{h[4]} << 8) | h[5];
    const std::size_t padding = h[6];
    if (h[0] != 1) return ParamsCheck::kBroken;  // the protocol's one version
    if (requestId < 0) {
      // The library reads the record after a BEGIN_REQUEST from where its body ends, padding
      // or not.
      if (h[1] != kTypeBeginRequest || id == 0 || content != kBeginRequestBody || padding != 0) {
        return ParamsCheck::kBroken;
      }
      requestId = id;
    } else if (id != requestId || h[1] != (ended ? kTypeStdin : kTypeParams)) {
      return ParamsCheck::kBroken;
    } else if (h[1] == kTypeParams && content == 0 && padding != 0) {
      return ParamsCheck::kBroken;  // the same for the empty record that ends the parameters
    }
    if (size - at < kRecordHeader + content + padding) break;
    if (h[1] == kTypeParams) {
      if (content == 0) {
        ended = true;
      } else {
        if (params.size() + content > kMaxParamsBytes) return ParamsCheck::kBroken;
        params.append(reinterpret_cast<const char*>(h + kRecordHeader), content);
      }
    }
    at += kRecordHeader + content + padding;
  }
  if (!ended) {
    return params.size() >= kMaxParamsBytes ? ParamsCheck::kBroken : ParamsCheck::kIncomplete;
  }
  return pairsSound(params) ? ParamsCheck::kSound : ParamsCheck::kBroken;
}

// Looks at the connection's first bytes without taking them, until the parameters have come
// whole and sound; false for broken ones, too many, a connection that ended first, or none
// within the idle bound.
bool paramsArriveSound(int fd) {
  std::string bytes(kMaxParamsBytes + 4096, '\0');
  const IoBound bound = ioBoundFromNow(ioSettings().ioSeconds, kIoTimeoutSetting);
  std::size_t seen = 0;
  for (;;) {
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLIN, 0};
      if (ioWaitAny(&p, 1, bound, -1, "for the request's parameters") != 1) return false;
      continue;
    }
    const auto now = static_cast<std::size_t>(n);
    const ParamsCheck check =
        checkParams(reinterpret_cast<const unsigned char*>(bytes.data()), now);
    if (check != ParamsCheck::kIncomplete) return check == ParamsCheck::kSound;
    if (now == bytes.size()) return false;
    if (now > seen) {
      seen = now;
      continue;  // more may have come meanwhile
    }
    // Nothing new. A peek cannot wait for bytes beyond those it has seen: a web server that
    // has hung up is told apart at once, else a short pause, within the idle bound.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 0) return false;
    if (ioWaitAny(nullptr, 0, bound, 2, "for the request's parameters") != kIoWaitPaused) {
      return false;
    }
  }
}

}  // namespace

bool readFastCgiRequest(FCGX_Request& request, int fd) {
  if (!paramsArriveSound(fd)) {
    logProblem("a FastCGI request with broken or oversized parameters was refused");
    close(fd);
    return false;
  }
  // The library reads the request from the descriptor given (keepConnection stops it from
  // closing it first); it closes the connection itself when the request is broken.
  request.ipcFd = fd;
  request.keepConnection = 1;
  if (FCGX_Accept_r(&request) == 0) return true;
  if (request.ipcFd >= 0) close(request.ipcFd);
  request.ipcFd = -1;
  return false;
}

void bindFastCgiRequestIo(FCGX_Request* request) {
  if (request == nullptr) {
    bindResponseOutput(nullptr, nullptr);
    bindRequestBodyReader(nullptr, nullptr);
  } else {
    bindResponseOutput(writeToRequest, request);
    bindRequestBodyReader(readFromRequest, request);
  }
}

ResidentChoice residentChoice(int argc, char** argv, int* listenFd) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(kFastCgiOption)) continue;
    if (argc != 2) {
      logProblem("%s is the only argument in the resident mode", argv[i]);
      return ResidentChoice::kRefused;
    }
    const std::string where(arg.substr(kFastCgiOption.size()));
    *listenFd = where.starts_with("unix:") ? listenUnix(where.substr(5)) : listenTcp(where);
    return *listenFd >= 0 ? ResidentChoice::kResident : ResidentChoice::kRefused;
  }
  if (isListeningSocket(STDIN_FILENO)) {
    *listenFd = STDIN_FILENO;
    return ResidentChoice::kResident;
  }
  return ResidentChoice::kCgi;
}

int runResident(int listenFd, const std::function<int()>& serve) {
  long idleSeconds = 0;
  long maxRequests = 0;
  if (!readSetting("VOZARUDU_SESSION_IDLE", 0, 3600, 30, &idleSeconds) ||
      !readSetting("VOZARUDU_MAX_REQUESTS", 1, 100000000, 10000, &maxRequests)) {
    return 1;
  }
  if (FCGX_Init() != 0) {
    logProblem("%s", "the FastCGI library could not start");
    return 1;
  }
  // The stop signals are blocked while a request is served and let in only while the process
  // waits for the next one, so one that comes at any moment ends that wait.
  const sigset_t waitMask = takeStopSignalsOnlyWhileWaiting(requestStop, {SIGTERM, SIGINT, SIGHUP});
  // The process accepts itself (bounded, interruptible by the signals above); a listening socket
  // shared with other processes must never block it in accept.
  (void)fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  (void)fcntl(listenFd, F_SETFD, FD_CLOEXEC);
  setSessionKeeping(static_cast<int>(idleSeconds));

  RequestEnvironment environment;
  // The bounds of a request's own waits come from its parameters; the library's reads of the
  // parameters themselves are bounded by the process's idle timeout.
  beginRequest();
  const int ioSeconds = ioSettings().ioSeconds;

  FCGX_Request request;
  // No listening socket of the library's own: it only ever reads the connection handed to it.
  FCGX_InitRequest(&request, -1, 0);
  long served = 0;
  while (stopRequested == 0 && served < maxRequests) {
    // Between requests: a fresh context for the farewells of sessions that expire.
    beginRequest();
    expireKeptSessions();
    const int fd = acceptNext(listenFd, waitMask);
    if (fd < 0) continue;
    setSocketBound(fd, SO_RCVTIMEO, ioSeconds);
    setSocketBound(fd, SO_SNDTIMEO, ioSeconds);
    armRequestAlarm();  // a web server that sends its parameters a byte at a time
    if (!readFastCgiRequest(request, fd)) {
      disarmRequestAlarm();
      continue;
    }
    environment.begin(request.envp);
    bindFastCgiRequestIo(&request);
    closeKeptSessionsIfSettingsChanged();
    const int status = serve();
    flushPage();
    discardUnsentPage();
    disarmRequestAlarm();
    bindFastCgiRequestIo(nullptr);
    // What a CGI process returning `status` would have exited with.
    FCGX_SetExitStatus(status & 0xFF, request.out);
    FCGX_Finish_r(&request);
    if (request.ipcFd >= 0) {  // a web server that keeps its connections: not this process's way
      close(request.ipcFd);
      request.ipcFd = -1;
    }
    environment.end();
    ++served;
  }
  beginRequest();
  closeKeptSessions();
  if (listenFd != STDIN_FILENO) close(listenFd);
  pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
  return 0;
}
