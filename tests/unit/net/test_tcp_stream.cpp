// The buffered TCP stream over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

#include "net/io_wait.h"
#include "net/tcp_stream.h"
#include "support/scripted_peer.h"
#include "support/tracecapture.h"

namespace {

using vztest::Bytes;
using vztest::Millis;
using vztest::RefusingPort;
namespace step = vztest::step;

int pending(const TcpConn* conn) { return static_cast<int>(conn->outPos - conn->outBuf); }

Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
  return b;
}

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
  ASSERT_EQ(tcpOpen(host.data(), port.data(), &link, err, 12), -1);
  EXPECT_STREQ(err, "Connection ");
  EXPECT_EQ(err[12], 'X');
}

// A connection made by tcpOpen and the server's end of it.
class TcpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string host = "127.0.0.1", port = listener_.portText();
    char err[kTcpErrTextMin] = "";
    ASSERT_EQ(tcpOpen(host.data(), port.data(), &link_, err, sizeof err), 0) << err;
    server_ = listener_.accept(Millis(5000));
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    tcpRelease(link_.connection);
    if (server_ >= 0) ::close(server_);
  }
  TcpConn* conn() const { return link_.connection; }

  vztest::Listener listener_;
  TcpLink link_{};
  int server_ = -1;
};

TEST_F(TcpPair, LinkSocketOptionsAndQueryAddress) {
  EXPECT_EQ(link_.send, &tcpSend);
  EXPECT_EQ(link_.receive, &tcpRecv);
  EXPECT_EQ(link_.flush, &tcpFlush);
  EXPECT_EQ(link_.abort, &tcpAbort);
  EXPECT_EQ(pending(conn()), 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(conn()->sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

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
  const Row rows[] = {
      {0, 0, 0},        {-5, 0, 0},          {100, 100, 0},
      {4096, 4096, 0},  // exactly full: stays pending
      {4097, 1, 4096},  {10000, 1808, 8192},
  };
  unsigned seed = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    const Bytes data = pattern(r.length > 0 ? static_cast<std::size_t>(r.length) : 1, ++seed);
    ASSERT_EQ(tcpSend(conn(), data.data(), r.length), 0);
    EXPECT_EQ(pending(conn()), r.pendingAfter);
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
  EXPECT_EQ(tcpRecv(conn(), buf, 6), 3);
  EXPECT_EQ(pending(conn()), 0);
  EXPECT_EQ(tcpRecv(conn(), buf + 3, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
  server.join();
}

TEST_F(TcpPair, EndOfStreamAndEmptyReadsAreFailures) {
  unsigned char buf[8];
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
  for (int i = 0; i < 50 && rc == 0; ++i) {
    ASSERT_EQ(tcpSend(conn(), data.data(), 1000), 0);
    rc = tcpFlush(conn());
    if (rc == 0) std::this_thread::sleep_for(Millis(10));
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(pending(conn()), 1000);  // the unsent bytes stay pending
}

TEST_F(TcpPair, AbortClosesOnceAndEverythingFailsAfterIt) {
  const Bytes data = pattern(10);
  ASSERT_EQ(tcpSend(conn(), data.data(), 10), 0);
  tcpAbort(conn());
  EXPECT_EQ(conn()->aborted, 1);
  EXPECT_TRUE(vztest::waitForEof(server_, Millis(2000)));  // pending output was dropped
  unsigned char buf[4];
  EXPECT_EQ(tcpSend(conn(), data.data(), 10), -1);
  EXPECT_EQ(tcpRecv(conn(), buf, 4), -1);
  EXPECT_EQ(tcpFlush(conn()), -1);
  tcpAbort(conn());
  EXPECT_EQ(conn()->aborted, 1);
}

// The three bounds come from the environment; a value that is not 1..86400 seconds in digits
// gives the default, and the trace says so.
TEST(IoSettings, ValuesAndFallbacks) {
  struct Row {
    const char* value;  // null: unset
    int seconds;
    bool traced;
  };
  const Row rows[] = {
      {nullptr, 60, false}, {"5", 5, false},     {"86400", 86400, false}, {"0", 60, true},
      {"abc", 60, true},    {"86401", 60, true}, {"-5", 60, true},        {"", 60, true},
      {"1.5", 60, true},    {" 5", 60, true},    {"99999999999999999999", 60, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
    if (r.value != nullptr) {
      setenv("VOZARUDU_IO_TIMEOUT", r.value, 1);
    } else {
      unsetenv("VOZARUDU_IO_TIMEOUT");
    }
    resetIoSettings();
    vztest::TraceCapture trace;
    EXPECT_EQ(ioSettings().ioSeconds, r.seconds);
    EXPECT_EQ(ioSettings().connectSeconds, 60);
    EXPECT_EQ(ioSettings().requestSeconds, 240);
    EXPECT_EQ(trace.has("(tcpcomm, N) VOZARUDU_IO_TIMEOUT=\""), r.traced);
  }
  unsetenv("VOZARUDU_IO_TIMEOUT");
  resetIoSettings();
}

// Sets the bounds for one test and puts the defaults back afterwards.
class ShortWaits {
 public:
  ShortWaits(const char* connect, const char* io, const char* request) {
    setenv("VOZARUDU_CONNECT_TIMEOUT", connect, 1);
    setenv("VOZARUDU_IO_TIMEOUT", io, 1);
    setenv("VOZARUDU_REQUEST_TIMEOUT", request, 1);
    resetIoSettings();
  }
  ~ShortWaits() {
    unsetenv("VOZARUDU_CONNECT_TIMEOUT");
    unsetenv("VOZARUDU_IO_TIMEOUT");
    unsetenv("VOZARUDU_REQUEST_TIMEOUT");
    resetIoSettings();
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A listener on `address` ("127.0.0.1" or "::1") at `port` (0: any free one) whose one-place
// accept queue is already taken: a further connect to it is never answered, on stacks that drop
// such a connect (the tests skip where the stack answers it anyway).
class BlackHole {
 public:
  BlackHole(const std::string& address, int port) {
    sockaddr_storage where{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&where);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
      length = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&where);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
      length = sizeof *sin;
    }
    listener_ = ::socket(where.ss_family, SOCK_STREAM, 0);
    filler_ = ::socket(where.ss_family, SOCK_STREAM, 0);
    ok_ = listener_ >= 0 && filler_ >= 0 &&
          ::bind(listener_, reinterpret_cast<sockaddr*>(&where), length) == 0 &&
          ::listen(listener_, 0) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) == 0 &&
          ::connect(filler_, reinterpret_cast<sockaddr*>(&where), length) == 0;
    port_ = ntohs(where.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  }
  ~BlackHole() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  bool ok() const { return ok_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

constexpr const char* kAnswersBeyondTheQueue =
    "this network stack answers connects beyond the accept queue";

TEST(TcpOpen, AConnectThatIsNeverAnsweredTimesOut) {
  BlackHole hole("127.0.0.1", 0);
  ASSERT_TRUE(hole.ok());

  ShortWaits waits("1", "60", "240");
  std::string host = "127.0.0.1", port = hole.portText();
  TcpLink link{};
  char err[kTcpErrTextMin] = "";
  vztest::TraceCapture trace;
  const auto start = std::chrono::steady_clock::now();
  const int rc = tcpOpen(host.data(), port.data(), &link, err, sizeof err);
  const double took = secondsSince(start);
  if (rc == 0) {
    tcpRelease(link.connection);
    GTEST_SKIP() << kAnswersBeyondTheQueue;
  }
  EXPECT_EQ(std::string(err), "127.0.0.1 did not responsed in a resonable time.\n");
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(ioTimedOut(), 1);
  EXPECT_STREQ(ioTimeoutWait(), "to connect to the server");
  // The page for it names the setting that bounds the wait.
  EXPECT_STREQ(ioTimeoutSetting(), "VOZARUDU_CONNECT_TIMEOUT");
  EXPECT_EQ(ioTimeoutSeconds(), 1);
  EXPECT_TRUE(trace.has("(tcpcomm, N) Timed out waiting to connect to the server: nothing moved "
                        "for 1 s.\n"));
}

// A silent server: a read gives up after the idle bound, or at the request's deadline when that
// comes first; a server that does not read: a write gives up the same way.
TEST_F(TcpPair, ReadsAndWritesGiveUpAtTheirBounds) {
  struct Row {
    const char* io;
    const char* request;
    const char* traced;
    const char* setting;  // the bound that ran out, as recorded for the page
  };
  const Row rows[] = {
      {"1", "240", "Timed out waiting for the server's reply: nothing moved for 1 s.\n",
       "VOZARUDU_IO_TIMEOUT"},
      {"60", "1", "Timed out waiting for the server's reply: the request took longer than 1 s.\n",
       "VOZARUDU_REQUEST_TIMEOUT"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.traced);
    ShortWaits waits("60", r.io, r.request);
    vztest::TraceCapture trace;
    unsigned char buf[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcpRecv(conn(), buf, sizeof buf), -1);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_EQ(ioTimedOut(), 1);
    EXPECT_STREQ(ioTimeoutSetting(), r.setting);
    EXPECT_EQ(ioTimeoutSeconds(), 1);
    EXPECT_TRUE(trace.has(std::string("(tcpcomm, N) ") + r.traced));
  }

  ShortWaits waits("60", "1", "240");
  const Bytes block = pattern(kTcpOutBufSize);
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  // Until the socket buffers on both sides are full and the write waits for the silent server.
  for (int i = 0; i < 64 * 1024 && rc == 0; ++i) {
    rc = tcpSend(conn(), block.data(), static_cast<int>(block.size()));
  }
  EXPECT_EQ(rc, -1);
  EXPECT_LT(secondsSince(start), 10.0);
  EXPECT_STREQ(ioTimeoutWait(), "to send to the server");
}

// A fake name lookup: every name gives the addresses of `fakeAddresses`, in that order, after
// `fakeLookupTime`.
std::vector<std::string> fakeAddresses;
Millis fakeLookupTime{0};

int fakeLookup(const char*, const addrinfo*, addrinfo** result) {
  std::this_thread::sleep_for(fakeLookupTime);
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& text : fakeAddresses) {
    auto* ai = new addrinfo{};
    auto* storage = new sockaddr_storage{};
    ai->ai_socktype = SOCK_STREAM;
    if (text.find(':') != std::string::npos) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
      ai->ai_family = AF_INET6;
      ai->ai_addrlen = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(storage);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
      ai->ai_family = AF_INET;
      ai->ai_addrlen = sizeof *sin;
    }
    ai->ai_addr = reinterpret_cast<sockaddr*>(storage);
    *tail = ai;
    tail = &ai->ai_next;
  }
  *result = head;
  return head != nullptr ? 0 : EAI_NONAME;
}

void fakeRelease(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
    delete list;
    list = next;
  }
}

class FakeResolver {
 public:
  explicit FakeResolver(std::vector<std::string> addresses, Millis lookupTime = Millis(0))
      : saved_(tcpResolver) {
    fakeAddresses = std::move(addresses);
    fakeLookupTime = lookupTime;
    tcpResolver = {fakeLookup, fakeRelease};
  }
  ~FakeResolver() { tcpResolver = saved_; }

 private:
  TcpResolver saved_;
};

// IPv6 servers: addresses in brackets or bare, and names that resolve only to IPv6 or to both
// families, whose addresses are tried in the resolver's order until one connects.
TEST(TcpOpen, IPv6AddressesAndNamesOfBothFamilies) {
  if (!vztest::ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 here";
  vztest::Listener six(true);
  vztest::Listener four;
  struct Row {
    std::string host;
    std::vector<std::string> resolves;  // empty: no lookup expected
    const vztest::Listener* listener;
    std::string address;  // the address connected to
    std::string after;    // the caller's host text afterwards
  };
  const Row rows[] = {
      {"[::1]", {}, &six, "::1", "[::1]"},
      {"::1", {}, &six, "::1", "::1"},
      {"Six.Example", {"::1"}, &six, "::1", "six.example"},
      // ::1 refuses the IPv4 listener's port; the next address connects.
      {"both.example", {"::1", "127.0.0.1"}, &four, "127.0.0.1", "both.example"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    FakeResolver resolver(r.resolves.empty() ? std::vector<std::string>{"192.0.2.1"} : r.resolves);
    std::string host = r.host, port = r.listener->portText();
    TcpLink link{};
    char err[kTcpErrTextMin] = "";
    ASSERT_EQ(tcpOpen(host.data(), port.data(), &link, err, sizeof err), 0) << err;
    const int accepted = r.listener->accept(Millis(2000));
    EXPECT_GE(accepted, 0);
    char address[64], portText[6];
    tcpQueryAddress(link.connection, address, sizeof address, portText);
    EXPECT_EQ(std::string(address), r.address);
    EXPECT_EQ(std::string(portText), port);
    EXPECT_EQ(host, r.after);
    tcpRelease(link.connection);
    if (accepted >= 0) ::close(accepted);
  }

  // A bracketed text that is no IPv6 address is never looked up; refusals name the host as given.
  FakeResolver resolver({"127.0.0.1"});
  RefusingPort refusing;
  std::string refusedPort;
  {
    vztest::Listener probe(true);
    refusedPort = probe.portText();
  }
  const std::pair<std::string, std::string> failures[] = {
      {"[localhost]", "Unable to resolve hostname [localhost]"},
      {"[::1]", "Connection to [::1] port " + refusedPort + " was refused.\n"},
  };
  for (const auto& [given, message] : failures) {
    std::string host = given, port = refusedPort;
    TcpLink link{};
    char err[kTcpErrTextMin] = "";
    EXPECT_EQ(tcpOpen(host.data(), port.data(), &link, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), message);
  }
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A name whose first address (IPv6) never answers and whose second (IPv4) listens: the second
// is started beside the first after a moment and wins, long before the connect timeout, which
// the old one-address-after-the-other connect would have waited out first. The winner has the
// connection's socket options; the silent attempt's socket is closed.
TEST(TcpOpen, ASilentFirstAddressDoesNotHoldUpTheNext) {
  if (!vztest::ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 here";
  // The same port on both addresses; another program may hold it on ::1, so try a few.
  std::unique_ptr<vztest::Listener> four;
  std::unique_ptr<BlackHole> six;
  for (int tries = 0; tries < 5 && (six == nullptr || !six->ok()); ++tries) {
    four = std::make_unique<vztest::Listener>();
    six = std::make_unique<BlackHole>("::1", four->port());
  }
  ASSERT_TRUE(six->ok());

  ShortWaits waits("20", "60", "240");
  FakeResolver resolver({"::1", "127.0.0.1"});
  const int descriptors = openDescriptors();
  std::string host = "both.example", port = four->portText();
  TcpLink link{};
  char err[kTcpErrTextMin] = "";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(tcpOpen(host.data(), port.data(), &link, err, sizeof err), 0) << err;
  const double took = secondsSince(start);
  char address[64], portText[6];
  tcpQueryAddress(link.connection, address, sizeof address, portText);
  if (std::string(address) == "::1") {
    tcpRelease(link.connection);
    GTEST_SKIP() << kAnswersBeyondTheQueue;
  }
  EXPECT_EQ(std::string(address), "127.0.0.1");
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(ioTimedOut(), 0);
  EXPECT_EQ(openDescriptors(), descriptors + 1);  // the winner only
  const int accepted = four->accept(Millis(2000));
  EXPECT_GE(accepted, 0);

  const int sock = link.connection->sock;
  int nodelay = 0;
  linger lingering{};
  socklen_t len = sizeof nodelay;
  EXPECT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  len = sizeof lingering;
  EXPECT_EQ(getsockopt(sock, SOL_SOCKET, SO_LINGER, &lingering, &len), 0);
  EXPECT_EQ(lingering.l_onoff, 0);
  EXPECT_NE(fcntl(sock, F_GETFL, 0) & O_NONBLOCK, 0);

  tcpRelease(link.connection);
  if (accepted >= 0) ::close(accepted);
}

// The connect timeout bounds the race as a whole, and an address that fails starts the next one
// at once. 127.0.0.2 and 127.0.0.3 refuse: nothing listens there, and the port cannot be taken
// there while 127.0.0.1 holds it. Every socket but the winner's is closed at the end.
TEST(TcpOpen, OneConnectBoundForTheWholeRaceAndFailuresFallThrough) {
  vztest::Listener four;
  BlackHole hole("127.0.0.1", 0);
  ASSERT_TRUE(hole.ok());
  const std::string timedOut = "both.example did not responsed in a resonable time.\n";
  std::vector<std::string> refusalsThenListener(8, "127.0.0.2");
  refusalsThenListener.push_back("127.0.0.1");
  struct Row {
    const char* connectSeconds;
    std::string port;
    std::vector<std::string> resolves;
    std::string message;  // empty: connects to 127.0.0.1
    double atLeast, below;  // seconds
  };
  const Row rows[] = {
      // Eight refusals, each starting the next address at once: not 8 x 250 ms.
      {"20", four.portText(), refusalsThenListener, "", 0.0, 1.0},
      {"20", four.portText(), {"127.0.0.2", "127.0.0.3"},
       "Connection to both.example port " + four.portText() + " was refused.\n", 0.0, 1.0},
      // Three silent addresses: one connect timeout in all, not three.
      {"1", hole.portText(), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, timedOut, 0.9, 2.5},
      // A refusal seen before the bound ran out does not hide that the bound ran out.
      {"1", hole.portText(), {"127.0.0.2", "127.0.0.1"}, timedOut, 0.9, 2.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.resolves.front() + " and " + std::to_string(r.resolves.size() - 1) + " more");
    ShortWaits waits(r.connectSeconds, "60", "240");
    FakeResolver resolver(r.resolves);
    vztest::TraceCapture trace;
    const int descriptors = openDescriptors();
    std::string host = "both.example", port = r.port;
    TcpLink link{};
    char err[kTcpErrTextMin] = "";
    const auto start = std::chrono::steady_clock::now();
    const int rc = tcpOpen(host.data(), port.data(), &link, err, sizeof err);
    const double took = secondsSince(start);
    if (rc == 0 && !r.message.empty()) {
      tcpRelease(link.connection);
      GTEST_SKIP() << kAnswersBeyondTheQueue;
    }
    EXPECT_GE(took, r.atLeast);
    EXPECT_LT(took, r.below);
    if (r.message.empty()) {
      ASSERT_EQ(rc, 0) << err;
      char address[64], portText[6];
      tcpQueryAddress(link.connection, address, sizeof address, portText);
      EXPECT_EQ(std::string(address), "127.0.0.1");
      EXPECT_EQ(openDescriptors(), descriptors + 1);
      tcpRelease(link.connection);
      const int accepted = four.accept(Millis(2000));
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) ::close(accepted);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(std::string(err), r.message);
      EXPECT_EQ(openDescriptors(), descriptors);
    }
    const bool timeout = r.message == timedOut;
    EXPECT_EQ(ioTimedOut(), timeout ? 1 : 0);
    EXPECT_EQ(trace.has("(tcpcomm, N) Timed out waiting to connect to the server: nothing moved "
                        "for 1 s.\n"),
              timeout);
  }
}

// A name whose addresses are never answered: the request's deadline (1 s) bounds all the
// attempts together, not each one; and once it has passed, no further address is tried, even
// when the lookup itself took the time. 224.0.0.1 is refused at once by the local stack (no
// stream connects to a multicast group), so an attempt on it would show as "unreachable" in
// the message instead of the timeout.
TEST(TcpOpen, TheRequestDeadlineEndsTheAttemptsOnAllAddresses) {
  BlackHole hole("127.0.0.1", 0);
  ASSERT_TRUE(hole.ok());
  struct Row {
    const char* name;
    Millis lookupTime;
    std::vector<std::string> addresses;
  };
  const Row rows[] = {
      {"three unanswered addresses", Millis(0), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
      {"the lookup outlasted the deadline", Millis(1200), {"127.0.0.1", "224.0.0.1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ShortWaits waits("60", "60", "1");
    startRequestClock();  // as the program does first thing
    FakeResolver resolver(r.addresses, r.lookupTime);
    std::string host = "slow.example", port = hole.portText();
    TcpLink link{};
    char err[kTcpErrTextMin] = "";
    const auto start = std::chrono::steady_clock::now();
    const int rc = tcpOpen(host.data(), port.data(), &link, err, sizeof err);
    const double took = secondsSince(start);
    if (rc == 0) {
      tcpRelease(link.connection);
      GTEST_SKIP() << kAnswersBeyondTheQueue;
    }
    EXPECT_EQ(std::string(err), "slow.example did not responsed in a resonable time.\n");
    EXPECT_LT(took, 3.0);
  }
}

// The alarm comes a grace after the deadline, in seconds: the grace is as long as the deadline,
// at most kAlarmGraceSeconds.
TEST(RequestAlarm, ArmedForTheTimeLeftPlusTheGraceInSeconds) {
  struct Row {
    const char* requestSeconds;
    unsigned low, high;  // what alarm(0) may find left right after arming
  };
  for (const Row& r : {Row{"2", 3, 4}, Row{"100", 99 + kAlarmGraceSeconds, 100 + kAlarmGraceSeconds}}) {
    SCOPED_TRACE(r.requestSeconds);
    ShortWaits waits("60", "60", r.requestSeconds);
    armRequestAlarm();
    const unsigned left = alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    EXPECT_GE(left, r.low);
    EXPECT_LE(left, r.high);
  }
}

}  // namespace
