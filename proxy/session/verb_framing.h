// Verb framing on the session's connection (module smtrans).
//
// A verb starts with a 4-byte header (big-endian total length, code, magic 0xA5) or, when the
// code byte is 8, a 12-byte header (code at offset 4, total length at offset 8). The body follows
// the header directly; a verb occupies exactly its total length on the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "session/session.h"
#include "session/wire.h"  // kVerbMagic, kVerbExtended, kVerbShortHeader, kVerbLongHeader

// The largest verb this program accepts from a server (no verb of the protocol comes near it);
// a longer declared length is a protocol violation.
inline constexpr int kMaxVerbLen = 65536;

// Header fields of a verb whose first kVerbShortHeader bytes (kVerbLongHeader for the extended
// form) are present.
int VerbHeaderSize(const unsigned char* verb);
uint32_t VerbCode(const unsigned char* verb);
uint32_t VerbLength(const unsigned char* verb);

// Sets the magic byte, hands the verb to the connection and flushes. 0, or -1 when the session
// had already ended or the send failed (then termReason is 1). The verb stays the caller's.
int SmSendVerb(SessionDesc* session, unsigned char* verb);

// Receives one verb into the staging buffer and returns it (header first), or null. Null means
// the session has ended: termReason 1 when the connection failed, 5 for a bad magic byte or a
// declared length not above the header size or above kMaxVerbLen (nothing is allocated for
// such a verb), 6 when the staging buffer could not grow. The verb stays valid until the next
// SmRecvVerb on the session. *length, when given, receives the verb's total length, which the
// caller must check before reading at any offset.
unsigned char* SmRecvVerb(SessionDesc* session, int* length = nullptr);

// Reads a verb header (4 bytes, 12 for the extended form) into `buffer`, which must hold 12.
// The header size, or -1 (termReason then 1).
int ReceiveVerb(SessionDesc* session, unsigned char* buffer);

// Reads exactly `count` body bytes into `destination`, receiving again after short reads.
// The count, or -1 (termReason then 1).
int ReceiveData(SessionDesc* session, unsigned char* destination, int count);

// Replaces the staging buffer by one of `needed` + 8 bytes, or verbBufLen + 256 when that is
// larger; contents are not kept. 0, or -1 with the old buffer kept (no memory, or `needed` not
// within 1..kMaxVerbLen).
int ExtendVerbBuf(SessionDesc* session, int needed);

// A received verb with its length. Field reads at fixed offsets fail instead of touching a byte
// past the verb's end; nothing moves on failure.
class VerbView {
 public:
  VerbView(unsigned char* verb, int length)
      : bytes_(verb, length > 0 ? static_cast<std::size_t>(length) : 0) {}

  std::size_t size() const { return bytes_.size(); }
  // True and *out set when the byte at `offset` lies inside the verb.
  bool byteAt(std::size_t offset, unsigned char* out) const;
  // True and *out set when both bytes of the big-endian value at `offset` lie inside the verb.
  bool twoAt(std::size_t offset, uint16_t* out) const;
  // The `count` bytes from `offset`, or an empty span (and false) when they reach past the end.
  bool bytesAt(std::size_t offset, std::size_t count, std::span<unsigned char>* out) const;

 private:
  std::span<unsigned char> bytes_;
};
