// The hostile-server sweep: one real session between the built program and the stand-in server
// is recorded (the server's bytes as each read delivered them), then replayed to the program
// by a small peer with one fault at a time: every byte flipped, the stream cut at every offset,
// every length field set to extreme values, a stall before every step. Whatever the server
// sends, the program must end in time with the error page or a page of the length it was
// announced, and (in the sanitizer build) without a sanitizer report.
//
// The logon cannot be replayed byte for byte: the program picks a fresh session key and
// challenge each time. The replaying peer therefore knows the administrator password, as the
// real server does: it reads the key and challenge from the program's first authentication
// verb and re-enciphers the recorded challenge reply and page under them. Faults are applied to
// the bytes as they go out, after that.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "support/relay_support.h"
#include "cipher/des.h"

namespace vztest {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds of every wait of the sweep's own peers.
constexpr Millis kPeerWait{5000};
// How long a stalling peer holds the connection before giving up: far beyond the program's
// I/O timeout, so that a program without one is caught.
constexpr Millis kStallHold{8000};
// A program silent for this long waits for the server; keys for the logon may take longer.
constexpr Millis kQuiet{400};
constexpr Millis kKeysWait{1500};
// The program's timeouts in the runs (seconds).
constexpr const char* kIoTimeout = "1";
constexpr const char* kRequestTimeout = "4";
// Each run of the program is killed after this.
constexpr int kRunLimitMs = 12000;
// A stalled run must end within the I/O timeout and this margin.
constexpr double kStallEndSeconds = 3.0;

bool waitReadable(int fd, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads what is there (waiting up to `deadline` for the first byte); false at end of stream,
// on error or on time-out.
bool readSome(int fd, Bytes* into, Clock::time_point deadline) {
  if (!waitReadable(fd, deadline)) return false;
  unsigned char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into->insert(into->end(), buf, buf + n);
  return true;
}

enum class Got { kData, kSilent, kClosed };

// Like readSome, telling silence from the end of the stream.
Got readFor(int fd, Bytes* into, Clock::time_point deadline) {
  if (!waitReadable(fd, deadline)) return Got::kSilent;
  unsigned char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return Got::kClosed;
  into->insert(into->end(), buf, buf + n);
  return Got::kData;
}

int connectLocal(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// ---- Recording ----------------------------------------------------------------------------------

// The server's bytes of one read, and how many bytes the program had sent before them.
struct Chunk {
  std::size_t clientBefore;
  Bytes data;
};

struct Recording {
  std::vector<Chunk> chunks;
  Bytes client;  // everything the program sent
};

// Sits between the program and the stand-in server and records both directions.
class Recorder {
 public:
  explicit Recorder(int serverPort) : serverPort_(serverPort), thread_([this] { run(); }) {}
  ~Recorder() {
    if (thread_.joinable()) thread_.join();
  }
  std::string portText() const { return listener_.portText(); }
  const Recording& finish() {
    if (thread_.joinable()) thread_.join();
    return recording_;
  }

 private:
  void run() {
    const int client = listener_.accept(kPeerWait);
    if (client < 0) return;
    const int server = connectLocal(serverPort_);
    bool clientOpen = true;
    const auto deadline = Clock::now() + Millis(20000);
    while (server >= 0 && Clock::now() < deadline) {
      pollfd p[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
      unsigned char buf[4096];
      if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) {
          shutdown(server, SHUT_WR);
          clientOpen = false;
        } else {
          recording_.client.insert(recording_.client.end(), buf, buf + n);
          writeAll(server, buf, static_cast<std::size_t>(n));
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        recording_.chunks.push_back({recording_.client.size(), Bytes(buf, buf + n)});
        writeAll(client, buf, static_cast<std::size_t>(n));
      }
    }
    if (server >= 0) close(server);
    close(client);
  }

  int serverPort_;
  Listener listener_;
  Recording recording_;
  std::thread thread_;
};

// ---- What the recording holds --------------------------------------------------------------------

bool desRun(const DesKey& key, int direction, unsigned char* data, std::size_t n) {
  DesKeyHandle raw = nullptr;
  if (desOpenKey(key, &raw) != 0) return false;
  const DesKeyPtr handle(raw);
  desEncodeData(handle.get(), direction, kDesIv, data, static_cast<int>(n));
  return true;
}

// A length field of the server's stream.
struct Field {
  std::size_t at;
  int width;  // bytes, big-endian
  const char* what;
};

// The recorded session taken apart: where its verbs, fields, challenge reply and page lie.
struct Session {
  Bytes server;                       // all of the server's bytes
  std::vector<std::size_t> bounds;    // where each read began, and the end
  std::vector<std::size_t> clientBefore;
  std::vector<Field> fields;
  std::size_t a1At = 0;               // the program's first authentication verb
  std::size_t a2DataAt = 0;           // C1 | C2 under K in the server's reply
  DesKey serverChallenge{};           // C2
  std::size_t rcAt = 0;               // the return-code text
  std::size_t sizeAt = 0, sizeEnd = 0;  // its page-size digits
  std::size_t pageAt = 0;
  Bytes plainPage;
  DesKey passwordKey{};

  // The session key and challenge of the program's A1 in `client`, when it has arrived.
  bool liveKeys(const Bytes& client, DesKey* key, DesKey* challenge) const {
    if (client.size() < a1At + 24) return false;
    unsigned char data[16];
    std::copy(client.begin() + static_cast<long>(a1At) + 8,
              client.begin() + static_cast<long>(a1At) + 24, data);
    if (!desRun(passwordKey, kDesDecipher, data, sizeof data)) return false;
    std::copy(data, data + 8, key->begin());
    std::copy(data + 8, data + 16, challenge->begin());
    return true;
  }

  // The server's stream for a program that chose `key` and `challenge`.
  Bytes liveStream(const DesKey& key, const DesKey& challenge) const {
    Bytes s = server;
    unsigned char reply[16];
    std::copy(challenge.begin(), challenge.end(), reply);
    std::copy(serverChallenge.begin(), serverChallenge.end(), reply + 8);
    desRun(key, kDesEncipher, reply, sizeof reply);
    std::copy(reply, reply + 16, s.begin() + static_cast<long>(a2DataAt));
    Bytes page = plainPage;
    desRun(key, kDesEncipher, page.data(), page.size());
    std::copy(page.begin(), page.end(), s.begin() + static_cast<long>(pageAt));
    return s;
  }
};

// Verb starts in `bytes`, from `at`, `count` of them (short headers only, as this session has).
std::vector<std::size_t> verbStarts(const Bytes& bytes, std::size_t at, int count) {
  std::vector<std::size_t> starts;
  for (int i = 0; i < count && at + 4 <= bytes.size(); ++i) {
    starts.push_back(at);
    at += GetTwo(bytes.data() + at);
  }
  return starts;
}

::testing::AssertionResult takeApart(const Recording& rec, Session* s) {
  for (const Chunk& c : rec.chunks) {
    s->bounds.push_back(s->server.size());
    s->clientBefore.push_back(c.clientBefore);
    s->server.insert(s->server.end(), c.data.begin(), c.data.end());
  }
  s->bounds.push_back(s->server.size());
  // Server: identify reply, start reply, A2, result; then the return-code text and the page.
  const std::vector<std::size_t> verbs = verbStarts(s->server, 0, 4);
  const std::vector<std::size_t> sent = verbStarts(rec.client, 0, 3);
  if (verbs.size() != 4 || sent.size() != 3) return ::testing::AssertionFailure() << "short session";
  const char* names[] = {"identify reply length", "start reply length", "A2 length",
                         "result length"};
  for (std::size_t i = 0; i < 4; ++i) s->fields.push_back({verbs[i], 2, names[i]});
  s->fields.push_back({verbs[2] + 4, 2, "A2 data offset"});
  s->fields.push_back({verbs[2] + 6, 2, "A2 data length"});
  s->a2DataAt = verbs[2] + 8 + GetTwo(s->server.data() + verbs[2] + 4);
  s->a1At = sent[2];
  s->rcAt = verbs[3] + GetTwo(s->server.data() + verbs[3]);
  const auto zero = std::find(s->server.begin() + static_cast<long>(s->rcAt), s->server.end(), 0);
  if (zero == s->server.end()) return ::testing::AssertionFailure() << "no return-code text";
  const std::string rcText(s->server.begin() + static_cast<long>(s->rcAt), zero);
  const std::size_t blank = rcText.find(' ');
  if (rcText.rfind("RC_OK ", 0) != 0 || blank == std::string::npos) {
    return ::testing::AssertionFailure() << "return code " << rcText;
  }
  s->sizeAt = s->rcAt + blank + 1;
  s->sizeEnd = static_cast<std::size_t>(zero - s->server.begin());
  s->pageAt = s->sizeEnd + 1;
  const std::size_t pageSize = std::stoul(rcText.substr(blank + 1));
  if (s->pageAt + pageSize != s->server.size()) {
    return ::testing::AssertionFailure() << "page of " << pageSize << " bytes, stream ends at "
                                         << s->server.size() - s->pageAt;
  }
  // K and C1 from A1 under the password key; C2 and the page under K.
  const std::string password = kAdminPassword;  // upper case already, as the program sends it
  if (desEncodeKey(reinterpret_cast<const unsigned char*>(password.data()),
                   static_cast<int>(password.size()), &s->passwordKey) != 0) {
    return ::testing::AssertionFailure() << "no password key";
  }
  DesKey key{};
  DesKey challenge{};
  if (!s->liveKeys(rec.client, &key, &challenge)) return ::testing::AssertionFailure() << "no A1";
  unsigned char reply[16];
  std::copy(s->server.begin() + static_cast<long>(s->a2DataAt),
            s->server.begin() + static_cast<long>(s->a2DataAt) + 16, reply);
  desRun(key, kDesDecipher, reply, sizeof reply);
  if (!std::equal(challenge.begin(), challenge.end(), reply)) {
    return ::testing::AssertionFailure() << "the recorded A2 does not return C1";
  }
  std::copy(reply + 8, reply + 16, s->serverChallenge.begin());
  s->plainPage.assign(s->server.begin() + static_cast<long>(s->pageAt), s->server.end());
  desRun(key, kDesDecipher, s->plainPage.data(), s->plainPage.size());
  return ::testing::AssertionSuccess();
}

// ---- Mutants and the replaying peer --------------------------------------------------------------

struct Mutant {
  enum Kind { kControl, kFlip, kCut, kField, kPageSize, kStall } kind = kControl;
  std::size_t at = 0;     // byte offset; for a stall, the read before which it stalls
  int width = 0;          // kField
  uint32_t value = 0;     // kField
  std::string sizeText;   // kPageSize
  const char* what = "";

  std::string describe() const {
    switch (kind) {
      case kControl: return "unchanged";
      case kFlip: return "byte " + std::to_string(at) + " flipped";
      case kCut: return "cut at " + std::to_string(at);
      case kField: return std::string(what) + " = " + std::to_string(value);
      case kPageSize: return "page size \"" + sizeText + "\"";
      case kStall: return "stall before read " + std::to_string(at);
    }
    return "";
  }
};

// The mutant's stream and where its reads begin.
struct Outgoing {
  Bytes bytes;
  std::vector<std::size_t> bounds;
  std::size_t faultAt;  // the first byte that differs (or the cut)
};

Outgoing applyMutant(const Session& s, const Mutant& m, Bytes stream) {
  Outgoing o{std::move(stream), s.bounds, m.at};
  switch (m.kind) {
    case Mutant::kControl:
    case Mutant::kStall:
      o.faultAt = 0;
      break;
    case Mutant::kFlip:
      o.bytes[m.at] ^= 0xFF;
      break;
    case Mutant::kCut:
      o.bytes.resize(m.at);
      for (std::size_t& b : o.bounds) b = std::min(b, m.at);
      break;
    case Mutant::kField:
      for (int i = 0; i < m.width; ++i) {
        o.bytes[m.at + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(m.value >> (8 * (m.width - 1 - i)));
      }
      break;
    case Mutant::kPageSize: {
      Bytes b(o.bytes.begin(), o.bytes.begin() + static_cast<long>(s.sizeAt));
      b.insert(b.end(), m.sizeText.begin(), m.sizeText.end());
      b.insert(b.end(), o.bytes.begin() + static_cast<long>(s.sizeEnd), o.bytes.end());
      const long delta = static_cast<long>(b.size()) - static_cast<long>(o.bytes.size());
      for (std::size_t& bound : o.bounds) {
        if (bound > s.sizeAt) bound = static_cast<std::size_t>(static_cast<long>(bound) + delta);
      }
      o.bytes = std::move(b);
      o.faultAt = s.sizeAt;
      break;
    }
  }
  return o;
}

// What the replaying peer got to do.
struct ReplayReport {
  bool connected = false;
  bool faultSent = false;  // the bytes with the fault (or the stall) reached the program
  std::size_t sent = 0;
};

// Plays the recorded server to one connection of the program, with one mutant's fault.
class Replayer {
 public:
  Replayer(const Session& session, const Mutant& mutant)
      : session_(session), mutant_(mutant), thread_([this] { run(); }) {}
  ~Replayer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string portText() const { return listener_.portText(); }
  ReplayReport finish() {
    if (thread_.joinable()) thread_.join();
    return report_;
  }

 private:
  void run() {
    const int fd = listener_.accept(kPeerWait);
    if (fd < 0) return;
    report_.connected = true;
    play(fd);
    // End of the stream as a server closing would: the program sees it once it has read all.
    shutdown(fd, SHUT_WR);
    Bytes rest;
    const auto deadline = Clock::now() + kPeerWait;
    while (readSome(fd, &rest, deadline)) rest.clear();
    close(fd);
  }

  void play(int fd) {
    const Session& s = session_;
    Bytes client;
    DesKey key{};
    DesKey challenge{};
    bool live = false;
    bool keysGivenUp = false;  // the program went quiet before its A1: it is not coming
    Outgoing out = applyMutant(s, mutant_, s.server);
    const std::size_t reads = s.bounds.size() - 1;
    for (std::size_t i = 0; i <= reads; ++i) {
      if (mutant_.kind == Mutant::kStall && mutant_.at == i) {
        report_.faultSent = true;
        hold(fd);
        return;
      }
      if (i == reads) return;
      if (out.bounds[i] >= out.bytes.size()) {  // cut here: the server hangs up at once
        report_.faultSent = true;
        return;
      }
      // Each read answers what the program had sent by then in the recording. A program that
      // a fault made wait for more of the server goes quiet instead: then the next read goes
      // out anyway (after longer when it needs the program's keys, which come with A1).
      const bool awaitKeys = !live && !keysGivenUp && out.bounds[i + 1] > s.a2DataAt;
      while (client.size() < s.clientBefore[i]) {
        const Got got = readFor(fd, &client, Clock::now() + (awaitKeys ? kKeysWait : kQuiet));
        if (got == Got::kClosed) return;
        if (got == Got::kSilent) {
          keysGivenUp = keysGivenUp || awaitKeys;
          break;
        }
      }
      if (!live && s.liveKeys(client, &key, &challenge)) {
        live = true;
        out = applyMutant(s, mutant_, s.liveStream(key, challenge));
      }
      const std::size_t from = out.bounds[i];
      const std::size_t to = std::min(out.bounds[i + 1], out.bytes.size());
      if (from >= to) continue;
      if (!writeAll(fd, out.bytes.data() + from, to - from)) return;
      report_.sent = to;
      if (to > out.faultAt || (mutant_.kind == Mutant::kCut && to >= mutant_.at)) {
        report_.faultSent = true;
      }
    }
  }

  // Keeps the connection open and silent until the program hangs up (or far too long).
  void hold(int fd) {
    Bytes ignored;
    const auto deadline = Clock::now() + kStallHold;
    while (readSome(fd, &ignored, deadline)) ignored.clear();
  }

  const Session& session_;
  Mutant mutant_;
  Listener listener_;
  ReplayReport report_;
  std::thread thread_;
};

// ---- Running the program against a mutant ---------------------------------------------------------

struct Outcome {
  CgiRun run;
  ReplayReport replay;
  double seconds = 0;
};

// The response without the status lines a web server turns into the HTTP status.
std::string withoutStatus(std::string out) {
  while (out.rfind("Status:", 0) == 0) {
    const std::size_t lf = out.find('\n');
    out.erase(0, lf == std::string::npos ? out.size() : lf + 1);
  }
  return out;
}

// Empty when the outcome is acceptable, else why not.
std::string judge(const Outcome& o, const Bytes& stream, const Session& s, const Mutant& m) {
  const CgiRun& r = o.run;
  if (!o.replay.connected) return "the program never connected";
  if (r.timedOut) return "the program did not end within the run limit";
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    if (r.err.find(report) != std::string::npos) return "sanitizer report:\n" + r.err;
  }
  if (r.status > 128 && r.status != 255) return "ended by signal " + std::to_string(r.status - 128);
  const std::string out = withoutStatus(r.out);
  const std::string relayed = std::string(kSafetyHeaders) + "Content-type: text/html\nProxy: VOZARUDU/";
  if (out.rfind(relayed, 0) == 0) {
    const std::size_t body = out.find("\n\n\n");
    if (body == std::string::npos) return "relay header without its end";
    // The announced size: the digits of the mutant's return-code text.
    std::size_t sizeAt = s.sizeAt;
    std::size_t sizeEnd = m.kind == Mutant::kPageSize ? s.sizeAt + m.sizeText.size() : s.sizeEnd;
    if (sizeEnd > stream.size()) return "a page relayed from a stream without its size";
    const std::string digits(stream.begin() + static_cast<long>(sizeAt),
                             stream.begin() + static_cast<long>(sizeEnd));
    const std::size_t bodySize = out.size() - (body + 3);
    // The size is read as a number at the start of the text, as atoi reads it.
    if (static_cast<long long>(bodySize) != std::strtoll(digits.c_str(), nullptr, 10)) {
      return "a page of " + std::to_string(bodySize) + " bytes for the announced \"" + digits + "\"";
    }
    return "";
  }
  if (!out.starts_with(std::string(kSafetyHeaders) + "Content-type: text/html\n") ||
      out.find("Error!") == std::string::npos) {
    return "neither a relayed page nor the error page:\n" + r.out.substr(0, 400);
  }
  return "";
}

class SweepTest : public RelayTest {
 protected:
  // Records one GET of the start page through the stand-in server.
  void recordSession() {
    DevServer server;
    ASSERT_TRUE(server.running());
    Recorder recorder(std::stoi(server.portText()));
    const CgiRun run = get("SERVER=127.0.0.1:" + recorder.portText() + "&URL=/");
    recording_ = recorder.finish();
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.out.rfind(kRelayHeader, 0), 0u) << run.out.substr(0, 400) << run.err << " status " << run.status;
    recordedOut_ = run.out;
    ASSERT_TRUE(takeApart(recording_, &session_));
  }

  Outcome runMutant(const Mutant& m) {
    Replayer replayer(session_, m);
    CgiRequest req = proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = "GET";
    req.env["QUERY_STRING"] = "SERVER=127.0.0.1:" + replayer.portText() + "&URL=/";
    req.env["VOZARUDU_IO_TIMEOUT"] = kIoTimeout;
    req.env["VOZARUDU_REQUEST_TIMEOUT"] = kRequestTimeout;
    req.env["VOZARUDU_CONNECT_TIMEOUT"] = kIoTimeout;
    req.timeoutMs = kRunLimitMs;
    Outcome o;
    const auto start = Clock::now();
    o.run = runCgi(req);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.replay = replayer.finish();
    return o;
  }

  // Runs every mutant; each must end cleanly, and its fault must have reached the program.
  void sweep(const std::vector<Mutant>& mutants, const char* name) {
    double longest = 0;
    int changed = 0;
    const auto start = Clock::now();
    for (const Mutant& m : mutants) {
      const Outcome o = runMutant(m);
      // The stream the mutant ended as, for its announced page size.
      const Bytes stream = applyMutant(session_, m, session_.server).bytes;
      const std::string why = judge(o, stream, session_, m);
      EXPECT_EQ(why, "") << m.describe();
      EXPECT_TRUE(o.replay.faultSent) << m.describe() << ": the fault never reached the program";
      longest = std::max(longest, o.seconds);
      if (std::getenv("VZ_SWEEP_VERBOSE") != nullptr) {
        std::printf("%6.2f s  %s\n", o.seconds, m.describe().c_str());
      }
      if (o.run.out != recordedOut_) ++changed;
      if (m.kind == Mutant::kStall) {
        EXPECT_LT(o.seconds, kStallEndSeconds) << m.describe();
        // Only after the whole page has gone out may a stalled run still relay it.
        if (m.at + 1 < session_.bounds.size()) {
          EXPECT_NE(withoutStatus(o.run.out).find("Error!"), std::string::npos) << m.describe();
        }
      }
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sweep %s: %zu mutants, %d answered differently from the recording, longest "
                "process %.2f s, %.1f s in all\n",
                name, mutants.size(), changed, longest, total);
  }

  Recording recording_;
  Session session_;
  std::string recordedOut_;
};

// Offsets to fault: every byte of the protocol up to the page, then the page sampled with a
// fixed stride (its bytes are all handled alike) and its last byte.
std::vector<std::size_t> sampledOffsets(const Session& s, std::size_t pageStride) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.pageAt; ++i) at.push_back(i);
  for (std::size_t i = s.pageAt; i < s.server.size(); i += pageStride) at.push_back(i);
  if (s.server.size() > s.pageAt) at.push_back(s.server.size() - 1);
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

TEST_F(SweepTest, EveryMutantOfARecordedSessionEndsWithTheErrorPageOrItsAnnouncedPage) {
  ASSERT_NO_FATAL_FAILURE(recordSession());

  // Positive control: the unchanged replay gives exactly the recorded response, so the
  // replaying peer is faithful and every difference below is the fault's doing.
  const Outcome control = runMutant(Mutant{});
  ASSERT_EQ(control.run.out, recordedOut_) << control.run.err;

  std::vector<Mutant> mutants;
  const std::vector<std::size_t> offsets = sampledOffsets(session_, 61);
  for (const std::size_t at : offsets) {
    Mutant m;
    m.kind = Mutant::kFlip;
    m.at = at;
    mutants.push_back(m);
  }
  for (const std::size_t at : offsets) {
    Mutant m;
    m.kind = Mutant::kCut;
    m.at = at;
    mutants.push_back(m);
  }
  // Length fields: 0, 1, one short of the true value, and the field's largest signed and
  // unsigned values (the 16-bit fields' stand-ins for 2^31-1 and 2^32-1).
  for (const Field& f : session_.fields) {
    const uint32_t actual = GetTwo(session_.server.data() + f.at);
    for (const uint32_t v : {0u, 1u, actual - 1, 0x7FFFu, 0xFFFFu}) {
      if (v == actual || v > 0xFFFFu) continue;  // no fault (an offset of 0 has no "one short")
      Mutant m;
      m.kind = Mutant::kField;
      m.at = f.at;
      m.width = f.width;
      m.value = v;
      m.what = f.what;
      mutants.push_back(m);
    }
  }
  const std::size_t pageSize = session_.plainPage.size();
  for (const std::string& text : {std::string("0"), std::string("1"), std::to_string(pageSize - 1),
                                  std::string("2147483647"), std::string("4294967295")}) {
    Mutant m;
    m.kind = Mutant::kPageSize;
    m.sizeText = text;
    mutants.push_back(m);
  }
  sweep(mutants, "faults");
}

// The program leaves a silent server after its I/O timeout (1 s in these runs), with the error page.
TEST_F(SweepTest, AStallBeforeAnyReadEndsInTimeWithTheErrorPage) {
  ASSERT_NO_FATAL_FAILURE(recordSession());
  std::vector<Mutant> mutants;
  // Before every read of the server's bytes, and after the last one with the connection open.
  for (std::size_t i = 0; i < session_.bounds.size(); ++i) {
    Mutant m;
    m.kind = Mutant::kStall;
    m.at = i;
    mutants.push_back(m);
  }
  sweep(mutants, "stalls");
}

}  // namespace
}  // namespace vztest
