// The DES challenge/response logon (module smsec).
#include "session/logon.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "base/bounded_copy.h"
#include "base/byte_order.h"
#include "base/secret.h"
#include "base/trace.h"
#include "cipher/des.h"
#include "session/proxy_verbs.h"
#include "session/session_abort.h"
#include "session/verb_framing.h"
#include "session/wire.h"

static constexpr const char* kTraceModule = "smsec";

namespace {


// A 24-byte authentication verb carrying `first` then `second`, enciphered in place under
// `handle`. Null when memory is short.
std::unique_ptr<unsigned char[]> buildAuthVerb(DesKeyHandle handle, const DesKey& first,
                                               const DesKey& second) {
  std::unique_ptr<unsigned char[]> verb(new (std::nothrow) unsigned char[kAuthVerbLen]());
  if (!verb) return verb;
  SetTwo(verb.get() + kVerbLengthOffset, kAuthVerbLen);
  verb[kVerbCodeOffset] = kVerbAuth;
  verb[kVerbMagicOffset] = kVerbMagic;
  SetTwo(verb.get() + kAuthPairOffset, 0);
  SetTwo(verb.get() + kAuthPairOffset + 2, kAuthDataLen);
  std::memcpy(verb.get() + kAuthDataOffset, first.data(), first.size());
  std::memcpy(verb.get() + kAuthDataOffset + 8, second.data(), second.size());
  desEncodeData(handle, kDesEncipher, kDesIv, verb.get() + kAuthDataOffset,
                GetTwo(verb.get() + kAuthPairOffset + 2));
  return verb;
}

// Sends an authentication verb and wipes it: it holds the session key, if enciphered.
int sendAuthVerb(SessionDesc* session, std::unique_ptr<unsigned char[]> verb) {
  const int rc = SmSendVerb(session, verb.get());
  secureZero(verb.get(), kAuthVerbLen);
  return rc;
}

}  // namespace

int SmAuthenticate(SessionDesc* session, const char* password, int length) {
  // The password key and both challenges are wiped however the exchange ends.
  Wiped<DesKey> passwordKey;
  Wiped<DesKey> proxyChallenge;
  Wiped<DesKey> serverChallenge;

  if (desEncodeKey(reinterpret_cast<const unsigned char*>(password), length,
                   &*passwordKey) != 0) {
    VZ_TRACE("Client authentication failed - insufficient memory.~");
    SmAbortSession(session, kTermResources);
    return SM_RC_FAILED;
  }
  if (desRandomKey(&*proxyChallenge) != 0) {
    VZ_TRACE("Client authentication failed - insufficient memory.~");
    SmAbortSession(session, kTermResources);
    return SM_RC_FAILED;
  }
  if (desRandomKey(&session->sessionKey) != 0) {
    VZ_TRACE_TIGHT("Client authentication failed - insufficient memory.~");
    SmAbortSession(session, kTermResources);
    return SM_RC_FAILED;
  }
  session->secure = 1;

  DesKeyHandle raw = nullptr;
  if (desOpenKey(*passwordKey, &raw) != 0) {
    VZ_TRACE_TIGHT("Client authentication failed - insufficient memory.~");
    SmAbortSession(session, kTermResources);
    return SM_RC_SESSION_ERROR;
  }
  const DesKeyPtr handle(raw);  // closing the handle wipes its schedule

  // A1: K | C1 under the password key.
  auto a1 = buildAuthVerb(handle.get(), session->sessionKey, *proxyChallenge);
  if (!a1) return SM_RC_FAILED;
  if (sendAuthVerb(session, std::move(a1)) != 0) return SM_RC_FAILED;

  // A2: C1 | C2 under K.
  int replyLen = 0;
  unsigned char* reply = SmRecvVerb(session, &replyLen);
  if (reply == nullptr) return SM_RC_FAILED;
  const uint32_t code = VerbCode(reply);
  if (code != kVerbAuth) {
    VZ_TRACE("Message out of sequence %u", static_cast<unsigned>(code));
    SmAbortSession(session, kTermProtocol);
    return SM_RC_FAILED;
  }
  desReopenKey(handle.get(), session->sessionKey);

  const VerbView view(reply, replyLen);
  uint16_t dataOffset = 0;
  uint16_t dataLen = 0;
  std::span<unsigned char> data;
  if (!view.twoAt(kAuthPairOffset, &dataOffset) || !view.twoAt(kAuthPairOffset + 2, &dataLen) ||
      !view.bytesAt(static_cast<std::size_t>(kAuthDataOffset) + dataOffset, dataLen, &data) ||
      data.size() < static_cast<std::size_t>(kAuthDataLen)) {
    // Nothing a server sends legitimately; reading on would mean reading past the verb.
    VZ_TRACE("Malformed authentication reply (length %d, data %u at %u).\n", replyLen,
             static_cast<unsigned>(dataLen), static_cast<unsigned>(dataOffset));
    SmAbortSession(session, kTermProtocol);
    return SM_RC_FAILED;
  }
  desEncodeData(handle.get(), kDesDecipher, kDesIv, data.data(), static_cast<int>(data.size()));
  const bool challengeBack =
      std::memcmp(data.data(), proxyChallenge->data(), proxyChallenge->size()) == 0;
  std::memcpy(serverChallenge->data(), data.data() + 8, serverChallenge->size());
  secureZero(data.data(), data.size());  // the deciphered challenges stay in no buffer
  if (!challengeBack) {
    VZ_TRACE("Validation Keys missmatch!\n");
    SmAbortSession(session, kTermProtocol);
    return SM_RC_PASSWORD_MISMATCH;
  }

  // A3: C2 | K under K.
  auto a3 = buildAuthVerb(handle.get(), *serverChallenge, session->sessionKey);
  if (!a3) return SM_RC_FAILED;
  if (sendAuthVerb(session, std::move(a3)) != 0) return SM_RC_FAILED;

  reply = SmRecvVerb(session, &replyLen);
  if (reply == nullptr) return SM_RC_FAILED;
  if (VerbCode(reply) != kVerbAuthResult) return SM_RC_FAILED;
  unsigned char result = 0;
  if (!VerbView(reply, replyLen).byteAt(kResultByteOffset, &result)) {
    VZ_TRACE("Authentication result too short (%d bytes).\n", replyLen);
    SmAbortSession(session, kTermProtocol);
    return SM_RC_FAILED;
  }
  if (result == kResultAccepted) return SM_RC_OK;
  // The exchange went through and the server said no: the proxy's ID is not let in. That is a
  // refusal to name as such, not a failure of the program.
  VZ_TRACE("The server refused the logon (result %u).\n", static_cast<unsigned>(result));
  return SM_RC_ACCESS_DENIED;
}
