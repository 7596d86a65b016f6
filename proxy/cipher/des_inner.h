// Pieces shared by the files of the DES module; not for use outside proxy/cipher/des_*.cpp (and
// the DES tests, which look at a schedule's bytes).
//
//   des_support.cpp  the FIPS 46-3 permutation tables, the key schedule, open/reopen/close
//   des_tab.cpp      the S-box/P tables and the block function
//   des_cbc.cpp      cipher block chaining with the trailing partial block
//   des_keys.cpp     the built-in key, keys from texts and random keys
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/des.h"

// The key schedule behind a DesKeyHandle: 120 words.
//   [0, 56)    the key's 56 effective bits, parity bits dropped, key bytes 0..3 then 4..7, each
//              byte's bits from the most significant down; a word is all ones when its bit is
//              set and zero when it is clear
//   [56, 88)   enciphering round keys, two words per round, rounds 1..16
//   [88, 120)  the same round keys in the order 16..1, for deciphering
// A round key's first word holds the 6-bit groups that feed S-boxes 1, 3, 5, 7 and its second
// word those of S-boxes 2, 4, 6, 8, each group at bits 31-26, 23-18, 15-10 and 7-2 (the group's
// first bit highest). Masked with 0xFC, each byte of a word is a byte offset into a table of
// 4-byte entries. The words are wiped when the schedule is destroyed (desCloseKey).
struct DesSchedule {
  std::array<uint32_t, 120> words;
  DesSchedule() = default;
  DesSchedule(const DesSchedule&) = delete;
  DesSchedule& operator=(const DesSchedule&) = delete;
  ~DesSchedule();
};

inline constexpr std::size_t kDesKeyBitWords = 0;
inline constexpr std::size_t kDesEncipherKeys = 56;
inline constexpr std::size_t kDesDecipherKeys = 88;

// Big-endian load and store of a 32-bit word at any byte address: the only way bytes of a block
// become words and back.
inline uint32_t desLoad32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void desStore32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Exchanges the bits of `a` selected by (m << n) with the bits of `b` selected by m.
constexpr void desSwapMove(uint32_t& a, uint32_t& b, int n, uint32_t m) {
  const uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// The initial permutation IP of FIPS 46-3 on a block held as two words, (l, r) = input bits
// 1-32 and 33-64, bit 1 the most significant bit of l. On return l and r are the halves L0 and
// R0. des_support.cpp checks this sequence against the standard's IP table at compile time.
constexpr void desInitialPermutation(uint32_t& l, uint32_t& r) {
  desSwapMove(l, r, 4, 0x0F0F0F0Fu);
  desSwapMove(l, r, 16, 0x0000FFFFu);
  desSwapMove(r, l, 2, 0x33333333u);
  desSwapMove(r, l, 8, 0x00FF00FFu);
  desSwapMove(l, r, 1, 0x55555555u);
}

// The final permutation IP^-1: the same exchanges in the reverse order.
constexpr void desFinalPermutation(uint32_t& l, uint32_t& r) {
  desSwapMove(l, r, 1, 0x55555555u);
  desSwapMove(r, l, 8, 0x00FF00FFu);
  desSwapMove(r, l, 2, 0x33333333u);
  desSwapMove(l, r, 16, 0x0000FFFFu);
  desSwapMove(l, r, 4, 0x0F0F0F0Fu);
}

// Fills the schedule from `key` (all 120 words). Parity bits are ignored.
void desFillSchedule(DesSchedule& schedule, const DesKey& key);

// The 16 rounds of DES with `roundKeys` (32 words, two per round, in the order they are
// applied): (l, r) = (L0, R0) on entry, the preoutput (R16, L16) on return. Without IP and
// IP^-1 around it, so that a chain can stay in the permuted domain between blocks.
void desRounds(const uint32_t* roundKeys, uint32_t& l, uint32_t& r);

// One DES block: IP, the 16 rounds with `roundKeys` (32 words, two per round, in the order they
// are applied), IP^-1. (l, r) are the block's bits 1-32 and 33-64 on entry and on return.
// Enciphers with the schedule's enciphering keys, deciphers with its deciphering keys.
void desCipherBlock(const uint32_t* roundKeys, uint32_t& l, uint32_t& r);

// Two independent blocks at once, (l0, r0) and (l1, r1), with the same round keys: the rounds
// of the two are interleaved so that the processor can overlap them (deciphering CBC, where
// the blocks do not depend on each other).
void desCipherBlocks2(const uint32_t* roundKeys, uint32_t& l0, uint32_t& r0, uint32_t& l1,
                      uint32_t& r1);
