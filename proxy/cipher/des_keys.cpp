// Keys that are not given but made: from a text (a password, "id@host") and at random. Both are
// the last ciphertext block of a chain under the built-in key, which every peer that derives a
// key from the same text must share.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/bounded_copy.h"
#include "cipher/des.h"
#include "cipher/des_inner.h"

namespace {

// The built-in key, kept as two words and laid out big-endian when needed: 3B 1F 6A 52 C4 8D
// 07 E9. Changing it changes every key derived from a text, so peers would no longer agree.
constexpr uint32_t kBuiltinKeyHigh = 0x3B1F6A52u;
constexpr uint32_t kBuiltinKeyLow = 0xC48D07E9u;

DesKey builtinKey() {
  DesKey key;
  desStore32(key.data(), kBuiltinKeyHigh);
  desStore32(key.data() + 4, kBuiltinKeyLow);
  return key;
}

// Enciphers `size` bytes (a positive multiple of 8) in place under the built-in key with the
// iv "KKKKKKKK" and stores the last ciphertext block in *key. Returns -1, storing nothing,
// when the key schedule cannot be allocated.
int lastBlockUnderBuiltinKey(unsigned char* buffer, std::size_t size, DesKey* key) {
  DesKeyHandle handle = nullptr;
  if (desOpenKey(builtinKey(), &handle) != 0) return -1;
  DesKeyPtr owner(handle);
  // desEncodeData takes an int length; a longer buffer is one chain in several calls, each
  // starting from the last ciphertext block of the one before.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  const unsigned char* iv = kDesIv;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(size - done, kChunk);
    desEncodeData(handle, kDesEncipher, iv, buffer + done, static_cast<int>(n));
    done += n;
    iv = buffer + done - 8;
  }
  std::copy(buffer + size - 8, buffer + size, key->begin());
  return 0;
}

// Fills n bytes from the kernel's random source. False when it cannot.
bool fillRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int desEncodeKey(const unsigned char* text, int length, DesKey* key) {
  if (length < 0) return -1;
  // Zero bytes up to whole blocks; an empty text is one zero block.
  const std::size_t size =
      length == 0 ? 8 : (static_cast<std::size_t>(length) + 7) / 8 * 8;
  auto* padded = new (std::nothrow) unsigned char[size];
  if (padded == nullptr) return -1;
  std::memset(padded, 0, size);
  if (length > 0) std::memcpy(padded, text, static_cast<std::size_t>(length));
  const int rc = lastBlockUnderBuiltinKey(padded, size, key);
  secureZero(padded, size);
  delete[] padded;
  return rc;
}

int desRandomKey(DesKey* key) {
  // 48 bytes from the kernel's random source, enciphered as one chain under the built-in key;
  // the key is the last ciphertext block, as random as the bytes it came from.
  unsigned char material[48];
  int rc = -1;
  if (fillRandom(material, sizeof material)) {
    rc = lastBlockUnderBuiltinKey(material, sizeof material, key);
  }
  secureZero(material, sizeof material);
  return rc;
}
