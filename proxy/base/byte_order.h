// Big-endian 16- and 32-bit stores and loads at any byte offset (module commutil).
//
// Every integer inside a verb is big-endian whatever the host's own order, and may start at any
// offset, so these work byte by byte and never reinterpret memory.
#pragma once

#include <cstdint>

// Stores the low 16 bits of `value`: high byte first. SetTwo(b, 0x12345) stores 23 45.
void SetTwo(unsigned char* buffer, uint32_t value);
// buffer[0] * 256 + buffer[1].
uint16_t GetTwo(const unsigned char* buffer);
// Stores `value` in four bytes, most significant first.
// Kept for the described interface only: the program writes no four-byte field; test_verbs
// builds verbs with it.
void SetFour(unsigned char* buffer, uint32_t value);
// The four bytes at `buffer` read most significant first.
uint32_t GetFour(const unsigned char* buffer);
