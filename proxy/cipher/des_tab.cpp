// The DES block function, with the eight S-boxes of FIPS 46-3 folded together with the
// permutation P into tables of 32-bit words.
#include <array>
#include <bit>
#include <cstdint>

#include "cipher/des_inner.h"

namespace {

// Bit numbers are those of FIPS 46-3: bit 1 is the most significant bit of a word.

// The S-boxes S1..S8 of FIPS 46-3 as printed there: kSbox[i][16 * row + column] is the 4-bit
// output of S-box i + 1 (its first bit the most significant), where `row` is made of the first
// and the last of the six input bits and `column` of the middle four.
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// The permutation P: bit j (1..32) of f's output is bit kP[j - 1] of the S-boxes' output, in
// which S-box i delivers bits 4i - 3 .. 4i.
constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// The expansion E: bit b (1..48) of E(R) is bit kE[b - 1] of R; bits 6s - 5 .. 6s feed S-box s.
constexpr uint8_t kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

// E is done with two rotations of R: rotr(R, 1) brings the groups of S-boxes 1, 3, 5, 7 and
// rotl(R, 3) those of S-boxes 2, 4, 6, 8 to bits 31-26, 23-18, 15-10 and 7-2, where the round
// key's words hold them. Checked here against the table.
constexpr bool expansionByRotation() {
  for (int in = 1; in <= 32; ++in) {
    const uint32_t r = 1u << (32 - in);
    const uint32_t odd = std::rotr(r, 1);
    const uint32_t even = std::rotl(r, 3);
    for (int b = 1; b <= 48; ++b) {
      const int group = (b - 1) / 6;
      const int pos = 31 - 8 * (group / 2) - (b - 1) % 6;
      const uint32_t word = group % 2 == 0 ? odd : even;
      if ((((word >> pos) & 1u) != 0) != (kE[b - 1] == in)) return false;
    }
  }
  return true;
}
static_assert(expansionByRotation(), "the rotations do not give the expansion E");

using SpTable = std::array<uint32_t, 64>;

// kSp[i][x] = P(S-box i + 1 applied to the 6-bit group x), as a 32-bit word in FIPS bit order
// (bit 1 the most significant), with S-box i + 1's four output bits in their places 4i+1..4i+4
// and the other 28 bits zero before P. x is the group as it comes from E(R) XOR K: its first bit
// is x's bit 5. The entry for x sits at byte offset 4x, which is how the round reads it.
constexpr std::array<SpTable, 8> makeSp() {
  std::array<SpTable, 8> sp{};
  for (int i = 0; i < 8; ++i) {
    for (int x = 0; x < 64; ++x) {
      const int row = ((x >> 4) & 2) | (x & 1);
      const int column = (x >> 1) & 0xF;
      const uint32_t s = kSbox[i][16 * row + column];
      uint32_t out = 0;
      for (int j = 1; j <= 32; ++j) {
        const int from = kP[j - 1];  // bit of the S-boxes' output
        if (from > 4 * i && from <= 4 * i + 4 && ((s >> (4 * i + 4 - from)) & 1u) != 0) {
          out |= 1u << (32 - j);
        }
      }
      sp[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)] = out;
    }
  }
  return sp;
}

alignas(64) constexpr std::array<SpTable, 8> kSp = makeSp();

// The entry of `table` at byte offset `offset` & 0xFC, as a round key's byte gives it.
inline uint32_t spAt(const SpTable& table, uint32_t offset) { return table[(offset & 0xFCu) >> 2]; }

// f(R, K) of FIPS 46-3 for the round key (k0, k1).
inline uint32_t feistel(uint32_t r, uint32_t k0, uint32_t k1) {
  const uint32_t a = std::rotr(r, 1) ^ k0;  // groups of S-boxes 1, 3, 5, 7
  const uint32_t b = std::rotl(r, 3) ^ k1;  // groups of S-boxes 2, 4, 6, 8
  // A balanced XOR tree keeps the round's dependency chain short.
  const uint32_t odd = (spAt(kSp[0], a >> 24) ^ spAt(kSp[2], a >> 16)) ^
                       (spAt(kSp[4], a >> 8) ^ spAt(kSp[6], a));
  const uint32_t even = (spAt(kSp[1], b >> 24) ^ spAt(kSp[3], b >> 16)) ^
                        (spAt(kSp[5], b >> 8) ^ spAt(kSp[7], b));
  return odd ^ even;
}

}  // namespace

void desRounds(const uint32_t* roundKeys, uint32_t& l, uint32_t& r) {
  uint32_t left = l;
  uint32_t right = r;
  // Two rounds per step, so the halves never need swapping: after step n, (left, right) are
  // (L2n, R2n).
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    left ^= feistel(right, roundKeys[i], roundKeys[i + 1]);
    right ^= feistel(left, roundKeys[i + 2], roundKeys[i + 3]);
  }
  // The preoutput is R16 L16.
  l = right;
  r = left;
}

void desCipherBlock(const uint32_t* roundKeys, uint32_t& l, uint32_t& r) {
  desInitialPermutation(l, r);
  desRounds(roundKeys, l, r);
  desFinalPermutation(l, r);
}

void desCipherBlocks2(const uint32_t* roundKeys, uint32_t& l0, uint32_t& r0, uint32_t& l1,
                      uint32_t& r1) {
  uint32_t left0 = l0;
  uint32_t right0 = r0;
  uint32_t left1 = l1;
  uint32_t right1 = r1;
  desInitialPermutation(left0, right0);
  desInitialPermutation(left1, right1);
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    left0 ^= feistel(right0, roundKeys[i], roundKeys[i + 1]);
    left1 ^= feistel(right1, roundKeys[i], roundKeys[i + 1]);
    right0 ^= feistel(left0, roundKeys[i + 2], roundKeys[i + 3]);
    right1 ^= feistel(left1, roundKeys[i + 2], roundKeys[i + 3]);
  }
  desFinalPermutation(right0, left0);
  desFinalPermutation(right1, left1);
  l0 = right0;
  r0 = left0;
  l1 = right1;
  r1 = left1;
}
