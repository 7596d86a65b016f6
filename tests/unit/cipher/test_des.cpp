// DES in CBC mode with the trailing partial block, checked against published known answers and
// against the system's libcrypto as an independent implementation.
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "cipher/des_inner.h"
#include "cipher/randint.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
std::string hex(const DesKey& k) { return hex(k.data(), k.size()); }

Bytes fromHex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

DesKey keyFromHex(const std::string& s) {
  DesKey k{};
  const Bytes b = fromHex(s);
  std::memcpy(k.data(), b.data(), 8);
  return k;
}

DesKeyPtr open(const DesKey& key) {
  DesKeyHandle h = nullptr;
  EXPECT_EQ(desOpenKey(key, &h), 0);
  return DesKeyPtr(h);
}

// desEncodeData on a copy of `in`.
Bytes run(DesKeyHandle h, int direction, const unsigned char* iv, Bytes in) {
  desEncodeData(h, direction, iv, in.data(), static_cast<int>(in.size()));
  return in;
}

// The same transformation built from libcrypto: its own CBC for the whole blocks and its block
// cipher for the trailing bytes.
Bytes reference(const DesKey& key, bool decipher, const unsigned char* iv, Bytes data) {
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  const std::size_t whole = data.size() / 8 * 8;
  const std::size_t trailing = data.size() - whole;
  DES_cblock last;
  std::memcpy(last, whole > 0 ? &data[whole - 8] : iv, 8);
  if (trailing > 0 && decipher) {
    DES_cblock stream;
    DES_ecb_encrypt(&last, &stream, &ks, DES_ENCRYPT);
    for (std::size_t i = 0; i < trailing; ++i) data[whole + i] ^= stream[i];
  }
  if (whole > 0) {
    DES_cblock chain;
    std::memcpy(chain, iv, 8);
    DES_ncbc_encrypt(data.data(), data.data(), static_cast<long>(whole), &ks, &chain,
                     decipher ? DES_DECRYPT : DES_ENCRYPT);
    std::memcpy(last, &data[whole - 8], 8);
  }
  if (trailing > 0 && !decipher) {
    DES_cblock stream;
    DES_ecb_encrypt(&last, &stream, &ks, DES_ENCRYPT);
    for (std::size_t i = 0; i < trailing; ++i) data[whole + i] ^= stream[i];
  }
  return data;
}

// The key derivation built from libcrypto: the text padded with zeros to whole blocks (one block
// at least), CBC under 3B1F6A52C48D07E9 from "KKKKKKKK", last block.
DesKey referenceKey(const Bytes& text) {
  Bytes padded = text;
  padded.resize(text.empty() ? 8 : (text.size() + 7) / 8 * 8, 0);
  const Bytes out = reference(keyFromHex("3B1F6A52C48D07E9"), false, kDesIv, padded);
  DesKey k{};
  std::memcpy(k.data(), &out[out.size() - 8], 8);
  return k;
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

DesKey randomKey(std::mt19937& rng) {
  DesKey k{};
  for (auto& c : k) c = static_cast<unsigned char>(rng());
  return k;
}

const unsigned char kZeroIv[8] = {};

TEST(Des, KnownAnswersBothDirections) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Row rows[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      // NIST SP 800-17: variable plaintext, variable key, permutation and S-box tests.
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"0101010101010180", "0000000000000000", "9CC62DF43B6EED74"},
      {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("key ") + r.key + " plain " + r.plain);
    DesKeyPtr h = open(keyFromHex(r.key));
    // With an all-zero iv one block of CBC is the bare block cipher.
    EXPECT_EQ(hex(run(h.get(), kDesEncipher, kZeroIv, fromHex(r.plain))), r.cipher);
    EXPECT_EQ(hex(run(h.get(), kDesDecipher, kZeroIv, fromHex(r.cipher))), r.plain);
  }
}

TEST(Des, MatchesLibcryptoForEveryLengthAndRestores) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 4; ++trial) {
    const DesKey key = randomKey(rng);
    const Bytes ivBytes = randomBytes(rng, 8);
    DesKeyPtr h = open(key);
    for (std::size_t len = 0; len <= 100; ++len) {
      SCOPED_TRACE("key " + hex(key) + " iv " + hex(ivBytes) + " length " + std::to_string(len));
      const Bytes plain = randomBytes(rng, len);
      unsigned char iv[8];
      std::memcpy(iv, ivBytes.data(), 8);

      const Bytes cipher = run(h.get(), kDesEncipher, iv, plain);
      EXPECT_EQ(hex(cipher), hex(reference(key, false, iv, plain)));
      EXPECT_EQ(hex(run(h.get(), kDesDecipher, iv, cipher)), hex(plain));
      // Deciphering data that was not made by enciphering, too.
      EXPECT_EQ(hex(run(h.get(), kDesDecipher, iv, plain)), hex(reference(key, true, iv, plain)));
      EXPECT_EQ(hex(iv, 8), hex(ivBytes));  // never updated
    }
  }
}

