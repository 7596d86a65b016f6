#include "peer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "address.h"
#include "command.h"
#include "netio.h"
#include "site.h"
#include "base/bounded_copy.h"
#include "base/byte_order.h"
#include "base/text.h"
#include "cipher/des.h"
#include "cipher/ebcdic.h"

namespace {

constexpr unsigned char kVerbMagic = 0xA5;
constexpr unsigned char kExtendedHeaderCode = 8;
constexpr std::size_t kShortHeader = 4;
constexpr std::size_t kExtendedHeader = 12;
// The proxy's largest verb is the start verb with a 64-byte ID (74 bytes); anything far beyond
// that is not a proxy talking.
constexpr std::size_t kMaxVerbLength = 1024;

// Verb codes.
constexpr uint32_t kVerbIdentify = 0x1D;
constexpr uint32_t kVerbSignOff = 0x14;
constexpr uint32_t kVerbStartProxy = 0x5E;
constexpr uint32_t kVerbStartReply = 0x1C;
constexpr uint32_t kVerbAuth = 0x16;
constexpr uint32_t kVerbAuthResult = 0x11;

// Identify reply: the proxy reads byte 5 (character set) and byte 44 (capability flags), and
// not its code; it is answered with the identify code.
constexpr std::size_t kIdentifyReplyLength = 48;
constexpr std::size_t kCharsetAt = 5;
constexpr unsigned char kCharsetAscii = 0x15;
constexpr unsigned char kCharsetEbcdic = 0x16;
constexpr std::size_t kFlagsAt = 44;
constexpr unsigned char kFlagProxyAgent = 0x02;

constexpr std::size_t kStartReplyLength = 12;
constexpr std::size_t kStartStatusAt = 8;
// Start verb: byte 4, then the data pair of the administrator ID at 5 and 7, data from 9.
constexpr std::size_t kStartPairAt = 5;

// Authentication verb: data pair at 4 and 6, data from 8; the challenge data is two blocks.
constexpr std::size_t kAuthPairAt = 4;
constexpr std::size_t kAuthLength = 24;
constexpr std::size_t kAuthDataAt = 8;
constexpr std::size_t kAuthDataLength = 16;
constexpr std::size_t kResultLength = 12;
constexpr std::size_t kResultAt = 11;
constexpr unsigned char kResultAccepted = 1;
constexpr unsigned char kResultRejected = 2;

// What is read and dropped from a peer that is being let go before the connection is closed.
constexpr std::size_t kMaxDrain = 64 * 1024;

struct Verb {
  uint32_t code = 0;
  std::vector<unsigned char> bytes;  // the whole verb, header first
};

const char* ioText(int result) {
  switch (result) {
    case kIoClosed: return "peer closed the connection";
    case kIoTimeout: return "idle timeout";
    default: return "socket error";
  }
}

// Reads one verb; false with the reason in *why.
bool recvVerb(int fd, int timeoutMs, Verb* verb, std::string* why) {
  std::array<unsigned char, kExtendedHeader> header{};
  int n = readExact(fd, std::span(header).first(kShortHeader), timeoutMs);
  if (n <= 0) {
    *why = ioText(n);
    return false;
  }
  if (header[3] != kVerbMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "bad verb magic 0x%02X", header[3]);
    *why = text;
    return false;
  }
  std::size_t headerSize = kShortHeader;
  std::size_t length = GetTwo(header.data());
  uint32_t code = header[2];
  if (header[2] == kExtendedHeaderCode) {
    headerSize = kExtendedHeader;
    n = readExact(fd, std::span(header).subspan(kShortHeader), timeoutMs);
    if (n <= 0) {
      *why = ioText(n);
      return false;
    }
    code = GetFour(header.data() + 4);
    length = GetFour(header.data() + 8);
  }
  if (length < headerSize || length > kMaxVerbLength) {
    char text[96];
    std::snprintf(text, sizeof text, "verb 0x%02X with length %zu refused", code, length);
    *why = text;
    return false;
  }
  verb->code = code;
  verb->bytes.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(headerSize));
  verb->bytes.resize(length);
  n = readExact(fd, std::span(verb->bytes).subspan(headerSize), timeoutMs);
  if (n < 0 || (n == 0 && length > headerSize)) {
    *why = ioText(n);
    return false;
  }
  return true;
}

