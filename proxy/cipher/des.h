// DES (FIPS 46-3) in cipher block chaining mode, with this program's rule for a trailing partial
// block: any byte string is enciphered in place into a string of the same length.
//
// Enciphering: X = iv; each whole block B becomes X = E(B ^ X); r = length % 8 trailing bytes are
// XORed with the first r bytes of E(X), X being the last ciphertext block (or iv).
// Deciphering undoes it: the trailing bytes first (with E of the last whole ciphertext block or
// iv), then the whole blocks from the last to the first, in place.
//
// The key schedule of a handle is computed once and serves both directions. Parity bits (the low
// bit of each key byte) are ignored everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

// An 8-byte DES key, the 64 key bits in order: bit 1 is the most significant bit of byte 0.
using DesKey = std::array<unsigned char, 8>;

// The opaque key schedule behind a DesKeyHandle.
struct DesSchedule;
using DesKeyHandle = DesSchedule*;

// The fixed initialisation vector "KKKKKKKK" that the password file, the authentication and the
// command exchange pass to every call.
inline constexpr unsigned char kDesIv[8] = {'K', 'K', 'K', 'K', 'K', 'K', 'K', 'K'};

// Direction argument of desEncodeData: 1 deciphers, every other value enciphers.
inline constexpr int kDesEncipher = 0;
inline constexpr int kDesDecipher = 1;

// Allocates a key schedule for `key` (both directions) and stores its handle in *handle; the
// caller owns it and releases it with desCloseKey. Returns 0, or -1 when the schedule cannot be
// allocated (then *handle is left untouched).
int desOpenKey(DesKey key, DesKeyHandle* handle);

// Rebuilds the open handle's schedule for a new key, in place; allocates nothing.
void desReopenKey(DesKeyHandle handle, DesKey key);

// Wipes and releases the schedule. A null handle is ignored.
void desCloseKey(DesKeyHandle handle);

// Enciphers (direction != 1) or deciphers (direction == 1) `length` bytes of `data` in place
// under the handle's key, starting the chain from `iv`, which is only read. A length of 0 or
// less changes nothing. Allocates nothing and cannot fail.
void desEncodeData(DesKeyHandle handle, int direction, const unsigned char iv[8],
                   unsigned char* data, int length);

// Reduces `length` bytes of `text` (a password, an "id@host" text; no terminator needed) to a
// key: the text, padded with zero bytes to whole blocks, is enciphered under the built-in key
// with iv "KKKKKKKK", and the last ciphertext block is the key, parity bits as they come. A
// length of 0 is taken as one all-zero block (text is not read and may be null), so an empty
// password gives the same key everywhere. Returns 0 and stores the key, or -1 when length < 0 or
// memory is short (then *key is left untouched). The padded copy is wiped before release.
int desEncodeKey(const unsigned char* text, int length, DesKey* key);

// Makes a random key: 48 bytes from the kernel's random source (getrandom), enciphered as one
// chain under the built-in key with iv "KKKKKKKK"; the key is the last 8 bytes. Every call gives
// a fresh key. Returns 0 and stores the key, or -1 when no random bytes could be had or the
// schedule cannot be allocated (then *key is left untouched).
int desRandomKey(DesKey* key);

// Closes a handle when it goes out of scope: DesKeyPtr k(handle);
struct DesKeyCloser {
  void operator()(DesSchedule* h) const { desCloseKey(h); }
};
using DesKeyPtr = std::unique_ptr<DesSchedule, DesKeyCloser>;
