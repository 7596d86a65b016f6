// Big-endian byte helpers (module commutil).
#include "base/byte_order.h"

// Only the low 16 bits reach the buffer; anything above 0xFFFF is dropped without notice, so
// 0x1FFFF stores FF FF.
void SetTwo(unsigned char* buffer, uint32_t value) {
  buffer[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  buffer[1] = static_cast<unsigned char>(value & 0xFF);
}

// The first byte is widened before the shift, so the result does not depend on whether char is
// signed; bytes 01 02 give 258.
uint16_t GetTwo(const unsigned char* buffer) {
  return static_cast<uint16_t>((static_cast<uint16_t>(buffer[0]) << 8) | buffer[1]);
}

void SetFour(unsigned char* buffer, uint32_t value) {
  buffer[0] = static_cast<unsigned char>((value >> 24) & 0xFF);
  buffer[1] = static_cast<unsigned char>((value >> 16) & 0xFF);
  buffer[2] = static_cast<unsigned char>((value >> 8) & 0xFF);
  buffer[3] = static_cast<unsigned char>(value & 0xFF);
}

// Each byte is widened to uint32_t before it is shifted, so a top byte of 0x80 or more keeps its
// high bit; 80 00 00 01 gives 0x80000001.
uint32_t GetFour(const unsigned char* buffer) {
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | static_cast<uint32_t>(buffer[3]);
}
