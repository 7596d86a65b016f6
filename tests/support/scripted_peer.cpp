#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "cipher/ebcdic.h"

namespace vztest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a deadline already past makes poll return at once; a negative timeout would
// make poll wait with no limit.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// On EINTR it polls again with the time still left, so the overall deadline holds. rc > 0 also
// covers hang-up and error events, which leaves the caller's recv to report the end or the error.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Big-endian: bytes 0x01 0x2C give 300.
unsigned getTwo(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }
void setTwo(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Keeps only the first error. It returns false so that steps can write `return fail(...)` or `ok
// || fail(...)`.
bool fail(PeerState& st, const std::string& why) {
  if (st.error.empty()) st.error = why;
  return false;
}

// The key the server derives from the password it holds, independently of the proxy's code
// path: upper-cased here with the C library, translated when the server speaks EBCDIC.
bool passwordKey(const step::AuthServer& server, DesKey* key) {
  // Works on a copy, so the AuthServer's password is left as it was.
  std::string pw = server.password;
  // The cast to unsigned char keeps toupper defined for bytes above 0x7F.
  for (char& c : pw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (server.ebcdic) convertWebAsciitoEbcdic(pw.data(), static_cast<int>(pw.size()));
  // Success is a return of 0 from desEncodeKey.
  return desEncodeKey(reinterpret_cast<const unsigned char*>(pw.data()),
                      static_cast<int>(pw.size()), key) == 0;
}

// Opens a key handle for each call and always starts from kDesIv, so every buffer is enciphered or
// deciphered on its own, with no chaining across calls. It returns false only when the key cannot
// be opened.
bool cipher(const DesKey& key, int direction, unsigned char* data, std::size_t n) {
  DesKeyHandle h = nullptr;
  if (desOpenKey(key, &h) != 0) return false;
  desEncodeData(h, direction, kDesIv, data, static_cast<int>(n));
  desCloseKey(h);
  return true;
}

}  // namespace

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One space between bytes and none at the ends: {0x0A, 0xFF} gives "0A FF".
std::string hexOf(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Binds to a loopback address with port 0, so the system picks a free port, which getsockname then
// reads back.
Listener::Listener(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    length = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *sin;
  }
  // The socket is closed here because a constructor that throws runs no destructor.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind/listen");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The probe listener is made and destroyed at once; any runtime_error from its constructor means
// no ::1.
bool ipv6LoopbackAvailable() {
  try {
    Listener probe(true);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns -1 on timeout or when accept fails. TCP_NODELAY makes each small step write go out
// without waiting to be batched.
int Listener::accept(Millis timeout) const {
  if (!waitReadable(fd_, Clock::now() + timeout)) return -1;
  const int fd = ::accept(fd_, nullptr, nullptr);
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Bound but never listening, so connections to this port are refused. Holding the socket keeps the
// port from going to anyone else while the object lives.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    throw std::runtime_error("bind");
  }
  port_ = std::to_string(ntohs(sin.sin_port));
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

// One deadline covers the whole read, so `timeout` bounds all n bytes together, not each recv.
bool readExact(int fd, unsigned char* data, std::size_t n, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t have = 0;
  while (have < n) {
    if (!waitReadable(fd, deadline)) return false;
    const ssize_t r = ::recv(fd, data + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE. There
// is no time limit here.
bool writeAll(int fd, const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A reset counts as closed. Any data that arrives first makes the result false.
bool waitForEof(int fd, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  unsigned char scratch[256];
  for (;;) {
    if (!waitReadable(fd, deadline)) return false;
    const ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r != 0) return false;  // an error, or bytes where the end was expected
  }
}

// Each wait gets a fresh `quiet` window, so reading stops after the first gap that long. A whole
// chunk is appended at a time, so the result can pass `max` by up to 4095 bytes.
Bytes readAvailable(int fd, Millis quiet, std::size_t max) {
  Bytes out;
  unsigned char scratch[4096];
  while (out.size() < max) {
    if (!waitReadable(fd, Clock::now() + quiet)) break;
    const ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.insert(out.end(), scratch, scratch + r);
  }
  return out;
}

// n == 0 succeeds without touching the socket.
bool PeerIo::read(Bytes* out, std::size_t n) const {
  out->assign(n, 0);
  return n == 0 || read(out->data(), n);
}

// The first two bytes give the total length, header included. When byte 2 is 8, the header is 12
// bytes and the length is bytes 8 to 11, big-endian. For example, 00 18 16 A5 gives 24, so 20 more
// bytes are read.
bool PeerIo::readVerb(Bytes* out) const {
  out->assign(4, 0);
  if (!read(out->data(), 4)) return false;
  std::size_t header = 4;
  std::size_t length = getTwo(out->data());
  if ((*out)[2] == 8) {
    header = 12;
    out->resize(12);
    if (!read(out->data() + 4, 8)) return false;
    length = (static_cast<std::size_t>((*out)[8]) << 24) | (static_cast<std::size_t>((*out)[9]) << 16) |
             (static_cast<std::size_t>((*out)[10]) << 8) | (*out)[11];
  }
  // Lengths below the header size or above 65536 are rejected, which bounds the buffer before
  // resize.
  if (length < header || length > 65536) return false;
  out->resize(length);
  return length == header || read(out->data() + header, length - header);
}

namespace step {

// Each read is appended to captured in order, so tests can index it by step.
Step expectBytes(std::size_t n) {
  return [n](const PeerIo& io, PeerState& st) {
    Bytes got;
    if (!io.read(&got, n)) return fail(st, "expected " + std::to_string(n) + " bytes");
    st.captured.push_back(std::move(got));
    return true;
  };
}

Step expectVerb() {
  return [](const PeerIo& io, PeerState& st) {
    Bytes got;
    if (!io.readVerb(&got)) return fail(st, "expected a verb");
    st.captured.push_back(std::move(got));
    return true;
  };
}

Step send(Bytes bytes) {
  return [bytes = std::move(bytes)](const PeerIo& io, PeerState& st) {
    return io.write(bytes) || fail(st, "send failed");
  };
}

// No pause follows the last piece. Each piece goes through writeAll, so a failure in any piece
// ends the step.
Step sendInPieces(Bytes bytes, std::size_t piece, Millis gap) {
  return [bytes = std::move(bytes), piece, gap](const PeerIo& io, PeerState& st) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      if (!writeAll(io.fd, bytes.data() + at, n)) return fail(st, "send failed");
      if (at + n < bytes.size()) std::this_thread::sleep_for(gap);
    }
    return true;
  };
}

Step stall(Millis time) {
  return [time](const PeerIo&, PeerState&) {
    std::this_thread::sleep_for(time);
    return true;
  };
}

// Draining what arrives keeps the proxy's writes from blocking. A recv result of 0 or an error
// both count as the proxy having closed.
Step stallUntilClosed() {
  return [](const PeerIo& io, PeerState& st) {
    const auto deadline = Clock::now() + io.timeout;
    unsigned char scratch[256];
    for (;;) {
      if (!waitReadable(io.fd, deadline)) return fail(st, "the proxy did not give up");
      const ssize_t r = ::recv(io.fd, scratch, sizeof scratch, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
    }
  };
}

Step expectEof() {
  return [](const PeerIo& io, PeerState& st) {
    return waitForEof(io.fd, io.timeout) || fail(st, "the proxy did not close the connection");
  };
}

// Returns false without an error, so serve stops the script and closes the socket while error
// stays empty.
Step close() {
  return [](const PeerIo&, PeerState&) { return false; };
}

// The length field covers the 4-byte header: an 8-byte body gives a 12-byte verb starting 00 0C.
Bytes verb(unsigned char code, const Bytes& body, unsigned char magic) {
  Bytes v(4 + body.size());
  setTwo(v.data(), static_cast<unsigned>(v.size()));
  v[2] = code;
  v[3] = magic;
  std::copy(body.begin(), body.end(), v.begin() + 4);
  return v;
}

// Zero-filled. Byte 5 and byte 44 are set only when `length` reaches them, so short replies stay
// well formed up to their own length.
Step identifyReply(unsigned char charset, unsigned char flags, int length) {
  Bytes v(static_cast<std::size_t>(length), 0);
  setTwo(v.data(), static_cast<unsigned>(length));
  v[2] = 0x1E;
  v[3] = 0xA5;
  if (length > 5) v[5] = charset;
  if (length > 44) v[44] = flags;
  return send(std::move(v));
}

Step startReply(unsigned char status, unsigned char code, int length) {
  Bytes v(static_cast<std::size_t>(length), 0);
  setTwo(v.data(), static_cast<unsigned>(length));
  v[2] = code;
  v[3] = 0xA5;
  if (length > 8) v[8] = status;
  return send(std::move(v));
}

// A1 must be 24 bytes: the header, offset 0, data length 16, then 16 bytes under the password key.
// Once deciphered, the first 8 bytes are K and the next 8 are C1.
Step authA1A2(AuthServer server) {
  return [server](const PeerIo& io, PeerState& st) {
    Bytes a1;
    if (!io.readVerb(&a1)) return fail(st, "no A1");
    st.captured.push_back(a1);
    if (a1.size() != 24 || a1[2] != 0x16 || getTwo(&a1[4]) != 0 || getTwo(&a1[6]) != 16) {
      return fail(st, "malformed A1: " + hexOf(a1));
    }
    DesKey p{};
    if (!passwordKey(server, &p) || !cipher(p, kDesDecipher, &a1[8], 16)) {
      return fail(st, "peer DES failed");
    }
    std::copy(a1.begin() + 8, a1.begin() + 16, st.sessionKey.begin());
    st.haveKey = true;
    std::random_device rd;
    for (auto& b : st.serverChallenge) b = static_cast<unsigned char>(rd());

    // 8 header bytes, a2DataOffset filler bytes, then C1 | C2 enciphered under K. With offset 4
    // the verb is 28 bytes and the data starts at byte 12.
    Bytes a2(8 + server.a2DataOffset + 16, 0);
    setTwo(a2.data(), static_cast<unsigned>(a2.size()));
    a2[2] = server.a2Code;
    a2[3] = 0xA5;
    setTwo(&a2[4], server.a2DataOffset);
    setTwo(&a2[6], 16);
    unsigned char* data = &a2[8 + server.a2DataOffset];
    std::copy(a1.begin() + 16, a1.begin() + 24, data);  // C1 back
    std::copy(st.serverChallenge.begin(), st.serverChallenge.end(), data + 8);
    if (!cipher(st.sessionKey, kDesEncipher, data, 16)) return fail(st, "peer DES failed");
    return io.write(a2) || fail(st, "send A2 failed");
  };
}

// Deciphers A3 with the K that authA1A2 stored and expects C2 followed by K.
Step authA3Result(AuthServer server) {
  return [server](const PeerIo& io, PeerState& st) {
    Bytes a3;
    if (!io.readVerb(&a3)) return fail(st, "no A3");
    st.captured.push_back(a3);
    if (a3.size() != 24 || a3[2] != 0x16 || getTwo(&a3[4]) != 0 || getTwo(&a3[6]) != 16) {
      return fail(st, "malformed A3: " + hexOf(a3));
    }
    if (!cipher(st.sessionKey, kDesDecipher, &a3[8], 16)) return fail(st, "peer DES failed");
    if (!std::equal(st.serverChallenge.begin(), st.serverChallenge.end(), a3.begin() + 8) ||
        !std::equal(st.sessionKey.begin(), st.sessionKey.end(), a3.begin() + 16)) {
      return fail(st, "A3 does not hold C2 | K");
    }
    Bytes body(8, 0);
    body[7] = server.resultByte;  // byte 11 of the verb
    return io.write(verb(server.resultCode, body)) || fail(st, "send result failed");
  };
}

std::vector<Step> authenticate(AuthServer server) {
  return {authA1A2(server), authA3Result(server)};
}

// Expects identify, replies with `charset`, expects start, replies with status 0, then
// authenticates.
std::vector<Step> openToReady(AuthServer server, unsigned char charset) {
  std::vector<Step> s{expectVerb(), identifyReply(charset), expectVerb(), startReply(0)};
  return s + authenticate(server);
}

// Fails when no key has been recovered yet. For a 16-byte page and an empty rcText the reply is
// "RC_OK 16", a zero byte, then the 16 enciphered page bytes. The zero byte is sent in the clear.
Step command(std::string expected, std::string rcText, Bytes page) {
  return [expected = std::move(expected), rcText = std::move(rcText),
          page = std::move(page)](const PeerIo& io, PeerState& st) {
    if (!st.haveKey) return fail(st, "command phase without a session key");
    Bytes got;
    if (!io.read(&got, expected.size())) return fail(st, "no command '" + expected + "'");
    if (!cipher(st.sessionKey, kDesDecipher, got.data(), got.size())) {
      return fail(st, "peer DES failed");
    }
    st.commands.emplace_back(got.begin(), got.end());
    if (st.commands.back() != expected) return fail(st, "command was '" + st.commands.back() + "'");
    Bytes reply = bytesOf(rcText.empty() ? "RC_OK " + std::to_string(page.size()) : rcText);
    reply.push_back(0);
    Bytes enciphered = page;
    if (!cipher(st.sessionKey, kDesEncipher, enciphered.data(), enciphered.size())) {
      return fail(st, "peer DES failed");
    }
    reply.insert(reply.end(), enciphered.begin(), enciphered.end());
    return io.write(reply) || fail(st, "send reply failed");
  };
}

Step bye() {
  return [](const PeerIo& io, PeerState& st) {
    Bytes got;
    if (!io.read(&got, 3)) return fail(st, "no BYE");
    if (!cipher(st.sessionKey, kDesDecipher, got.data(), got.size())) {
      return fail(st, "peer DES failed");
    }
    st.commands.emplace_back(got.begin(), got.end());
    return st.commands.back() == "BYE" || fail(st, "expected BYE");
  };
}

}  // namespace step

// host and port are copied into local strings because tcpOpen takes non-const char pointers. On
// failure the session is released and null is returned.
SessionPtr connectSession(const ScriptedPeer& peer) {
  SessionPtr s(createSession());
  if (!s) return s;
  std::string host = "127.0.0.1", port = peer.portText();
  if (tcpOpen(host.data(), port.data(), &s->link, s->tcpErrorText, sizeof s->tcpErrorText) != 0) {
    s.reset();
  }
  return s;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// listener_ is declared before thread_, so the port is bound and readable before run starts.
ScriptedPeer::ScriptedPeer(std::vector<Step> script, Options options)
    : listener_(options.ipv6), script_(std::move(script)), options_(options) {
  thread_ = std::thread([this] { run(); });
}

// stop_ is seen between 50 ms accept slices; a connection that is already being served runs its
// script to the end first.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// After the join no other thread touches state_, so the reference can be read freely.
const PeerState& ScriptedPeer::finish() {
  if (thread_.joinable()) thread_.join();
  return state_;
}

// The socket is closed on every path, after the last step that ran, so the proxy always sees the
// end of the connection.
void ScriptedPeer::serve(int fd, PeerState& state) {
  const PeerIo io{fd, options_.timeout};
  for (const Step& s : script_) {
    if (!s(io, state)) break;
  }
  ::close(fd);
  if (!state.error.empty()) ++failures_;
  ++served_;
}

// With serveForever each connection gets a fresh PeerState that is dropped afterwards, so only the
// counters record it. Otherwise the first connection is served into state_ and the thread ends.
void ScriptedPeer::run() {
  const auto deadline = Clock::now() + options_.timeout;
  while (!stop_) {
    const int fd = listener_.accept(Millis(50));
    if (fd >= 0) {
      if (!options_.serveForever) {
        serve(fd, state_);
        return;
      }
      PeerState state;
      serve(fd, state);
    } else if (!options_.serveForever && Clock::now() >= deadline) {
      break;
    }
  }
  // Reached without serveForever only when no connection came before the deadline or stop_ was set
  // first.
  if (!options_.serveForever) state_.error = "nobody connected";
}

}  // namespace vztest
