// Text helpers of the proxy: ASCII case folding, hexadecimal digits, percent encoding and
// decoding, and port numbers of texts (module pxyutils). Every other file uses these rather
// than a copy of its own.
#pragma once

#include <string>
#include <string_view>

// Fold the ASCII letters of a NUL-terminated text in place; other bytes, those above 0x7F
// included, stay. A null text is ignored.
void StrLower(char* text);
void StrUpper(char* text);

// Value of one hexadecimal digit (0 to 15); any other character gives 0.
int htoi(char c);

// Value of one hexadecimal digit (0 to 15), or -1 for any other character.
int hexDigitValue(char c);

// The ASCII letter `c` in lower case; any other byte unchanged, whatever the locale.
char asciiLower(char c);

// True when `a` and `b` are the same text without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, without regard to ASCII case.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Appends "%XX" for the byte `c`, with upper-case hexadecimal digits.
void appendPercentEncoded(std::string& out, unsigned char c);

// Appends "XX" for the byte `c` in hexadecimal, upper case unless `lower`.
void appendHexByte(std::string& out, unsigned char c, bool lower = false);

// Decodes percent escapes and then plus signs in place; returns `text` (may be null). A "%"
// with fewer than two characters after it is kept as it is.
char* CleanURL(char* text);

// A TCP port number written as decimal digits only, 1 to 65535, with no sign, blank or other
// character. Returns the port, or 0 when the text is anything else (null, empty, "0", "65536",
// "80x", " 80").
int parsePortNumber(const char* text);

// A port as a setting holds it: parsePortNumber of the text without the blanks and tabs around
// it, so that a hand-edited "1580 " is port 1580. Returns 0 for anything else, as above.
int parsePortSetting(const char* text);
