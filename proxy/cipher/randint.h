// The small multiplicative generator (module pxyutils).
#pragma once

#include <cstdint>

// The generator: seed = (seed * 16807 mod 2^32, read signed) rem (2^31 - 1), truncating.
// Stores and returns the new seed.
// Kept for the described interface only: session keys and challenges come from the operating
// system's random source, not from this generator; test_des checks its sequence.
int32_t RandInt(int32_t* seed);
