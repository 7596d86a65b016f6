// Character and text utilities of the proxy: ASCII/EBCDIC translation, case folding, URL
// decoding, the small random generator, and the password-file replacement.
#pragma once

#include <cstdint>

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
char* convertEbcdictoWebAscii(const char* text, int length, int* newLength);

// Fold the ASCII letters of a NUL-terminated text in place; other bytes, those above 0x7F
// included, stay. A null text is ignored.
void StrLower(char* text);
void StrUpper(char* text);

// Value of one hexadecimal digit (0 to 15); any other character gives 0.
int htoi(char c);

// Decodes percent escapes and then plus signs in place; returns `text` (may be null). A "%"
// with fewer than two characters after it is kept as it is.
char* CleanURL(char* text);

// The generator: seed = (seed * 16807 mod 2^32, read signed) rem (2^31 - 1), truncating.
// Stores and returns the new seed.
int32_t RandInt(int32_t* seed);

// Replaces the password file with `id` and `password` so that a reader sees either the old or
// the new file whole. Returns 0, or -1 on any failure (the old file is then kept).
int utilUpdatePasswordFile(const char* id, const char* password);