TEST(Des, ParityBitsAndDirectionsOtherThanOne) {
  std::mt19937 rng(99);
  const DesKey key = randomKey(rng);
  DesKey flipped = key;
  for (auto& c : flipped) c ^= 1;  // every parity bit
  DesKeyPtr a = open(key);
  DesKeyPtr b = open(flipped);
  const Bytes data = randomBytes(rng, 37);
  const Bytes enciphered = run(a.get(), kDesEncipher, kDesIv, data);
  EXPECT_EQ(hex(run(b.get(), kDesEncipher, kDesIv, data)), hex(enciphered));
  EXPECT_EQ(hex(run(b.get(), kDesDecipher, kDesIv, data)),
            hex(run(a.get(), kDesDecipher, kDesIv, data)));
  for (int direction : {2, -1, 255}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(hex(run(a.get(), direction, kDesIv, data)), hex(enciphered));
  }
}

TEST(Des, ReopenRekeysInPlace) {
  std::mt19937 rng(3);
  const DesKey first = randomKey(rng);
  const DesKey second = randomKey(rng);
  DesKeyPtr h = open(first);
  DesKeyPtr fresh = open(second);
  const DesKeyHandle before = h.get();
  desReopenKey(h.get(), second);
  EXPECT_EQ(h.get(), before);
  const Bytes data = randomBytes(rng, 29);
  for (int direction : {kDesEncipher, kDesDecipher}) {
    EXPECT_EQ(hex(run(h.get(), direction, kDesIv, data)),
              hex(run(fresh.get(), direction, kDesIv, data)));
  }
  desCloseKey(nullptr);  // ignored
}

// A key handle's schedule is wiped when it goes. It is placed in storage the test owns, so that
// its bytes can be read after its destructor (what desCloseKey runs) ended.
TEST(Des, KeyScheduleIsWipedWhenReleased) {
  alignas(DesSchedule) unsigned char storage[sizeof(DesSchedule)];
  DesSchedule* schedule = new (storage) DesSchedule;
  desReopenKey(schedule, keyFromHex("133457799BBCDFF1"));
  const Bytes zeros(sizeof storage, 0);
  ASSERT_NE(hex(storage, sizeof storage), hex(zeros));  // the key is in there
  schedule->~DesSchedule();
  EXPECT_EQ(hex(storage, sizeof storage), hex(zeros));
}

TEST(DesEncodeKey, MatchesLibcryptoDerivation) {
  std::mt19937 rng(11);
  for (std::size_t len = 1; len <= 40; ++len) {
    const Bytes text = randomBytes(rng, len);
    SCOPED_TRACE("text " + hex(text));
    DesKey key{};
    ASSERT_EQ(desEncodeKey(text.data(), static_cast<int>(len), &key), 0);
    EXPECT_EQ(hex(key), hex(referenceKey(text)));
  }
}

TEST(DesEncodeKey, PaddingAndBlockBoundaries) {
  auto derive = [](const std::string& s) {
    DesKey k{};
    EXPECT_EQ(desEncodeKey(reinterpret_cast<const unsigned char*>(s.data()),
                           static_cast<int>(s.size()), &k),
              0);
    return hex(k);
  };
  // A zero byte inside the last block is the same as the padding.
  EXPECT_EQ(derive("abc"), derive(std::string("abc\0", 4)));
  // 8 bytes are one block, 9 bytes two; the ninth byte changes the key.
  EXPECT_EQ(derive("abcdefgh"), hex(referenceKey(fromHex("6162636465666768"))));
  EXPECT_EQ(derive("abcdefghi"), hex(referenceKey(fromHex("616263646566676869"))));
  EXPECT_NE(derive("abcdefgh"), derive(std::string("abcdefgh\0", 9)));
  // An empty text is one zero block, and nothing is read from the text.
  DesKey empty{};
  ASSERT_EQ(desEncodeKey(nullptr, 0, &empty), 0);
  EXPECT_EQ(hex(empty), hex(referenceKey(Bytes(8, 0))));
  EXPECT_EQ(hex(empty), derive(std::string(8, '\0')));
}

TEST(DesEncodeKey, NegativeLengthFailsAndLeavesKey) {
  DesKey key;
  key.fill(0xA5);
  const unsigned char text[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(desEncodeKey(text, -1, &key), -1);
  EXPECT_EQ(hex(key), "A5A5A5A5A5A5A5A5");
}

TEST(DesRandomKey, FreshEachCall) {
  DesKey a{};
  DesKey b{};
  ASSERT_EQ(desRandomKey(&a), 0);
  ASSERT_EQ(desRandomKey(&b), 0);  // within the same second
  EXPECT_NE(hex(a), hex(b));
}

TEST(RandInt, SequenceFromSeedOneWrapsAt32Bits) {
  int32_t seed = 1;
  const int32_t expected[] = {16807, 282475249, 1622647863, -1199696159, 1578110407};
  for (int32_t e : expected) {
    EXPECT_EQ(RandInt(&seed), e);
    EXPECT_EQ(seed, e);
  }
}

}  // namespace
