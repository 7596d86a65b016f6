// The buffered TCP stream over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "net/tcp_stream.h"
#include "support/scripted_peer.h"

namespace {

using vztest::Bytes;
using vztest::Millis;
namespace step = vztest::step;

// Counts the bytes buffered but not yet written, as the distance from the start of outBuf to
// outPos.
int pending(const TcpConn* conn) { return static_cast<int>(conn->outPos - conn->outBuf); }

// Deterministic bytes, different for each seed; for example i=2 with seed 1 gives 63.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
  return b;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening, held for the test.
class RefusingPort {
 public:
  // sin is zeroed, so the bind asks for port 0 and the kernel picks a free one, which getsockname
  // reads back; the socket never listens, so connecting to it is refused.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = std::to_string(ntohs(sin.sin_port));
  }
  // The socket is held until destruction so the port stays bound for the whole test.
  ~RefusingPort() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

// Dotted addresses come back unchanged, while names are lowercased in the caller's buffer even
// when the lookup then fails.
TEST(GetHostNumber, DottedAddressesAreNotLookedUpNamesAreFoldedFirst) {
  struct Row {
    const char* host;
    int rc;
    const char* after;    // the caller's text afterwards
    const char* address;  // expected address when found
  };
  const Row rows[] = {
      {"10.1.2.3", 0, "10.1.2.3", "10.1.2.3"},
      {"LocalHost", 0, "localhost", "127.0.0.1"},
      {"No-Such-Host.invalid", -1, "no-such-host.invalid", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    // Writable copy, because GetHostNumber rewrites the text it is given.
    char host[64];
    std::strcpy(host, r.host);
    in_addr addr{};
    ASSERT_EQ(GetHostNumber(host, &addr), r.rc);
    EXPECT_STREQ(host, r.after);
    if (r.address != nullptr) {
      EXPECT_STREQ(inet_ntoa(addr), r.address);
    }
  }
}

TEST(TcpOpen, FailuresLeaveOneMessageAndTheLinkUntouched) {
  RefusingPort refusing;
  const std::string refused = refusing.port();
  struct Row {
    std::string host, port, message;
  };
  const Row rows[] = {
      {"127.0.0.1", refused, "Connection to 127.0.0.1 port " + refused + " was refused.\n"},
      // Port text read as atoi reads it, low 16 bits: both mean port 0, which refuses.
      {"127.0.0.1", "abc", "Connection to 127.0.0.1 port abc was refused.\n"},
      {"127.0.0.1", "65536", "Connection to 127.0.0.1 port 65536 was refused.\n"},
      {"No-Such-Host.invalid", "1500", "Unable to resolve hostname no-such-host.invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host + ":" + r.port);
    std::string host = r.host, port = r.port;
    TcpLink link;
    // Filling the link with 0x5A and comparing bytes afterwards shows a failed open writes nothing
    // into it.
    std::memset(&link, 0x5A, sizeof link);
    const TcpLink before = link;
    char err[kTcpErrTextMin];
    ASSERT_EQ(tcpOpen(host.data(), port.data(), &link, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), r.message);
    EXPECT_EQ(std::memcmp(&link, &before, sizeof link), 0);
  }
}

TEST(TcpOpen, MessageIsCutToTheCallersBuffer) {
  RefusingPort refusing;
  std::string host = "127.0.0.1", port = refusing.port();
  TcpLink link{};
  char err[16];
  std::memset(err, 'X', sizeof err);
  // Size 12 leaves room for 11 characters plus a NUL at index 11, so "Connection " fits and
  // err[12] keeps its 'X'.
  ASSERT_EQ(tcpOpen(host.data(), port.data(), &link, err, 12), -1);
  EXPECT_STREQ(err, "Connection ");
  EXPECT_EQ(err[12], 'X');
}

// A connection made by tcpOpen and the server's end of it.
class TcpPair : public ::testing::Test {
 protected:
  // Connects with tcpOpen and then accepts the server end within 5 seconds; on failure the open's
  // error text is printed.
  void SetUp() override {
    std::string host = "127.0.0.1", port = listener_.portText();
    char err[kTcpErrTextMin] = "";
    ASSERT_EQ(tcpOpen(host.data(), port.data(), &link_, err, sizeof err), 0) << err;
    server_ = listener_.accept(Millis(5000));
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    // Releases the client connection, and closes the server end only if a test has not already
    // closed it and set it to -1.
    tcpRelease(link_.connection);
    if (server_ >= 0) ::close(server_);
  }
  TcpConn* conn() const { return link_.connection; }

  vztest::Listener listener_;
  TcpLink link_{};
  int server_ = -1;
};

TEST_F(TcpPair, LinkSocketOptionsAndQueryAddress) {
  // A successful open fills the link with the four stream functions.
  EXPECT_EQ(link_.send, &tcpSend);
  EXPECT_EQ(link_.receive, &tcpRecv);
  EXPECT_EQ(link_.flush, &tcpFlush);
  EXPECT_EQ(link_.abort, &tcpAbort);
  EXPECT_EQ(pending(conn()), 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(conn()->sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  // 16 bytes hold a dotted IPv4 address and its NUL, and 6 hold "65535" and its NUL.
  char address[16], port[6];
  tcpQueryAddress(conn(), address, port);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(std::string(port), listener_.portText());
}

TEST_F(TcpPair, SendWritesOnlyWhenTheBufferIsFullAndMoreMustGoIn) {
  struct Row {
    int length;
    int pendingAfter;
    std::size_t writtenBeforeFlush;
  };
  // Judging by these rows, the buffer holds 4096 bytes and is written out only when more must go
  // in. With 4097 bytes, 4096 are written and 1 stays pending. With 10000, two full buffers (8192)
  // go out and 1808 stay. Zero and negative lengths succeed and do nothing.
  const Row rows[] = {
      {0, 0, 0},        {-5, 0, 0},          {100, 100, 0},
      {4096, 4096, 0},  // exactly full: stays pending
      {4097, 1, 4096},  {10000, 1808, 8192},
  };
  unsigned seed = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    // At least one byte is made so that data.data() points at real storage for the zero and
    // negative rows.
    const Bytes data = pattern(r.length > 0 ? r.length : 1, ++seed);
    ASSERT_EQ(tcpSend(conn(), data.data(), r.length), 0);
    EXPECT_EQ(pending(conn()), r.pendingAfter);
    // Gathers what reached the server before the flush, waiting up to 100 ms.
    Bytes wire = vztest::readAvailable(server_, Millis(100));
    EXPECT_EQ(wire.size(), r.writtenBeforeFlush);
    ASSERT_EQ(tcpFlush(conn()), 0);
    EXPECT_EQ(pending(conn()), 0);
    const std::size_t total = r.length > 0 ? static_cast<std::size_t>(r.length) : 0;
    const Bytes rest = vztest::readAvailable(server_, Millis(100));
    wire.insert(wire.end(), rest.begin(), rest.end());
    ASSERT_EQ(wire.size(), total);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), data.begin()));
  }
  EXPECT_EQ(tcpFlush(conn()), 0);  // nothing pending
}

TEST_F(TcpPair, ReceiveFlushesFirstAndMayReturnLess) {
  const Bytes ping = vztest::bytesOf("ping");
  ASSERT_EQ(tcpSend(conn(), ping.data(), 4), 0);
  // The server answers only once it has the ping, in two parts with a pause between them.
  std::thread server([fd = server_] {
    unsigned char got[4];
    if (!vztest::readExact(fd, got, 4, Millis(5000))) return;
    vztest::writeAll(fd, reinterpret_cast<const unsigned char*>("abc"), 3);
    std::this_thread::sleep_for(Millis(100));
    vztest::writeAll(fd, reinterpret_cast<const unsigned char*>("def"), 3);
  });
  unsigned char buf[6] = {};
  // Returns 3 of the 6 bytes asked for, because only "abc" has arrived. Receiving sends the
  // pending ping first; without that the server thread would never answer.
  EXPECT_EQ(tcpRecv(conn(), buf, 6), 3);
  EXPECT_EQ(pending(conn()), 0);
  EXPECT_EQ(tcpRecv(conn(), buf + 3, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
  server.join();
}

TEST_F(TcpPair, EndOfStreamAndEmptyReadsAreFailures) {
  unsigned char buf[8];
  // Zero or negative lengths fail at once; after the peer closes, end of stream also returns -1.
  EXPECT_EQ(tcpRecv(conn(), buf, 0), -1);
  EXPECT_EQ(tcpRecv(conn(), buf, -3), -1);
  ::close(server_);
  server_ = -1;
  EXPECT_EQ(tcpRecv(conn(), buf, sizeof buf), -1);
}

TEST_F(TcpPair, WriteToAClosedPeerFailsWithoutASignal) {
  ::close(server_);
  server_ = -1;
  const Bytes data = pattern(1000);
  // The first write may still be accepted; the peer's reset makes a later one fail with EPIPE,
  // which without MSG_NOSIGNAL would end this process.
  int rc = 0;
  // Each round buffers 1000 bytes and flushes them, up to 50 rounds with a 10 ms pause, until a
  // flush fails.
  for (int i = 0; i < 50 && rc == 0; ++i) {
    ASSERT_EQ(tcpSend(conn(), data.data(), 1000), 0);
    rc = tcpFlush(conn());
    if (rc == 0) std::this_thread::sleep_for(Millis(10));
  }
  EXPECT_EQ(rc, -1);
  // Only the round that failed leaves bytes behind, so exactly that round's 1000 stay pending.
  EXPECT_EQ(pending(conn()), 1000);  // the unsent bytes stay pending
}

TEST_F(TcpPair, AbortClosesOnceAndEverythingFailsAfterIt) {
  const Bytes data = pattern(10);
  ASSERT_EQ(tcpSend(conn(), data.data(), 10), 0);
  // Abort drops the 10 buffered bytes and closes the socket, so the server sees end of stream with
  // no data.
  tcpAbort(conn());
  EXPECT_EQ(conn()->aborted, 1);
  EXPECT_TRUE(vztest::waitForEof(server_, Millis(2000)));  // pending output was dropped
  unsigned char buf[4];
  EXPECT_EQ(tcpSend(conn(), data.data(), 10), -1);
  EXPECT_EQ(tcpRecv(conn(), buf, 4), -1);
  EXPECT_EQ(tcpFlush(conn()), -1);
  // A second abort changes nothing, and the flag stays at 1.
  tcpAbort(conn());
  EXPECT_EQ(conn()->aborted, 1);
}

}  // namespace
