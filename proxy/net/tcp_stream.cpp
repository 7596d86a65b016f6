// The buffered, blocking TCP stream to the administration server (module tcpcomm).
#include "net/tcp_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <memory>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "net/io_wait.h"

static constexpr const char* kTraceModule = "tcpcomm";

namespace {
int systemLookup(const char* name, const addrinfo* hints, addrinfo** result) {
  return getaddrinfo(name, nullptr, hints, result);
}
}  // namespace

TcpResolver tcpResolver{systemLookup, freeaddrinfo};

namespace {

// Writes all pending output, continuing after short writes and waiting (bounded) while the
// socket cannot take more. On failure the bytes not yet written are moved to the front of the
// buffer and stay pending.
int flushBuffer(TcpConn* conn) {
  const unsigned char* p = conn->outBuf;
  while (p < conn->outPos) {
    const std::size_t left = static_cast<std::size_t>(conn->outPos - p);
    // MSG_NOSIGNAL: a peer that has gone away must give EPIPE here, not end the process.
    const ssize_t n = ::send(conn->sock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ioWait(conn->sock, POLLOUT, ioSettings().ioSeconds, "to send to the server") == 1) {
        continue;
      }
      errno = ETIMEDOUT;
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : EPIPE;
      VZ_TRACE("Tcp send error.  errno=%i\n", err);
      std::memmove(conn->outBuf, p, left);
      conn->outPos = conn->outBuf + left;
      return -1;
    }
    p += n;
  }
  conn->outPos = conn->outBuf;
  return 0;
}

// The port as atoi would read it, kept to its low 16 bits; strtol avoids atoi's undefined
// behaviour on overflow (it saturates instead).
uint16_t portNumber(const char* port) {
  const long v = std::strtol(port, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu);
}

struct TcpConnDeleter {
  void operator()(TcpConn* conn) const {
    delete[] conn->outBuf;
    delete conn;
  }
};

// One address to try.
struct Candidate {
  sockaddr_storage address;
  socklen_t length;
};

// `text` as a numeric address of either family, or false.
bool numericAddress(const char* text, uint16_t port, Candidate* out) {
  *out = Candidate{};
  in_addr v4{};
  v4.s_addr = inet_addr(text);
  if (v4.s_addr != INADDR_NONE) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = v4;
    sin.sin_port = htons(port);
    std::memcpy(&out->address, &sin, sizeof sin);
    out->length = sizeof sin;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = v6;
    sin6.sin6_port = htons(port);
    std::memcpy(&out->address, &sin6, sizeof sin6);
    out->length = sizeof sin6;
    return true;
  }
  return false;
}

// The addresses to try for `host`, in the order to try them. A bracketed host must hold an IPv6
// address; a numeric address is used as it is (no lookup); anything else is a name, folded to
// lower case in place and looked up for both families.
bool resolveHost(char* host, uint16_t port, std::vector<Candidate>* out) {
  out->clear();
  Candidate c;
  const std::size_t length = std::strlen(host);
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    char inner[INET6_ADDRSTRLEN] = "";
    if (length - 2 >= sizeof inner) return false;
    std::memcpy(inner, host + 1, length - 2);
    inner[length - 2] = '\0';
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner, &v6) != 1 || !numericAddress(inner, port, &c)) return false;
    out->push_back(c);
    return true;
  }
  if (numericAddress(host, port, &c)) {
    out->push_back(c);
    return true;
  }

  StrLower(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (tcpResolver.lookup(host, &hints, &found) != 0) return false;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Candidate one{};
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      sin.sin_port = htons(port);
      std::memcpy(&one.address, &sin, sizeof sin);
      one.length = sizeof sin;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      sin6.sin6_port = htons(port);
      std::memcpy(&one.address, &sin6, sizeof sin6);
      one.length = sizeof sin6;
    } else {
      continue;
    }
    out->push_back(one);
  }
  if (found != nullptr) tcpResolver.release(found);
  return !out->empty();
}

// How long an attempt may go unanswered before the next address is tried beside it: long enough
// that a server answering on its first address (loopback, the local network) sees no second
// connect, short enough that an address whose packets are dropped holds a request up no longer.
constexpr std::int64_t kNextAddressDelayMillis = 250;

enum class Start { connected, pending, failed, noSocket };