// Reads the next verb and checks its code. A sign-off or any failure ends the connection with
// the reason recorded.
bool expectVerb(int fd, int timeoutMs, uint32_t code, const char* what, Verb* verb,
                ConnReport* report) {
  std::string why;
  if (!recvVerb(fd, timeoutMs, verb, &why)) {
    report->outcome = why + " while waiting for " + what;
    return false;
  }
  if (verb->code == kVerbSignOff && code != kVerbSignOff) {
    report->outcome = std::string("signed off while waiting for ") + what;
    return false;
  }
  if (verb->code != code) {
    char text[128];
    std::snprintf(text, sizeof text, "unexpected verb 0x%02X while waiting for %s", verb->code,
                  what);
    report->outcome = text;
    return false;
  }
  return true;
}

// The data area described by the offset/length pair at `pairAt`; the offset counts from the
// byte after the pair. False when it does not lie inside the verb.
bool verbData(const Verb& verb, std::size_t pairAt, std::span<const unsigned char>* data) {
  const std::size_t size = verb.bytes.size();
  if (size < pairAt + 4) return false;
  const std::size_t offset = GetTwo(verb.bytes.data() + pairAt);
  const std::size_t length = GetTwo(verb.bytes.data() + pairAt + 2);
  const std::size_t start = pairAt + 4 + offset;
  if (start > size || length > size - start) return false;
  *data = std::span(verb.bytes).subspan(start, length);
  return true;
}

std::vector<unsigned char> newVerb(std::size_t length, uint32_t code) {
  std::vector<unsigned char> verb(length, 0);
  SetTwo(verb.data(), static_cast<uint32_t>(length));
  verb[2] = static_cast<unsigned char>(code);
  verb[3] = kVerbMagic;
  return verb;
}

bool sendVerb(int fd, const std::vector<unsigned char>& verb) {
  const std::span<const unsigned char> parts[] = {verb};
  return writeAll(fd, parts) == 0;
}

