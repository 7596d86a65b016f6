// Verb framing: sending, receiving and the staging buffer (module smtrans).
#include "session/verb_framing.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "base/trace.h"
#include "session/session_abort.h"

static constexpr const char* kTraceModule = "smtrans";

int VerbHeaderSize(const unsigned char* verb) {
  return verb[kVerbCodeOffset] == kVerbExtended ? kVerbLongHeader : kVerbShortHeader;
}

uint32_t VerbCode(const unsigned char* verb) {
  return verb[kVerbCodeOffset] == kVerbExtended ? GetFour(verb + kVerbExtendedCodeOffset)
                                                : verb[kVerbCodeOffset];
}

uint32_t VerbLength(const unsigned char* verb) {
  return verb[kVerbCodeOffset] == kVerbExtended ? GetFour(verb + kVerbExtendedLengthOffset)
                                                : GetTwo(verb + kVerbLengthOffset);
}

int SmSendVerb(SessionDesc* session, unsigned char* verb) {
  const uint32_t code = VerbCode(verb);
  const uint32_t length = VerbLength(verb);
  verb[kVerbMagicOffset] = kVerbMagic;
  if (session->termReason != 0) return -1;

  VZ_TRACE("Send Verb: Length=%d, Code=%.4X\n", static_cast<int>(length),
           static_cast<unsigned>(code));
  int sent = -1;
  if (session->link.connection != nullptr) {  // a session that never connected cannot send
    sent = session->link.send(session->link.connection, verb, static_cast<int>(length));
    // The verb normally waits in the output buffer until this flush: a failed flush means the
    // server never got it, which is a failed send here, not a receive error one step later.
    if (session->link.flush(session->link.connection) != 0) sent = -1;
  }
  if (sent != 0) {
    if (session->termReason == 0) session->termReason = kTermConnectionLost;
    return -1;
  }
  return session->termReason == 0 ? 0 : -1;
}

namespace {

// Receives exactly `count` bytes, calling receive again after a short read. On failure the
// session is marked as having lost its connection.
int receiveExactly(SessionDesc* session, unsigned char* destination, int count) {
  if (session->link.connection == nullptr) {
    if (session->termReason == 0) session->termReason = kTermConnectionLost;
    return -1;
  }
  int have = 0;
  while (have < count) {
    const int n =
        session->link.receive(session->link.connection, destination + have, count - have);
    if (n <= 0 || session->termReason != 0) {
      if (session->termReason == 0) session->termReason = kTermConnectionLost;
      return -1;
    }
    have += n;
  }
  return have;
}

}  // namespace

int ReceiveVerb(SessionDesc* session, unsigned char* buffer) {
  if (receiveExactly(session, buffer, kVerbShortHeader) < 0) return -1;
  if (buffer[kVerbCodeOffset] != kVerbExtended) return kVerbShortHeader;
  if (receiveExactly(session, buffer + kVerbShortHeader, kVerbLongHeader - kVerbShortHeader) < 0) {
    return -1;
  }
  return kVerbLongHeader;
}

int ReceiveData(SessionDesc* session, unsigned char* destination, int count) {
  return receiveExactly(session, destination, count);
}

int ExtendVerbBuf(SessionDesc* session, int needed) {
  if (needed <= 0 || needed > kMaxVerbLen) return -1;
  // Both terms are small (kMaxVerbLen + 8, and a buffer that only ever grew to that), so the
  // sums cannot overflow.
  int newLen = needed + 8;
  if (session->verbBufLen + 256 > newLen) newLen = session->verbBufLen + 256;
  auto* grown = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(newLen), 1));
  if (grown == nullptr) {
    VZ_TRACE("Unable to allocate a larger verb staging buffer extend");
    return -1;
  }
  std::free(session->verbBuf);
  session->verbBuf = grown;
  session->verbBufLen = newLen;
  return 0;
}

unsigned char* SmRecvVerb(SessionDesc* session, int* length) {
  if (session->termReason != 0) return nullptr;
  if (ReceiveVerb(session, session->verbBuf) < 0) return nullptr;

  const int headerSize = VerbHeaderSize(session->verbBuf);
  const uint32_t declared = VerbLength(session->verbBuf);
  if (session->verbBuf[kVerbMagicOffset] != kVerbMagic) {
    VZ_TRACE("Bad Verb magic.\n");
    SmAbortSession(session, kTermProtocol);
    return nullptr;
  }
  // Every verb a server sends carries a body; a length that leaves none, or one far beyond
  // anything this protocol sends, would make the body read meaningless or the buffer huge.
  if (declared <= static_cast<uint32_t>(headerSize) ||
      declared > static_cast<uint32_t>(kMaxVerbLen)) {
    VZ_TRACE("Bad Verb length %u.\n", static_cast<unsigned>(declared));
    SmAbortSession(session, kTermProtocol);
    return nullptr;
  }
  const int verbLen = static_cast<int>(declared);

  if (verbLen > session->verbBufLen) {
    std::array<unsigned char, kVerbLongHeader> header;
    std::memcpy(header.data(), session->verbBuf, static_cast<std::size_t>(headerSize));
    if (ExtendVerbBuf(session, verbLen) != 0) {
      SmAbortSession(session, kTermResources);
      return nullptr;
    }
    std::memcpy(session->verbBuf, header.data(), static_cast<std::size_t>(headerSize));
  }

  if (ReceiveData(session, session->verbBuf + headerSize, verbLen - headerSize) < 0) {
    return nullptr;
  }
  if (length != nullptr) *length = verbLen;
  return session->verbBuf;
}

bool VerbView::byteAt(std::size_t offset, unsigned char* out) const {
  if (offset >= bytes_.size()) return false;
  *out = bytes_[offset];
  return true;
}

bool VerbView::twoAt(std::size_t offset, uint16_t* out) const {
  if (offset >= bytes_.size() || bytes_.size() - offset < 2) return false;
  *out = GetTwo(bytes_.data() + offset);
  return true;
}

bool VerbView::bytesAt(std::size_t offset, std::size_t count,
                       std::span<unsigned char>* out) const {
  if (offset > bytes_.size() || bytes_.size() - offset < count) {
    *out = {};
    return false;
  }
  *out = bytes_.subspan(offset, count);
  return true;
}
