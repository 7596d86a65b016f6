// A stand-in administration server for tests: listens on 127.0.0.1 (a free port), accepts the
// proxy's connection and plays a script of steps in its own thread. Every wait has a time limit
// and the peer ends by itself, closing the connection, so the proxy side never blocks for good.
//
//   vztest::ScriptedPeer peer({step::expectVerb(), step::identifyReply()});
//   ... connect the proxy to peer.portText() ...
//   const vztest::PeerState& st = peer.finish();   // what the peer saw
//   EXPECT_EQ(st.error, "");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cipher/des.h"
#include "session/session.h"

namespace vztest {

using Bytes = std::vector<unsigned char>;
using Millis = std::chrono::milliseconds;

Bytes bytesOf(const std::string& text);
std::string hexOf(const Bytes& bytes);

// A listening TCP socket on 127.0.0.1 (or ::1) with a port the system chose.
class Listener {
 public:
  // Throws std::runtime_error when the socket cannot be made (no IPv6 loopback, for one).
  explicit Listener(bool ipv6 = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // A connected socket, or -1 when nobody connected in time.
  int accept(Millis timeout) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, held while the object
// lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// Reads exactly n bytes; false on timeout, error or end of stream.
bool readExact(int fd, unsigned char* data, std::size_t n, Millis timeout);
bool writeAll(int fd, const unsigned char* data, std::size_t n);
// True when the other side closed the connection within the time without sending anything more.
bool waitForEof(int fd, Millis timeout);
// The bytes that arrive within `quiet` of each other, up to `max` (for "nothing more came").
Bytes readAvailable(int fd, Millis quiet, std::size_t max = 1 << 20);

// What the peer learnt on one connection.
struct PeerState {
  std::vector<Bytes> captured;        // each expectBytes/expectVerb, in order
  std::vector<std::string> commands;  // deciphered commands of the command phase
  DesKey sessionKey{};                // K, once the A1 step recovered it
  bool haveKey = false;
  DesKey serverChallenge{};           // C2 as sent in A2
  std::string error;                  // the first thing that went wrong; empty when all went well
};

// One connected socket and the per-read time limit.
struct PeerIo {
  int fd;
  Millis timeout;
  bool read(unsigned char* data, std::size_t n) const { return readExact(fd, data, n, timeout); }
  bool read(Bytes* out, std::size_t n) const;
  bool write(const Bytes& bytes) const { return writeAll(fd, bytes.data(), bytes.size()); }
  // Reads one verb (short or extended header) whole.
  bool readVerb(Bytes* out) const;
};

// A step returns false to stop the script; it sets PeerState::error when that is a failure.
using Step = std::function<bool(const PeerIo&, PeerState&)>;

namespace step {

Step expectBytes(std::size_t n);
Step expectVerb();
Step send(Bytes bytes);
// Sends `bytes` in parts of `piece` bytes with a pause between them.
Step sendInPieces(Bytes bytes, std::size_t piece, Millis gap);
Step stall(Millis time);
// Sends nothing more and drops whatever arrives until the proxy closes the connection; an error
// when it does not within the peer's timeout. The end of a script that stalls the proxy.
Step stallUntilClosed();
// Waits until the proxy closes the connection; an error when it does not in time or sends more.
Step expectEof();
// Ends the script here (the peer closes the connection).
Step close();

// A verb with a 4-byte header: length = 4 + body size, code, magic.
Bytes verb(unsigned char code, const Bytes& body, unsigned char magic = 0xA5);

// Identify reply of `length` bytes (at least 45 unless shorter on purpose): byte 5 is the
// character set, byte 44 the capability flags (0x02 = proxy agent supported).
Step identifyReply(unsigned char charset = 0x15, unsigned char flags = 0x02, int length = 45);
// Start reply: code 0x1C, status at byte 8, `length` bytes.
Step startReply(unsigned char status = 0, unsigned char code = 0x1C, int length = 9);

// The server's side of the authentication.
struct AuthServer {
  std::string password = "SECRET";  // the password the server holds (upper-cased before use)
  bool ebcdic = false;              // the server derives its key from the EBCDIC form
  unsigned char a2Code = 0x16;
  uint16_t a2DataOffset = 0;        // bytes of filler between the data pair and the data
  unsigned char resultCode = 0x11;
  unsigned char resultByte = 1;     // byte 11 of the result verb
};
// Reads A1, recovers K and C1 with the password key, answers A2 (C1 | C2 under K).
Step authA1A2(AuthServer server = {});
// Reads A3, checks that it holds C2 | K under K, sends the result verb.
Step authA3Result(AuthServer server = {});
// Both of the above.
std::vector<Step> authenticate(AuthServer server = {});
// The whole way to a ready session: identify, start, authentication.
std::vector<Step> openToReady(AuthServer server = {}, unsigned char charset = 0x15);

// Command phase: reads `expected.size()` enciphered bytes and checks that they decipher to
// `expected`; records the command; then sends `rcText`, a zero byte and `page` enciphered under
// K. An empty rcText means "RC_OK <page size>".
Step command(std::string expected, std::string rcText, Bytes page);
// Reads the 3-byte farewell command "BYE".
Step bye();

}  // namespace step

// Plays `script` on the first connection (or, with serveForever, on every connection until the
// peer is destroyed).
class ScriptedPeer {
 public:
  struct Options {
    Millis timeout{5000};  // each wait: accept, every read
    bool serveForever = false;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  };
  explicit ScriptedPeer(std::vector<Step> script) : ScriptedPeer(std::move(script), Options{}) {}
  ScriptedPeer(std::vector<Step> script, Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return listener_.port(); }
  std::string portText() const { return listener_.portText(); }

  // Waits for the script to end (one-connection peers) and returns what the peer saw.
  const PeerState& finish();
  // Connections whose script ended with an error, and connections served (serveForever peers).
  int failures() const { return failures_.load(); }
  int served() const { return served_.load(); }

 private:
  void run();
  void serve(int fd, PeerState& state);

  Listener listener_;
  std::vector<Step> script_;
  Options options_;
  PeerState state_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// True when a socket can listen on ::1 here.
bool ipv6LoopbackAvailable();

// A session descriptor released with destroySession.
struct SessionDeleter {
  void operator()(SessionDesc* s) const { destroySession(s); }
};
using SessionPtr = std::unique_ptr<SessionDesc, SessionDeleter>;

// A new session whose link is connected (tcpOpen) to the peer; null when that failed.
SessionPtr connectSession(const ScriptedPeer& peer);

// Concatenation helper for scripts.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b);

}  // namespace vztest
