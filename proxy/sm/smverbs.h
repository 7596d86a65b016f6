// The identify and proxy-session verbs (module smverbs).
#pragma once

#include "sm/smsess.h"

// Single-bit masks, entry i selecting bit i of a byte from the most significant bit.
extern const unsigned char BitMask[8];

inline constexpr unsigned char kVerbIdentify = 0x1D;
inline constexpr unsigned char kVerbSignOff = 0x14;
inline constexpr unsigned char kVerbStartProxy = 0x5E;
inline constexpr unsigned char kVerbStartProxyReply = 0x1C;
inline constexpr unsigned char kVerbAuth = 0x16;
inline constexpr unsigned char kVerbAuthResult = 0x11;

inline constexpr unsigned char kCharsetAscii = 0x15;
inline constexpr unsigned char kCharsetEbcdic = 0x16;
inline constexpr int kIdentifyReplyMinLen = 45;

// Identifies the proxy and learns the server's character set and proxy support.
int SmSendIdenity(SessionDesc* session);

// Starts the proxy session for `id` (idLength bytes, no terminator).
int SmStartProxySession(SessionDesc* session, const char* id, int idLength);

// Interprets an expired-password text "LOCAL!..." or "...!host:port".
void processExpiredPswdResp(SessionDesc* session, char* text, int length);
