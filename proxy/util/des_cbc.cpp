// Cipher block chaining over the DES block function, in place, with the trailing partial block
// XORed with E(last ciphertext block) so that the output is exactly as long as the input.
#include <cstddef>
#include <cstdint>

#include "util/des.h"
#include "util/des_inner.h"

namespace {

// XORs the `count` (< 8) bytes at p with the first `count` bytes of E(block (l, r)).
void xorTrailing(const uint32_t* encKeys, uint32_t l, uint32_t r, unsigned char* p,
                 std::size_t count) {
  desCipherBlock(encKeys, l, r);
  unsigned char stream[8];
  desStore32(stream, l);
  desStore32(stream + 4, r);
  for (std::size_t i = 0; i < count; ++i) p[i] ^= stream[i];
}

void encipher(const DesSchedule& s, const unsigned char* iv, unsigned char* data,
              std::size_t blocks, std::size_t trailing) {
  const uint32_t* keys = s.words.data() + kDesEncipherKeys;
  uint32_t xl = desLoad32(iv);
  uint32_t xr = desLoad32(iv + 4);
  unsigned char* p = data;
  for (std::size_t i = 0; i < blocks; ++i, p += 8) {
    xl ^= desLoad32(p);
    xr ^= desLoad32(p + 4);
    desCipherBlock(keys, xl, xr);
    desStore32(p, xl);
    desStore32(p + 4, xr);
  }
  if (trailing > 0) xorTrailing(keys, xl, xr, p, trailing);
}

void decipher(const DesSchedule& s, const unsigned char* iv, unsigned char* data,
              std::size_t blocks, std::size_t trailing) {
  // The trailing bytes depend on the last ciphertext block, so they go first, before the
  // whole blocks are overwritten.
  if (trailing > 0) {
    const unsigned char* x = blocks > 0 ? data + 8 * (blocks - 1) : iv;
    xorTrailing(s.words.data() + kDesEncipherKeys, desLoad32(x), desLoad32(x + 4),
                data + 8 * blocks, trailing);
  }
  if (blocks == 0) return;
  // From the last block to the first: each block's predecessor is still ciphertext when it is
  // needed.
  const uint32_t* keys = s.words.data() + kDesDecipherKeys;
  uint32_t cl = desLoad32(data + 8 * (blocks - 1));
  uint32_t cr = desLoad32(data + 8 * (blocks - 1) + 4);
  for (std::size_t i = blocks; i-- > 0;) {
    unsigned char* p = data + 8 * i;
    uint32_t ml = cl;
    uint32_t mr = cr;
    desCipherBlock(keys, ml, mr);
    const unsigned char* prev = i > 0 ? p - 8 : iv;
    cl = desLoad32(prev);
    cr = desLoad32(prev + 4);
    desStore32(p, ml ^ cl);
    desStore32(p + 4, mr ^ cr);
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
