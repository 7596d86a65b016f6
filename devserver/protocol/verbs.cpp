/*
 * Reads, checks, builds and sends the length-prefixed verbs of the proxy protocol on a socket.
 * recvVerb reads a short header and widens it to the long header when the code byte marks an
 * extended verb. It then bounds the declared length and reads the rest into one buffer. expectVerb
 * adds code and sign-off checks on top of recvVerb, and verbData locates a data area inside the
 * verb it returns. newVerb and sendVerb build and write replies, and drainUntilClosed empties a
 * refused peer before the caller closes it.
 */
#include "devserver/protocol/verbs.h"

#include <array>
#include <cstdio>

#include "devserver/protocol/netio.h"
#include "base/byte_order.h"
#include "session/wire.h"

namespace {

constexpr std::size_t kShortHeader = kVerbShortHeader;
constexpr std::size_t kLongHeader = kVerbLongHeader;

// What is read and dropped from a peer that is being let go before the connection is closed.
constexpr std::size_t kMaxDrain = 64 * 1024;

// Turns a failed read result into a reason; any value other than the two named ones is reported as
// a socket error.
const char* ioText(int result) {
  switch (result) {
    case kIoClosed: return "peer closed the connection";
    case kIoTimeout: return "idle timeout";
    default: return "socket error";
  }
}

}  // namespace

bool recvVerb(int fd, int timeoutMs, Verb* verb, std::string* why) {
  std::array<unsigned char, kLongHeader> header{};
  // The buffer is sized for the long header, but only the short header is read first, because
  // whether the verb is extended is not known until its code byte is seen.
  int n = readExact(fd, std::span(header).first(kShortHeader), timeoutMs);
  if (n <= 0) {
    *why = ioText(n);
    return false;
  }
  if (header[kVerbMagicOffset] != kVerbMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "bad verb magic 0x%02X", header[kVerbMagicOffset]);
    *why = text;
    return false;
  }
  std::size_t headerSize = kShortHeader;
  // The declared length counts the whole verb, header included, which is why it is compared
  // against headerSize below.
  std::size_t length = GetTwo(header.data() + kVerbLengthOffset);
  uint32_t code = header[kVerbCodeOffset];
  if (header[kVerbCodeOffset] == kVerbExtended) {
    headerSize = kLongHeader;
    // Only the bytes past the short header are read, landing after those already in the buffer, so
    // the header stays contiguous.
    n = readExact(fd, std::span(header).subspan(kShortHeader), timeoutMs);
    if (n <= 0) {
      *why = ioText(n);
      return false;
    }
    code = GetFour(header.data() + kVerbExtendedCodeOffset);
    length = GetFour(header.data() + kVerbExtendedLengthOffset);
  }
  // Refused before anything is allocated; a length below the header size could not even hold the
  // header already read.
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
  // A zero result is a failure only when bytes after the header were still due; a verb whose
  // length equals its header has nothing left to read.
  if (n < 0 || (n == 0 && length > headerSize)) {
    *why = ioText(n);
    return false;
  }
  return true;
}

bool expectVerb(int fd, int timeoutMs, uint32_t code, const char* what, Verb* verb,
                std::string* outcome) {
  std::string why;
  if (!recvVerb(fd, timeoutMs, verb, &why)) {
    *outcome = why + " while waiting for " + what;
    return false;
  }
  // Checked before the general mismatch so a sign-off gets its own reason; a caller asking for
  // kVerbSignOff lets one through.
  if (verb->code == kVerbSignOff && code != kVerbSignOff) {
    *outcome = std::string("signed off while waiting for ") + what;
    return false;
  }
  if (verb->code != code) {
    char text[128];
    std::snprintf(text, sizeof text, "unexpected verb 0x%02X while waiting for %s", verb->code,
                  what);
    *outcome = text;
    return false;
  }
  return true;
}

bool verbData(const Verb& verb, std::size_t pairAt, std::span<const unsigned char>* data) {
  const std::size_t size = verb.bytes.size();
  if (size < pairAt + kDataPairLength) return false;
  const std::size_t offset = GetTwo(verb.bytes.data() + pairAt);
  const std::size_t length = GetTwo(verb.bytes.data() + pairAt + 2);
  const std::size_t start = pairAt + kDataPairLength + offset;
  // start > size is ruled out first so size - start cannot wrap, and the length test is a
  // subtraction so start plus length cannot overflow.
  if (start > size || length > size - start) return false;
  *data = std::span(verb.bytes).subspan(start, length);
  return true;
}

std::vector<unsigned char> newVerb(std::size_t length, uint32_t code) {
  std::vector<unsigned char> verb(length, 0);
  // Only a short header is written, so length must cover it, and only the low byte of code is
  // kept.
  SetTwo(verb.data() + kVerbLengthOffset, static_cast<uint32_t>(length));
  verb[kVerbCodeOffset] = static_cast<unsigned char>(code);
  verb[kVerbMagicOffset] = kVerbMagic;
  return verb;
}

bool sendVerb(int fd, const std::vector<unsigned char>& verb) {
  const std::span<const unsigned char> parts[] = {verb};
  return writeAll(fd, parts) == 0;
}

void drainUntilClosed(int fd, int timeoutMs) {
  std::array<unsigned char, 1024> sink;
  std::size_t total = 0;
  // The cap is checked before each read, so up to 1023 bytes beyond kMaxDrain may be dropped; a
  // close, timeout or error ends the loop sooner.
  while (total < kMaxDrain) {
    const int n = readSome(fd, sink, timeoutMs);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}
