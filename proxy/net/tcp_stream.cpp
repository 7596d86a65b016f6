// The buffered, blocking TCP stream to the administration server (module tcpcomm).
#include "net/tcp_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <memory>
#include <netinet/tcp.h>
#include <new>
#include <span>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "tcpcomm";

namespace {

// Writes all pending output, continuing after short writes. On failure the bytes not yet
// written are moved to the front of the buffer and stay pending.
int flushBuffer(TcpConn* conn) {
  const unsigned char* p = conn->outBuf;
  while (p < conn->outPos) {
    const std::size_t left = static_cast<std::size_t>(conn->outPos - p);
    // MSG_NOSIGNAL: a peer that has gone away must give EPIPE here, not end the process.
    const ssize_t n = ::send(conn->sock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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

int tcpOpen(char* host, char* port, TcpLink* link, char* errText, std::size_t errTextSize) {
  const std::span<char> err(errText, errTextSize);
  std::unique_ptr<TcpConn, TcpConnDeleter> conn(new (std::nothrow) TcpConn{});
  if (!conn) return -1;
  std::memset(&conn->peer, 0, sizeof conn->peer);
  std::memset(&conn->connectAddr, 0, sizeof conn->connectAddr);

  conn->outBuf = new (std::nothrow) unsigned char[kTcpOutBufSize];
  if (conn->outBuf == nullptr) {
    boundedCopy(err, "Out of Memory!");
    return -1;
  }
  conn->outPos = conn->outBuf;

  VZ_TRACE("Getting local socket for call out.\n");
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    boundedFormat(err, "Can't open local socket to talk with %s", host);
    return -1;
  }

  linger noLinger{};
  noLinger.l_onoff = 0;
  noLinger.l_linger = 0;
  if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
    perror("setsockopt");
  }
  // Without this, a small verb written right after another one could wait for the delayed
  // acknowledgement of the first. Not being able to set it only costs time.
  const int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (GetHostNumber(host, &conn->peer.sin_addr) != 0) {
    boundedFormat(err, "Unable to resolve hostname %s", host);
    ::close(sock);
    return -1;
  }
  conn->peer.sin_family = AF_INET;
  conn->peer.sin_port = htons(portNumber(port));
  static_assert(sizeof(conn->connectAddr) == sizeof(conn->peer));
  std::memcpy(&conn->connectAddr, &conn->peer, sizeof conn->peer);

  int rc;
  do {
    rc = ::connect(sock, &conn->connectAddr, sizeof conn->connectAddr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int connectErrno = errno;
    ::close(sock);
    conn.reset();
    switch (connectErrno) {
      case ETIMEDOUT:
        boundedFormat(err, "%s did not responsed in a resonable time.\n", host);
        break;
      case ECONNREFUSED:
        boundedFormat(err, "Connection to %s port %s was refused.\n", host, port);
        break;
      case ENETUNREACH:
        boundedFormat(err, "%s was unreachable.\n", host);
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

  VZ_TRACE("Connected to client at address %s, port %s.\n", host, port);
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
  do {
    n = ::read(conn->sock, buffer, static_cast<std::size_t>(length));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    VZ_TRACE("Tcp Recieve error.  errno=%i\n", errno);
    return -1;
  }
  if (n == 0) return -1;
  return static_cast<int>(n);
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

void tcpQueryAddress(TcpConn* conn, char* address, char* port) {
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &conn->peer.sin_addr, text, sizeof text) == nullptr) text[0] = '\0';
  boundedCopy(std::span<char>(address, 16), text);
  boundedFormat(std::span<char>(port, 6), "%u", static_cast<unsigned>(ntohs(conn->peer.sin_port)));
}