// Makes a socket for `c` with the options of the connection and starts connecting it: connected
// at once, or pending with *sock waiting for the answer, or failed with the socket closed and the
// error in *error; noSocket when no socket could be made at all.
Start startAttempt(const Candidate& c, int* sock, int* error) {
  VZ_TRACE("Getting local socket for call out.\n");
  *sock = ::socket(c.address.ss_family, SOCK_STREAM, 0);
  if (*sock < 0) return Start::noSocket;
  linger noLinger{};
  noLinger.l_onoff = 0;
  noLinger.l_linger = 0;
  if (setsockopt(*sock, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
    perror("setsockopt");
  }
  // Without this, a small verb written right after another one could wait for the delayed
  // acknowledgement of the first. Not being able to set it only costs time.
  const int one = 1;
  (void)setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Non-blocking, so that the connect and every later read and write wait in poll, with a
  // bound, instead of in the system call.
  const int flags = fcntl(*sock, F_GETFL, 0);
  if (flags >= 0 && fcntl(*sock, F_SETFL, flags | O_NONBLOCK) == 0) {
    if (::connect(*sock, reinterpret_cast<const sockaddr*>(&c.address), c.length) == 0) {
      return Start::connected;
    }
    // EINTR: the connect goes on by itself, as after EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) return Start::pending;
  }
  *error = errno;
  ::close(*sock);
  *sock = -1;
  return Start::failed;
}

// The connects still waiting for an answer, one poll entry each; whatever is left is closed when
// tcpOpen returns.
class PendingConnects {
 public:
  PendingConnects() = default;
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;
  ~PendingConnects() {
    for (const pollfd& p : fds_) ::close(p.fd);
  }
  void add(int sock, std::size_t candidate) {
    fds_.push_back(pollfd{sock, POLLOUT, 0});
    candidates_.push_back(candidate);
  }
  bool empty() const { return fds_.empty(); }
  std::size_t size() const { return fds_.size(); }
  pollfd* fds() { return fds_.data(); }
  std::size_t candidate(std::size_t i) const { return candidates_[i]; }
  // Entry i out, its socket handed to the caller (the winner).
  int take(std::size_t i) {
    const int sock = fds_[i].fd;
    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
    return sock;
  }
  // Entry i out, its socket closed (a failed attempt).
  void drop(std::size_t i) { ::close(take(i)); }

 private:
  std::vector<pollfd> fds_;
  std::vector<std::size_t> candidates_;
};

}  // namespace

int GetHostNumber(char* host, in_addr* address) {
  address->s_addr = inet_addr(host);
  if (address->s_addr != INADDR_NONE) return 0;

  StrLower(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  int rc = -1;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      *address = sin.sin_addr;
      rc = 0;
      break;
    }
  }
  freeaddrinfo(found);
  return rc;
}

