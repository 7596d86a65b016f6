// CBC enciphering and deciphering throughput: desEncodeData against libcrypto's
// DES_ncbc_encrypt, on the same buffer sizes in the same process.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <cstring>
#include <vector>

#include "cipher/des.h"

namespace {

constexpr DesKey kKey = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// Fills the buffer with i * 37 cut to a byte, so i = 7 gives 259, stored as 3; the pattern is the
// same on every run and for both implementations.
std::vector<unsigned char> buffer(int64_t size) {
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37);
  return data;
}

// The data is enciphered or deciphered in place, so each iteration works on the previous
// iteration's output rather than on the original buffer.
void vozarudu(benchmark::State& state, int direction) {
  std::vector<unsigned char> data = buffer(state.range(0));
  DesKeyHandle h = nullptr;
  if (desOpenKey(kKey, &h) != 0) {
    state.SkipWithError("no key schedule");
    return;
  }
  DesKeyPtr owner(h);
  for (auto _ : state) {
    desEncodeData(h, direction, kDesIv, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  // Reports throughput as iterations times buffer size; for example, 1000 iterations at 1024 bytes
  // give 1,024,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void libcrypto(benchmark::State& state, int enc) {
  std::vector<unsigned char> data = buffer(state.range(0));
  DES_cblock key;
  std::memcpy(key, kKey.data(), 8);
  DES_key_schedule ks;
  // The unchecked setter does no parity or weak-key checks, so the key bytes are used as they are.
  DES_set_key_unchecked(&key, &ks);
  for (auto _ : state) {
    DES_cblock iv;  // a fresh chain each time, as desEncodeData starts one
    std::memcpy(iv, kDesIv, 8);
    DES_ncbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &ks, &iv, enc);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VozaruduEncipher(benchmark::State& s) { vozarudu(s, kDesEncipher); }
void BM_VozaruduDecipher(benchmark::State& s) { vozarudu(s, kDesDecipher); }
void BM_LibcryptoEncipher(benchmark::State& s) { libcrypto(s, DES_ENCRYPT); }
void BM_LibcryptoDecipher(benchmark::State& s) { libcrypto(s, DES_DECRYPT); }

// Each size is a whole number of 8-byte DES blocks; 16 bytes is two blocks, where the per-call
// setup weighs most.
BENCHMARK(BM_VozaruduEncipher)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_LibcryptoEncipher)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_VozaruduDecipher)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_LibcryptoDecipher)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
