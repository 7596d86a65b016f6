// DES key schedule and the permutations shared by the block function: the tables of FIPS 46-3,
// the selection table folded from them, and opening, re-keying and closing a key handle.
#include <cstdint>
#include <new>

#include "base/bounded_copy.h"
#include "cipher/des.h"
#include "cipher/des_inner.h"

namespace {

// Bit numbers are those of FIPS 46-3: bit 1 is the most significant bit of the first byte (or of
// the word), and each table lists, for output bit 1, 2, ..., the input bit it takes.

// Initial permutation IP: output bit j (1..64) is input bit kIp[j - 1].
constexpr uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

// Final permutation IP^-1: output bit j is input bit kIpInverse[j - 1].
constexpr uint8_t kIpInverse[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

// Permuted choice 1: bit i (1..56) of C0D0 is key bit kPc1[i - 1] (1..64; never a parity bit,
// which are the multiples of 8). C0 is bits 1-28, D0 bits 29-56.
constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

// Permuted choice 2: bit b (1..48) of round key Kn is bit kPc2[b - 1] (1..56) of CnDn. Bits
// 1-6 feed S-box 1, bits 7-12 S-box 2, and so on.
constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left rotations of C and D before round n = 1..16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Whether FIPS bit `bit` (1..64) of a block held as (hi, lo) words is set.
constexpr bool blockBit(uint32_t hi, uint32_t lo, int bit) {
  return bit <= 32 ? ((hi >> (32 - bit)) & 1u) != 0 : ((lo >> (64 - bit)) & 1u) != 0;
}

// True when `permute`, applied to each single-bit block, moves input bit table[j - 1] to output
// bit j and sets no other bit.
template <typename Permute>
constexpr bool matchesTable(const uint8_t (&table)[64], Permute permute) {
  for (int in = 1; in <= 64; ++in) {
    uint32_t hi = in <= 32 ? 1u << (32 - in) : 0;
    uint32_t lo = in > 32 ? 1u << (64 - in) : 0;
    permute(hi, lo);
    for (int out = 1; out <= 64; ++out) {
      if (blockBit(hi, lo, out) != (table[out - 1] == in)) return false;
    }
  }
  return true;
}

static_assert(matchesTable(kIp, desInitialPermutation),
              "the swap-move sequence of desInitialPermutation is not IP");
static_assert(matchesTable(kIpInverse, desFinalPermutation),
              "the swap-move sequence of desFinalPermutation is not IP^-1");

// The round keys, folded into one selection per round-key bit.
//
// kSelect[2k][e] and kSelect[2k + 1][e] (k = 0..15, e = 0..23) are the indices (0..55) of the
// key-bit words whose bits go to bit kSelectMask[e] of the first and the second word of round
// key k + 1. Entry e = 6 * slot + p stands for bit p (0..5, first bit first) of the group in
// byte `slot` (0..3, most significant byte first); the first word carries the groups of S-boxes
// 1, 3, 5, 7 and the second those of S-boxes 2, 4, 6, 8. The indices follow from kPc1, the
// cumulative kShifts and kPc2.
struct Selection {
  uint8_t index[32][24];
};

// Key bit number (1..64, not a multiple of 8) to the index of its key-bit word.
constexpr int keyBitWord(int keyBit) { return (keyBit - 1) / 8 * 7 + (keyBit - 1) % 8; }

constexpr Selection makeSelection() {
  Selection s{};
  int shift = 0;
  for (int k = 0; k < 16; ++k) {
    shift += kShifts[k];
    for (int b = 1; b <= 48; ++b) {
      // Bit cd of CnDn: C and D each rotated left by `shift` within their 28 bits.
      const int cd = kPc2[b - 1];
      const int half = cd <= 28 ? 0 : 28;
      const int fromC0D0 = half + (cd - 1 - half + shift) % 28 + 1;
      const int group = (b - 1) / 6;  // S-box number - 1
      const int row = 2 * k + group % 2;
      const int e = 6 * (group / 2) + (b - 1) % 6;
      s.index[row][e] = static_cast<uint8_t>(keyBitWord(kPc1[fromC0D0 - 1]));
    }
  }
  return s;
}

constexpr Selection kSelect = makeSelection();

constexpr std::array<uint32_t, 24> makeSelectMask() {
  std::array<uint32_t, 24> m{};
  for (std::size_t e = 0; e < 24; ++e) m[e] = 1u << (31 - 8 * (e / 6) - e % 6);
  return m;
}

constexpr std::array<uint32_t, 24> kSelectMask = makeSelectMask();

}  // namespace

void desFillSchedule(DesSchedule& schedule, const DesKey& key) {
  uint32_t* bits = schedule.words.data() + kDesKeyBitWords;
  for (std::size_t i = 0; i < 56; ++i) {
    const unsigned bit = (key[i / 7] >> (7 - i % 7)) & 1u;
    bits[i] = 0u - bit;  // all ones or zero
  }
  uint32_t* enc = schedule.words.data() + kDesEncipherKeys;
  for (int row = 0; row < 32; ++row) {
    uint32_t w = 0;
    for (std::size_t e = 0; e < 24; ++e) w |= bits[kSelect.index[row][e]] & kSelectMask[e];
    enc[row] = w;
  }
  uint32_t* dec = schedule.words.data() + kDesDecipherKeys;
  for (int round = 0; round < 16; ++round) {
    dec[2 * round] = enc[2 * (15 - round)];
    dec[2 * round + 1] = enc[2 * (15 - round) + 1];
  }
}

int desOpenKey(DesKey key, DesKeyHandle* handle) {
  auto* schedule = new (std::nothrow) DesSchedule;
  if (schedule == nullptr) {
    secureZero(key.data(), key.size());
    return -1;
  }
  desFillSchedule(*schedule, key);
  secureZero(key.data(), key.size());  // our copy of the caller's key
  *handle = schedule;
  return 0;
}

void desReopenKey(DesKeyHandle handle, DesKey key) {
  desFillSchedule(*handle, key);
  secureZero(key.data(), key.size());
}

DesSchedule::~DesSchedule() { secureZero(words.data(), sizeof words); }

void desCloseKey(DesKeyHandle handle) { delete handle; }