int tcpOpen(char* host, char* port, TcpLink* link, char* errText, std::size_t errTextSize,
            int* failure) {
  const std::span<char> err(errText, errTextSize);
  int ignoredFailure = 0;
  int& why = failure != nullptr ? *failure : ignoredFailure;
  std::unique_ptr<TcpConn, TcpConnDeleter> conn(new (std::nothrow) TcpConn{});
  if (!conn) {
    why = kTcpFailOther;
    return -1;
  }
  std::memset(&conn->peer, 0, sizeof conn->peer);
  std::memset(&conn->connectAddr, 0, sizeof conn->connectAddr);

  conn->outBuf = new (std::nothrow) unsigned char[kTcpOutBufSize];
  if (conn->outBuf == nullptr) {
    boundedCopy(err, "Out of Memory!");
    why = kTcpFailOther;
    return -1;
  }
  conn->outPos = conn->outBuf;

  std::vector<Candidate> candidates;
  if (!resolveHost(host, portNumber(port), &candidates)) {
    boundedFormat(err, "Unable to resolve hostname %s", host);
    why = kTcpFailNoAddress;
    return -1;
  }

  // The addresses race: each gets kNextAddressDelayMillis to answer before the next one is
  // started beside it, a failure starts the next one at once, and the first connect answered
  // wins. They start in the resolver's order (the system's preference between the families) and
  // are not interleaved by family: after one silent address the next one, of either family,
  // starts a quarter of a second later anyway. One connect bound covers the whole race.
  const IoBound bound = ioBoundFromNow(ioSettings().connectSeconds, kConnectTimeoutSetting);
  PendingConnects pending;
  int connectErrno = 0;
  int sock = -1;
  std::size_t winner = 0;
  std::size_t next = 0;
  bool startAtOnce = true;  // the first address, or the one after a failure
  bool noSocket = false;     // some address could not even be given a socket
  while (sock < 0) {
    const bool more = next < candidates.size();
    if (pending.empty() && !more) break;  // every address failed
    const std::int64_t pause = !more ? -1 : startAtOnce ? 0 : kNextAddressDelayMillis;
    const int ready =
        ioWaitAny(pending.fds(), pending.size(), bound, pause, "to connect to the server");
    if (ready == 0) {
      connectErrno = ETIMEDOUT;
      break;
    }
    if (ready == kIoWaitPaused) {
      startAtOnce = false;
      int started = -1;
      int error = 0;
      switch (startAttempt(candidates[next], &started, &error)) {
        case Start::noSocket:
          // No socket of that family here (IPv6 switched off, say): the next address may
          // still be reached.
          noSocket = true;
          startAtOnce = true;
          break;
        case Start::connected:
          sock = started;
          winner = next;
          break;
        case Start::pending:
          pending.add(started, next);
          break;
        case Start::failed:
          connectErrno = error;
          startAtOnce = true;
          break;
      }
      ++next;
      continue;
    }
    if (ready < 0) {
      connectErrno = errno;
      break;
    }
    for (std::size_t i = 0; i < pending.size() && sock < 0;) {
      if (pending.fds()[i].revents == 0) {
        ++i;
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (getsockopt(pending.fds()[i].fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        soError = errno;
      }
      if (soError == 0) {
        winner = pending.candidate(i);
        sock = pending.take(i);
      } else {
        connectErrno = soError;
        pending.drop(i);
        startAtOnce = true;
      }
    }
  }
  if (sock >= 0) {
    const Candidate& c = candidates[winner];
    std::memcpy(&conn->peer, &c.address, sizeof c.address);
    std::memcpy(&conn->connectAddr, &c.address, sizeof c.address);
    conn->peerLen = c.length;
  }

  if (sock < 0) {
    conn.reset();
    if (noSocket && connectErrno == 0) {
      boundedFormat(err, "Can't open local socket to talk with %s", host);
      why = kTcpFailOther;
      return -1;
    }
    why = kTcpFailOther;
    switch (connectErrno) {
      case ETIMEDOUT:
        boundedFormat(err, "%s did not responsed in a resonable time.\n", host);
        why = kTcpFailTimedOut;
        break;
      case ECONNREFUSED:
        boundedFormat(err, "Connection to %s port %s was refused.\n", host, port);
        why = kTcpFailRefused;
        break;
      case ENETUNREACH:
        boundedFormat(err, "%s was unreachable.\n", host);
        why = kTcpFailUnreachable;
        break;
      default:
        boundedFormat(err, "Unknown TCPIP Failure. Return Code=%d~", connectErrno);
        if (debug != nullptr) {
          errno = connectErrno;
          perror("Connect");
        }
        break;
    }
    return -1;
  }

  VZ_TRACE("Connected to client at address %s, port %s.\n", traceSafe(host).c_str(),
           traceSafe(port).c_str());
  conn->sock = sock;
  conn->aborted = 0;
  link->connection = conn.release();
  link->send = tcpSend;
  link->receive = tcpRecv;
  link->flush = tcpFlush;
  link->abort = tcpAbort;
  return 0;
}

int tcpSend(TcpConn* conn, const unsigned char* data, int length) {
  if (length <= 0) return 0;
  for (;;) {
    if (conn->aborted) return -1;
    unsigned char* const end = conn->outBuf + kTcpOutBufSize;
    if (conn->outPos == end && flushBuffer(conn) != 0) return -1;
    const int room = static_cast<int>(end - conn->outPos);
    const int n = length < room ? length : room;
    std::memcpy(conn->outPos, data, static_cast<std::size_t>(n));
    VZ_TRACE("tcpSend: %d bytes moved into buffer\n", n);
    conn->outPos += n;
    data += n;
    length -= n;
    if (length <= 0) return 0;
  }
}

int tcpRecv(TcpConn* conn, unsigned char* buffer, int length) {
  if (conn->aborted) return -1;
  if (conn->outPos != conn->outBuf && flushBuffer(conn) != 0) return -1;
  // An empty read is indistinguishable from end of stream; a negative count must never reach
  // read() as a huge size_t.
  if (length <= 0) return -1;
  ssize_t n;
  for (;;) {
    n = ::read(conn->sock, buffer, static_cast<std::size_t>(length));
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (ioWait(conn->sock, POLLIN, ioSettings().ioSeconds, "for the server's reply") != 1) {
      return -1;
    }
  }
  if (n < 0) {
    VZ_TRACE("Tcp Recieve error.  errno=%i\n", errno);
    return -1;
  }
  if (n == 0) return -1;
  conn->received += static_cast<std::uint64_t>(n);
  return static_cast<int>(n);
}

bool tcpIdleAndOpen(const TcpConn* conn) {
  if (conn == nullptr || conn->aborted || conn->outPos != conn->outBuf) return false;
  unsigned char byte;
  const ssize_t n = ::recv(conn->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int tcpFlush(TcpConn* conn) {
  if (conn->aborted) return -1;
  if (conn->outPos == conn->outBuf) return 0;
  return flushBuffer(conn);
}

void tcpAbort(TcpConn* conn) {
  if (conn->aborted) return;
  ::close(conn->sock);
  conn->aborted = 1;
}

void tcpRelease(TcpConn* conn) {
  if (conn == nullptr) return;
  tcpAbort(conn);
  TcpConnDeleter{}(conn);
}

void tcpQueryAddress(TcpConn* conn, char* address, std::size_t addressSize, char* port) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned portValue = 0;
  if (conn->peer.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &conn->peer, sizeof sin6);
    if (inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text) == nullptr) text[0] = '\0';
    portValue = ntohs(sin6.sin6_port);
  } else {
    sockaddr_in sin;
    std::memcpy(&sin, &conn->peer, sizeof sin);
    if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) text[0] = '\0';
    portValue = ntohs(sin.sin_port);
  }
  const std::span<char> out(address, addressSize);
  if (std::strlen(text) >= addressSize) text[0] = '\0';
  boundedCopy(out, text);
  boundedFormat(std::span<char>(port, 6), "%u", portValue);
}

void tcpQueryAddress(TcpConn* conn, char* address, char* port) {
  tcpQueryAddress(conn, address, 16, port);
}
