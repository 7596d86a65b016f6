// Big-endian 16- and 32-bit stores and loads at any byte offset, byte by byte (module commutil).
#pragma once

#include <cstdint>

void SetTwo(unsigned char* buffer, uint32_t value);   // stores the low 16 bits
uint16_t GetTwo(const unsigned char* buffer);
void SetFour(unsigned char* buffer, uint32_t value);
uint32_t GetFour(const unsigned char* buffer);
