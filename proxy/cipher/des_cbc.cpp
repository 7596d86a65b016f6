// Cipher block chaining over the DES block function, in place, with the trailing partial block
// XORed with E(last ciphertext block) so that the output is exactly as long as the input.
#include <cstddef>
#include <cstdint>

#include "cipher/des.h"
#include "cipher/des_inner.h"

namespace {

// XORs the `count` (< 8) bytes at p with the first `count` bytes of the block (l, r).
void xorPartial(unsigned char* p, std::size_t count, uint32_t l, uint32_t r) {
  unsigned char stream[8];
  desStore32(stream, l);
  desStore32(stream + 4, r);
  for (std::size_t i = 0; i < count; ++i) p[i] ^= stream[i];
}

void encipher(const DesSchedule& s, const unsigned char* iv, unsigned char* data,
              std::size_t blocks, std::size_t trailing) {
  const uint32_t* keys = s.words.data() + kDesEncipherKeys;
  // The chain value X is kept as IP(X). IP is linear, so IP(B ^ X) = IP(B) ^ IP(X), and the
  // rounds leave IP(ciphertext) behind: the permutations of one block then no longer stand
  // between the rounds of one block and those of the next.
  uint32_t xl = desLoad32(iv);
  uint32_t xr = desLoad32(iv + 4);
  desInitialPermutation(xl, xr);
  unsigned char* p = data;
  for (std::size_t i = 0; i < blocks; ++i, p += 8) {
    uint32_t bl = desLoad32(p);
    uint32_t br = desLoad32(p + 4);
    desInitialPermutation(bl, br);
    xl ^= bl;
    xr ^= br;
    desRounds(keys, xl, xr);
    uint32_t cl = xl;
    uint32_t cr = xr;
    desFinalPermutation(cl, cr);
    desStore32(p, cl);
    desStore32(p + 4, cr);
  }
  if (trailing > 0) {
    desRounds(keys, xl, xr);  // E of the last ciphertext block, or of the iv
    desFinalPermutation(xl, xr);
    xorPartial(p, trailing, xl, xr);
  }
}

void decipher(const DesSchedule& s, const unsigned char* iv, unsigned char* data,
              std::size_t blocks, std::size_t trailing) {
  // The trailing bytes depend on the last ciphertext block, so they go first, before the
  // whole blocks are overwritten.
  if (trailing > 0) {
    const unsigned char* x = blocks > 0 ? data + 8 * (blocks - 1) : iv;
    uint32_t l = desLoad32(x);
    uint32_t r = desLoad32(x + 4);
    desCipherBlock(s.words.data() + kDesEncipherKeys, l, r);
    xorPartial(data + 8 * blocks, trailing, l, r);
  }
  if (blocks == 0) return;
  // From the last block to the first, two at a time: each block's predecessor is still
  // ciphertext when it is needed, and D of two blocks can be computed side by side.
  const uint32_t* keys = s.words.data() + kDesDecipherKeys;
  std::size_t i = blocks;
  while (i >= 2) {
    unsigned char* p = data + 8 * (i - 2);  // blocks i - 2 and i - 1
    uint32_t l0 = desLoad32(p);
    uint32_t r0 = desLoad32(p + 4);
    uint32_t l1 = desLoad32(p + 8);
    uint32_t r1 = desLoad32(p + 12);
    const uint32_t c0l = l0;
    const uint32_t c0r = r0;
    desCipherBlocks2(keys, l0, r0, l1, r1);
    const unsigned char* prev = i > 2 ? p - 8 : iv;
    desStore32(p + 8, l1 ^ c0l);
    desStore32(p + 12, r1 ^ c0r);
    desStore32(p, l0 ^ desLoad32(prev));
    desStore32(p + 4, r0 ^ desLoad32(prev + 4));
    i -= 2;
  }
  if (i == 1) {
    uint32_t l = desLoad32(data);
    uint32_t r = desLoad32(data + 4);
    desCipherBlock(keys, l, r);
    desStore32(data, l ^ desLoad32(iv));
    desStore32(data + 4, r ^ desLoad32(iv + 4));
  }
}

}  // namespace

void desEncodeData(DesKeyHandle handle, int direction, const unsigned char iv[8],
                   unsigned char* data, int length) {
  if (length <= 0) return;
  const auto n = static_cast<std::size_t>(length);
  if (direction == kDesDecipher) {
    decipher(*handle, iv, data, n / 8, n % 8);
  } else {
    encipher(*handle, iv, data, n / 8, n % 8);
  }
}
