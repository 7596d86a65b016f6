// Case folding, URL decoding and port numbers of NUL-terminated texts (module pxyutils).
#include <cstring>

#include "base/text.h"

// Only the ASCII letters are folded, whatever the locale: names compared by the proxy and the
// server are ASCII, and bytes above 0x7F must pass through unchanged.
void StrLower(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) *p = asciiLower(*p);
}

void StrUpper(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
}

int htoi(char c) {
  const int value = hexDigitValue(c);
  return value < 0 ? 0 : value;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

void appendHexByte(std::string& out, unsigned char c, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[c >> 4];
  out += digits[c & 0x0F];
}

void appendPercentEncoded(std::string& out, unsigned char c) {
  out += '%';
  appendHexByte(out, c);
}

char* CleanURL(char* text) {
  if (text == nullptr || text[0] == '\0') return text;
  char* p = std::strchr(text, '%');
  while (p != nullptr) {
    // A "%" with fewer than two characters after it is not an escape: keep it and stop, so
    // nothing past the terminator is read or moved.
    if (p[1] == '\0' || p[2] == '\0') break;
    // A digit that is not hexadecimal counts as 0; "%00" thus ends the text here.
    *p = static_cast<char>(htoi(p[1]) * 16 + htoi(p[2]));
    std::memmove(p + 1, p + 3, std::strlen(p + 3) + 1);
    if (*p == '\0') break;  // the text ends at the decoded zero byte
    // Search on after the decoded byte, so that "%25" yields a "%" that is not decoded again.
    p = std::strchr(p + 1, '%');
  }
  // Plus signs are decoded last, so an escaped plus ("%2B") also becomes a blank.
  for (char* q = text; *q != '\0'; ++q) {
    if (*q == '+') *q = ' ';
  }
  return text;
}

int parsePortNumber(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 65535) return 0;  // also stops the sum before it could overflow
  }
  return value;
}

int parsePortSetting(const char* text) {
  if (text == nullptr) return 0;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (isBlank(*text)) ++text;
  std::size_t length = std::strlen(text);
  while (length > 0 && isBlank(text[length - 1])) --length;
  // Longer than "65535" cannot be a port; the copy stays small.
  char digits[8] = "";
  if (length == 0 || length >= sizeof digits) return 0;
  std::memcpy(digits, text, length);
  digits[length] = '\0';
  return parsePortNumber(digits);
}