// Lets a peer that is being refused close first, so that it reads the last reply in peace.
void drainUntilClosed(int fd, int timeoutMs) {
  std::array<unsigned char, 1024> sink;
  std::size_t total = 0;
  while (total < kMaxDrain) {
    const int n = readSome(fd, sink, timeoutMs);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// Wipes a secret when it goes out of scope.
template <typename T>
struct Wiped {
  T value{};
  ~Wiped() { secureZero(&value, sizeof value); }
};

// The challenge/response logon for `account`. On success *sessionKey holds a handle keyed with
// the proxy's session key.
bool authenticate(int fd, const DevContext& ctx, const DevAccount& account, int timeoutMs,
                  ConnReport* report, DesKeyPtr* sessionKey) {
  // The password key, derived as the proxy does: upper-cased, in the server's character set.
  Wiped<DesKey> passwordKey;
  {
    std::string password = account.password;
    StrUpper(password.data());
    if (ctx.options.ebcdic) {
      convertWebAsciitoEbcdic(password.data(), static_cast<int>(password.size()));
    }
    const int rc = desEncodeKey(reinterpret_cast<const unsigned char*>(password.data()),
                                static_cast<int>(password.size()), &passwordKey.value);
    secureZero(password.data(), password.size());
    if (rc != 0) {
      report->outcome = "password key could not be made";
      return false;
    }
  }
  DesKeyHandle raw = nullptr;
  if (desOpenKey(passwordKey.value, &raw) != 0) {
    report->outcome = "out of memory for a key schedule";
    return false;
  }
  DesKeyPtr key(raw);

  // A1: the proxy's session key K and challenge C1, under the password key.
  Verb verb;
  if (!expectVerb(fd, timeoutMs, kVerbAuth, "the first logon verb", &verb, report)) return false;
  std::span<const unsigned char> data;
  if (!verbData(verb, kAuthPairAt, &data) || data.size() != kAuthDataLength) {
    report->outcome = "first logon verb without its 16 bytes of data";
    return false;
  }
  Wiped<std::array<unsigned char, kAuthDataLength>> a1;
  std::memcpy(a1.value.data(), data.data(), kAuthDataLength);
  secureZero(verb.bytes.data(), verb.bytes.size());
  desEncodeData(key.get(), kDesDecipher, kDesIv, a1.value.data(), kAuthDataLength);
  Wiped<DesKey> proxyKey;
  std::memcpy(proxyKey.value.data(), a1.value.data(), 8);

  // A2: C1 back with our challenge C2, under K. With a wrong password K and C1 are garbage
  // here, and the proxy sees that C1 did not come back.
  Wiped<DesKey> challenge;
  if (desRandomKey(&challenge.value) != 0) {
    report->outcome = "no random challenge could be made";
    return false;
  }
  desReopenKey(key.get(), proxyKey.value);
  std::vector<unsigned char> a2 = newVerb(kAuthLength, kVerbAuth);
  SetTwo(a2.data() + kAuthPairAt, 0);
  SetTwo(a2.data() + kAuthPairAt + 2, kAuthDataLength);
  std::memcpy(a2.data() + kAuthDataAt, a1.value.data() + 8, 8);
  std::memcpy(a2.data() + kAuthDataAt + 8, challenge.value.data(), 8);
  desEncodeData(key.get(), kDesEncipher, kDesIv, a2.data() + kAuthDataAt, kAuthDataLength);
  const bool sent = sendVerb(fd, a2);
  secureZero(a2.data(), a2.size());
  if (!sent) {
    report->outcome = "peer went away during logon";
    return false;
  }

  // A3: C2 and K, under K.
  if (!expectVerb(fd, timeoutMs, kVerbAuth, "the second logon verb", &verb, report)) {
    // A proxy whose challenge did not come back closes here.
    if (report->outcome.starts_with("peer closed")) report->outcome += " (wrong password?)";
    return false;
  }
  if (!verbData(verb, kAuthPairAt, &data) || data.size() != kAuthDataLength) {
    report->outcome = "second logon verb without its 16 bytes of data";
    return false;
  }
  Wiped<std::array<unsigned char, kAuthDataLength>> a3;
  std::memcpy(a3.value.data(), data.data(), kAuthDataLength);
  secureZero(verb.bytes.data(), verb.bytes.size());
  desEncodeData(key.get(), kDesDecipher, kDesIv, a3.value.data(), kAuthDataLength);
  const bool accepted = std::memcmp(a3.value.data(), challenge.value.data(), 8) == 0 &&
                        std::memcmp(a3.value.data() + 8, proxyKey.value.data(), 8) == 0;

  std::vector<unsigned char> result = newVerb(kResultLength, kVerbAuthResult);
  result[kResultAt] = accepted ? kResultAccepted : kResultRejected;
  if (!sendVerb(fd, result)) {
    report->outcome = "peer went away before the logon result";
    return false;
  }
  if (!accepted) {
    report->outcome = "logon refused: the proxy's answer did not return the challenge";
    drainUntilClosed(fd, timeoutMs);
    return false;
  }
  *sessionKey = std::move(key);
  return true;
}

void commandPhase(int fd, const DevContext& ctx, DesKeyHandle key, int timeoutMs,
                  ConnReport* report) {
  // Links lead back to the address this connection reached: a server listening on [::] is
  // named [::1]:port to a proxy that came over IPv6 and 127.0.0.1:port to one that came over
  // IPv4.
  PageSource source = ctx.pages;
  if (ctx.options.publicName.empty()) {
    std::string local = localAddressText(fd);
    if (!local.empty()) source.publicName = std::move(local);
  }
  for (;;) {
    std::string command;
    switch (readCommand(fd, key, timeoutMs, &command)) {
      case CommandRead::Line: break;
      case CommandRead::Bye: report->outcome = "closed by BYE"; return;
      case CommandRead::Closed: report->outcome = "peer closed the connection"; return;
      case CommandRead::Truncated:
        report->outcome = "peer closed the connection in the middle of a command";
        return;
      case CommandRead::Timeout: report->outcome = "idle timeout waiting for a command"; return;
      case CommandRead::TooLong:
        report->outcome = "command longer than " + std::to_string(kMaxCommandLength) + " bytes";
        return;
      case CommandRead::Error: report->outcome = "socket error reading a command"; return;
    }
    ++report->commands;
    report->lastCommand = printable(command, 160);
    PageReply reply;
    answerCommand(command, source, &reply);
    report->lastReply = reply.rcName + " " + std::to_string(reply.page.size());
    if (sendCommandReply(fd, key, reply.rcName, &reply.page) != 0) {
      report->outcome = "peer did not take the page";
      return;
    }
  }
}

}  // namespace

std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (unsigned char c : bytes) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void prepareAccounts(DevContext* ctx) {
  ctx->wireIds.clear();
  for (const DevAccount& account : ctx->options.accounts) {
    std::string id = account.id;
    if (ctx->options.ebcdic) convertWebAsciitoEbcdic(id.data(), static_cast<int>(id.size()));
    ctx->wireIds.push_back(std::move(id));
  }
}

void servePeer(int fd, const DevContext& ctx, ConnReport* report) {
  const int timeoutMs = ctx.options.idleTimeoutSec * 1000;
  Verb verb;

  // Identify: character set and whether a proxy agent is served.
  if (!expectVerb(fd, timeoutMs, kVerbIdentify, "identify", &verb, report)) return;
  std::vector<unsigned char> identify = newVerb(kIdentifyReplyLength, kVerbIdentify);
  identify[kCharsetAt] = ctx.options.ebcdic ? kCharsetEbcdic : kCharsetAscii;
  identify[kFlagsAt] = ctx.options.proxySupport ? kFlagProxyAgent : 0;
  if (!sendVerb(fd, identify)) {
    report->outcome = "peer went away after identify";
    return;
  }
  if (!ctx.options.proxySupport) {
    // The proxy signs off and closes.
    if (expectVerb(fd, timeoutMs, kVerbSignOff, "sign-off", &verb, report)) {
      report->outcome = "no proxy-agent support announced; peer signed off";
    }
    return;
  }

  // Start of the proxy session for an administrator ID.
  if (!expectVerb(fd, timeoutMs, kVerbStartProxy, "start proxy session", &verb, report)) return;
  std::span<const unsigned char> idBytes;
  if (!verbData(verb, kStartPairAt, &idBytes)) {
    report->outcome = "start verb whose ID lies outside the verb";
    return;
  }
  const std::string_view wireId(reinterpret_cast<const char*>(idBytes.data()), idBytes.size());
  const DevAccount* account = nullptr;
  for (std::size_t i = 0; i < ctx.wireIds.size(); ++i) {
    if (ctx.wireIds[i] == wireId) account = &ctx.options.accounts[i];
  }
  if (account != nullptr) {
    report->id = account->id;
  } else if (ctx.options.ebcdic) {
    std::string shown(wireId);
    for (char& c : shown) c = static_cast<char>(WebEbcdicToAscii[static_cast<unsigned char>(c)]);
    report->id = printable(shown, 80);
  } else {
    report->id = printable(wireId, 80);
  }
  const int status = account != nullptr ? account->startStatus : kStartUnknownId;
  std::vector<unsigned char> start = newVerb(kStartReplyLength, kVerbStartReply);
  start[kStartStatusAt] = static_cast<unsigned char>(status);
  if (!sendVerb(fd, start)) {
    report->outcome = "peer went away after the start reply";
    return;
  }
  if (status != kStartOk) {
    report->outcome = "proxy session refused with status " + std::to_string(status) +
                      (account == nullptr ? " (unknown ID)" : "");
    drainUntilClosed(fd, timeoutMs);
    return;
  }

  DesKeyPtr sessionKey;
  if (!authenticate(fd, ctx, *account, timeoutMs, report, &sessionKey)) return;
  if (ctx.pages.site != nullptr) ctx.pages.site->noteSession(account->id);
  commandPhase(fd, ctx, sessionKey.get(), timeoutMs, report);
}
