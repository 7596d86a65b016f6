// ASCII/EBCDIC translation of web text, for a server that announces the EBCDIC character set
// (module pxyutils).
#pragma once

// ASCII byte to EBCDIC byte, indexed by the ASCII byte.
extern const unsigned char WebAsciiToEbcdic[256];
// EBCDIC byte to ASCII byte, indexed by the EBCDIC byte.
extern const unsigned char WebEbcdicToAscii[256];

// Translates `length` bytes of `text` from ASCII to EBCDIC in place; 0x18 and 0x19 stay as they
// are. A length of 0 or less changes nothing.
void convertWebAsciitoEbcdic(char* text, int length);

// Translates `length` EBCDIC bytes into a new NUL-terminated ASCII text that the caller releases
// with std::free: 0x18 and 0x19 are dropped, 0x15 becomes "\r\n". *newLength receives the
// length of the result up to its first NUL. A negative length counts as 0. Returns null when
// memory is short (then *newLength is `length`).
// Called only where the host itself is EBCDIC (ebcdicHost, session/session.h), so never in a
// build for this platform; test_ebcdic checks it.
char* convertEbcdictoWebAscii(const char* text, int length, int* newLength);
