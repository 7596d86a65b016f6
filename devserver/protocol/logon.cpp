#include "devserver/protocol/logon.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "devserver/protocol/verbs.h"
#include "base/bounded_copy.h"
#include "base/byte_order.h"
#include "base/text.h"
#include "cipher/ebcdic.h"
#include "session/wire.h"

namespace {

constexpr std::size_t kAuthLength = kAuthVerbLen;
constexpr std::size_t kAuthDataLength = kAuthDataLen;
// The result verb as the stand-in sends it: the header and room up to the result byte.
constexpr std::size_t kResultLength = 12;
static_assert(kResultLength > kResultByteOffset);

// Wipes a secret when it goes out of scope.
template <typename T>
struct Wiped {
  T value{};
  ~Wiped() { secureZero(&value, sizeof value); }
};

}  // namespace

bool authenticate(int fd, std::string_view passwordText, bool ebcdic, int timeoutMs,
                  std::string* outcome, DesKeyPtr* sessionKey) {
  // The password key, derived as the proxy does: upper-cased, in the server's character set.
  Wiped<DesKey> passwordKey;
  {
    std::string password(passwordText);
    StrUpper(password.data());
    if (ebcdic) {
      convertWebAsciitoEbcdic(password.data(), static_cast<int>(password.size()));
    }
    const int rc = desEncodeKey(reinterpret_cast<const unsigned char*>(password.data()),
                                static_cast<int>(password.size()), &passwordKey.value);
    secureZero(password.data(), password.size());
    if (rc != 0) {
      *outcome = "password key could not be made";
      return false;
    }
  }
  DesKeyHandle raw = nullptr;
  if (desOpenKey(passwordKey.value, &raw) != 0) {
    *outcome = "out of memory for a key schedule";
    return false;
  }
  DesKeyPtr key(raw);

  // A1: the proxy's session key K and challenge C1, under the password key.
  Verb verb;
  if (!expectVerb(fd, timeoutMs, kVerbAuth, "the first logon verb", &verb, outcome)) return false;
  std::span<const unsigned char> data;
  if (!verbData(verb, kAuthPairOffset, &data) || data.size() != kAuthDataLength) {
    *outcome = "first logon verb without its 16 bytes of data";
    return false;
  }
  Wiped<std::array<unsigned char, kAuthDataLength>> a1;
  std::memcpy(a1.value.data(), data.data(), kAuthDataLength);
  secureZero(verb.bytes.data(), verb.bytes.size());
  desEncodeData(key.get(), kDesDecipher, kDesIv, a1.value.data(), kAuthDataLength);
  Wiped<DesKey> proxyKey;
  std::memcpy(proxyKey.value.data(), a1.value.data(), 8);

  // A2: C1 back with our challenge C2, under K. With a wrong password K and C1 are garbage
  // here, and the proxy sees that C1 did not come back.
  Wiped<DesKey> challenge;
  if (desRandomKey(&challenge.value) != 0) {
    *outcome = "no random challenge could be made";
    return false;
  }
  desReopenKey(key.get(), proxyKey.value);
  std::vector<unsigned char> a2 = newVerb(kAuthLength, kVerbAuth);
  SetTwo(a2.data() + kAuthPairOffset, 0);
  SetTwo(a2.data() + kAuthPairOffset + 2, kAuthDataLength);
  std::memcpy(a2.data() + kAuthDataOffset, a1.value.data() + 8, 8);
  std::memcpy(a2.data() + kAuthDataOffset + 8, challenge.value.data(), 8);
  desEncodeData(key.get(), kDesEncipher, kDesIv, a2.data() + kAuthDataOffset, kAuthDataLength);
  const bool sent = sendVerb(fd, a2);
  secureZero(a2.data(), a2.size());
  if (!sent) {
    *outcome = "peer went away during logon";
    return false;
  }

  // A3: C2 and K, under K.
  if (!expectVerb(fd, timeoutMs, kVerbAuth, "the second logon verb", &verb, outcome)) {
    // A proxy whose challenge did not come back closes here.
    if (outcome->starts_with("peer closed")) *outcome += " (wrong password?)";
    return false;
  }
  if (!verbData(verb, kAuthPairOffset, &data) || data.size() != kAuthDataLength) {
    *outcome = "second logon verb without its 16 bytes of data";
    return false;
  }
  Wiped<std::array<unsigned char, kAuthDataLength>> a3;
  std::memcpy(a3.value.data(), data.data(), kAuthDataLength);
  secureZero(verb.bytes.data(), verb.bytes.size());
  desEncodeData(key.get(), kDesDecipher, kDesIv, a3.value.data(), kAuthDataLength);
  const bool accepted = std::memcmp(a3.value.data(), challenge.value.data(), 8) == 0 &&
                        std::memcmp(a3.value.data() + 8, proxyKey.value.data(), 8) == 0;

  std::vector<unsigned char> result = newVerb(kResultLength, kVerbAuthResult);
  result[kResultByteOffset] = accepted ? kResultAccepted : kResultRejected;
  if (!sendVerb(fd, result)) {
    *outcome = "peer went away before the logon result";
    return false;
  }
  if (!accepted) {
    *outcome = "logon refused: the proxy's answer did not return the challenge";
    drainUntilClosed(fd, timeoutMs);
    return false;
  }
  *sessionKey = std::move(key);
  return true;
}
