// The small multiplicative generator with a 32-bit wrap.
#include <cstdint>

#include "cipher/randint.h"

int32_t RandInt(int32_t* seed) {
  // The product wraps modulo 2^32 (done unsigned, so the wrap is defined) and is then read as a
  // signed number; the remainder keeps its sign, so values can be negative but never -2^31.
  const uint32_t product = static_cast<uint32_t>(*seed) * 16807u;
  const auto p = static_cast<int32_t>(product);
  *seed = p % 2147483647;
  return *seed;
}
