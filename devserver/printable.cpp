/*
 * Escapes and shortens received bytes for display.
 */
#include "devserver/printable.h"

#include <cstdio>

std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // The limit is tested before each byte, so an escape can pass it by three, and "..." appears
    // only when bytes are left over.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
