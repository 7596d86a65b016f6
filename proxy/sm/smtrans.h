// Verb framing on the session's connection (module smtrans).
//
// A verb starts with a 4-byte header (big-endian total length, code, magic 0xA5) or, when the
// code byte is 8, a 12-byte header (code at offset 4, total length at offset 8).
#pragma once

#include "sm/smsess.h"

inline constexpr unsigned char kVerbMagic = 0xA5;
inline constexpr unsigned char kVerbExtended = 8;

// The largest verb this program accepts from a server; anything longer is a protocol violation.
inline constexpr int kMaxVerbLen = 65536;

// Sets the magic byte, sends the verb and flushes. 0, or -1 (session ended or send failed).
int SmSendVerb(SessionDesc* session, unsigned char* verb);

// Receives one verb into the staging buffer and returns it, or null (the session is then ended
// with its reason). Valid until the next SmRecvVerb. *length, when given, receives the verb's
// total length.
unsigned char* SmRecvVerb(SessionDesc* session, int* length = nullptr);

// Reads a verb header into `buffer`; a negative value on failure.
int ReceiveVerb(SessionDesc* session, unsigned char* buffer);

// Reads `count` body bytes into `destination`, completing short reads; the count, or -1.
int ReceiveData(SessionDesc* session, unsigned char* destination, int count);

// Replaces the staging buffer by a larger one (contents not kept). 0, or -1 with the old buffer
// kept.
int ExtendVerbBuf(SessionDesc* session, int needed);
