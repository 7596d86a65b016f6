// The numbers of the protocol between the proxy and an administration server: the verb header,
// the verb codes, and the offsets and values of the fields that either side reads or writes.
//
// The proxy's session layer and the stand-in server (devserver/) both take them from here and
// from nowhere else. Each keeps its own code that builds and reads verbs, so that the stand-in
// stays an independent check of the proxy's framing and logon; only the numbers are shared.
//
// Offsets count from a verb's first byte, header included. Fields of two or four bytes are
// big-endian.
#pragma once

// ---- Verb header ------------------------------------------------------------------------------

// Short form, 4 bytes: total length (2 bytes), code (1 byte), magic byte.
inline constexpr int kVerbLengthOffset = 0;
inline constexpr int kVerbCodeOffset = 2;
inline constexpr int kVerbMagicOffset = 3;
inline constexpr unsigned char kVerbMagic = 0xA5;
inline constexpr int kVerbShortHeader = 4;

// Extended form, 12 bytes: the short header with the code byte kVerbExtended (its length field
// unused), then the real code (4 bytes) and the total length (4 bytes).
inline constexpr unsigned char kVerbExtended = 8;
inline constexpr int kVerbExtendedCodeOffset = 4;
inline constexpr int kVerbExtendedLengthOffset = 8;
inline constexpr int kVerbLongHeader = 12;

// A data pair: the offset (2 bytes) and length (2 bytes) of a data area of the verb. The offset
// counts from the byte after the pair.
inline constexpr int kDataPairLength = 4;

// ---- Verb codes -------------------------------------------------------------------------------

inline constexpr unsigned char kVerbIdentify = 0x1D;         // both ways: the proxy's is a bare
                                                             // header, the server's the reply
inline constexpr unsigned char kVerbSignOff = 0x14;          // proxy to server, a bare header
inline constexpr unsigned char kVerbStartProxy = 0x5E;       // proxy to server
inline constexpr unsigned char kVerbStartProxyReply = 0x1C;  // server to proxy
inline constexpr unsigned char kVerbAuth = 0x16;             // the three logon verbs, both ways
inline constexpr unsigned char kVerbAuthResult = 0x11;       // server to proxy

// ---- Identify reply ---------------------------------------------------------------------------

// Byte 5: the server's character set.
inline constexpr int kIdentifyCharsetOffset = 5;
inline constexpr unsigned char kCharsetAscii = 0x15;
inline constexpr unsigned char kCharsetEbcdic = 0x16;
// Byte 44: capability flags. Bit 6, counted from the most significant bit (the value 0x02),
// says that the server accepts a proxy agent.
inline constexpr int kIdentifyFlagsOffset = 44;
inline constexpr int kProxyAgentBit = 6;
inline constexpr unsigned char kProxyAgentFlag = 0x80 >> kProxyAgentBit;
// The shortest reply that holds both bytes.
inline constexpr int kIdentifyReplyMinLen = kIdentifyFlagsOffset + 1;

// ---- Start of the proxy session ---------------------------------------------------------------

// Start verb: the header, one zero byte, the data pair of the administrator ID, the ID, one zero
// byte. kStartFixedLen is everything but the ID.
inline constexpr int kStartIdPairOffset = 5;
inline constexpr int kStartIdOffset = kStartIdPairOffset + kDataPairLength;
inline constexpr int kStartFixedLen = kStartIdOffset + 1;

// Start reply: byte 8 is the status.
inline constexpr int kStartStatusOffset = 8;
inline constexpr unsigned char kStartStatusOk = 0;          // session started
inline constexpr unsigned char kStartStatusExpired = 2;     // proxy password expired
inline constexpr unsigned char kStartStatusUnknownId = 3;   // proxy ID unknown to the server
inline constexpr unsigned char kStartStatusLocked = 11;     // proxy ID locked
inline constexpr unsigned char kStartStatusNoMemory = 13;   // server out of memory

// ---- Logon ------------------------------------------------------------------------------------

// The three authentication verbs: the short header, the data pair at byte 4, and 16 bytes of
// enciphered data (two 8-byte blocks) from byte 8.
inline constexpr int kAuthVerbLen = 24;
inline constexpr int kAuthPairOffset = 4;
inline constexpr int kAuthDataOffset = kAuthPairOffset + kDataPairLength;
inline constexpr int kAuthDataLen = 16;

// Result verb: byte 11 says whether the server let the proxy in. Any value but kResultAccepted
// refuses; kResultRejected is the one the stand-in server sends.
inline constexpr int kResultByteOffset = 11;
inline constexpr unsigned char kResultAccepted = 1;
inline constexpr unsigned char kResultRejected = 2;
