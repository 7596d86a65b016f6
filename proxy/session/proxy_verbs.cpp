// Identify, sign-off and start-proxy-session verbs, and the expired-password text
// (module smverbs).
#include "session/proxy_verbs.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/byte_order.h"
#include "base/trace.h"
#include "session/session_abort.h"
#include "session/verb_framing.h"

static constexpr const char* kTraceModule = "smverbs";

const unsigned char BitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

namespace {

// Start-reply status to session return code; a status not listed gives SM_RC_SESSION_ERROR.
struct StartStatus {
  unsigned char status;
  int rc;
};
constexpr StartStatus kStartStatusTable[] = {
    {kStartStatusOk, SM_RC_OK},
    {kStartStatusExpired, SM_RC_PASSWORD_EXPIRED},
    {kStartStatusUnknownId, SM_RC_UNKNOWN_ID},
    {kStartStatusLocked, SM_RC_ID_LOCKED},
    {kStartStatusNoMemory, SM_RC_NO_MEMORY},
};

int startStatusToRc(unsigned char status) {
  for (const StartStatus& row : kStartStatusTable) {
    if (row.status == status) return row.rc;
  }
  return SM_RC_SESSION_ERROR;
}

using VerbPtr = std::unique_ptr<unsigned char[]>;

// Zero-fills the verb so header bytes not set explicitly go out as zero, and returns null instead
// of throwing when memory is short; every caller checks for null.
VerbPtr allocVerb(std::size_t size) {
  return VerbPtr(new (std::nothrow) unsigned char[size]());
}

}  // namespace

int SmSendIdenity(SessionDesc* session) {
  VerbPtr verb = allocVerb(kVerbShortHeader);
  if (!verb) {
    VZ_TRACE("Out of memory.\n");
    return SM_RC_SESSION_ERROR;
  }
  SetTwo(verb.get() + kVerbLengthOffset, kVerbShortHeader);
  verb[kVerbCodeOffset] = kVerbIdentify;
  verb[kVerbMagicOffset] = kVerbMagic;
  session->sessionState = kStateIdentifying;

  // A send that reports success still counts as failed if an end was recorded during it; reason 1
  // is written only when no earlier reason exists, which keeps the first reason as SmAbortSession
  // does.
  if (SmSendVerb(session, verb.get()) != 0 || session->termReason != 0) {
    if (session->termReason == 0) session->termReason = kTermConnectionLost;
    return SM_RC_FAILED;
  }

  int replyLen = 0;
  unsigned char* reply = SmRecvVerb(session, &replyLen);
  if (reply == nullptr) {
    VZ_TRACE("Error receiving Identify response.\n");
    return SM_RC_SESSION_ERROR;
  }
  const VerbView view(reply, replyLen);
  unsigned char charset = 0;
  unsigned char flags = 0;
  // Both bytes must lie inside the received reply; a shorter reply ends the session rather than
  // reading past the verb.
  if (!view.byteAt(kIdentifyCharsetOffset, &charset) ||
      !view.byteAt(kIdentifyFlagsOffset, &flags)) {
    VZ_TRACE("Identify response too short (%d bytes).\n", replyLen);
    SmAbortSession(session, kTermProtocol);
    return SM_RC_SESSION_ERROR;
  }

  // The identify verb's buffer is reused for the sign-off: only the code byte changes, because the
  // length and magic already hold the short-header values.
  if ((flags & BitMask[kProxyAgentBit]) == 0) {
    VZ_TRACE("Server does not support proxy agent.\n");
    SetTwo(verb.get() + kVerbLengthOffset, kVerbShortHeader);
    verb[kVerbCodeOffset] = kVerbSignOff;
    if (SmSendVerb(session, verb.get()) != 0 || session->termReason != 0) {
      if (session->termReason == 0) session->termReason = kTermConnectionLost;
    }
    // If the sign-off send already recorded reason 1, this call keeps that reason and returns
    // early without aborting the connection or resetting the state.
    SmAbortSession(session, kTermOrderly);
    // This sets idle explicitly because the abort above may have returned early.
    session->sessionState = kStateIdle;
    return SM_RC_NO_PROXY_SUPPORT;
  }

  // Conversion is switched on only when the server reports the character set opposite to the
  // host's; with ebcdicHost false, only an EBCDIC server sets it. Any other charset value leaves
  // convertText at 0.
  if ((charset == kCharsetEbcdic && !ebcdicHost) || (charset == kCharsetAscii && ebcdicHost)) {
    session->convertText = 1;
  }
  return SM_RC_OK;
}

int SmStartProxySession(SessionDesc* session, const char* id, int idLength) {
  // The ID's data length and the verb's total length are 16-bit fields.
  if (idLength < 0 || idLength > 0xFFFF - kStartFixedLen) return SM_RC_SESSION_ERROR;
  const int verbLen = idLength + kStartFixedLen;
  VerbPtr verb = allocVerb(static_cast<std::size_t>(verbLen));
  if (!verb) {
    VZ_TRACE("Out of memory.\n");
    return SM_RC_SESSION_ERROR;
  }
  SetTwo(verb.get() + kVerbLengthOffset, static_cast<uint32_t>(verbLen));
  verb[kVerbCodeOffset] = kVerbStartProxy;
  verb[kVerbMagicOffset] = kVerbMagic;
  verb[kVerbShortHeader] = 0;
  SetTwo(verb.get() + kStartIdPairOffset, 0);  // the ID's data offset, then its length
  SetTwo(verb.get() + kStartIdPairOffset + 2, static_cast<uint32_t>(idLength));
  if (idLength > 0) {
    std::memcpy(verb.get() + kStartIdOffset, id, static_cast<std::size_t>(idLength));
  }
  verb[static_cast<std::size_t>(kStartIdOffset + idLength)] = 0;

  // Sent through the connection directly: no trace line and no check of termReason first.
  int sent = -1;
  // With no connection object, sent stays -1 and the verb is treated as unsent.
  if (session->link.connection != nullptr) {
    sent = session->link.send(session->link.connection, verb.get(), verbLen);
    // A failed flush means the verb never left: a failed send.
    if (session->link.flush(session->link.connection) != 0) sent = -1;
  }
  // As in the identify exchange, an end recorded during the send also fails the step, and reason 1
  // fills in only when none is set.
  if (sent != 0 || session->termReason != 0) {
    if (session->termReason == 0) session->termReason = kTermConnectionLost;
    return SM_RC_SESSION_ERROR;
  }
  // The verb is released before blocking on the reply.
  verb.reset();

  int replyLen = 0;
  unsigned char* reply = SmRecvVerb(session, &replyLen);
  if (reply == nullptr) {
    VZ_TRACE("Protocol error, no response sent.\n");
    return SM_RC_SESSION_ERROR;
  }
  // A reply with the wrong code returns without ending the session, unlike a reply too short to
  // hold the status byte.
  if (VerbCode(reply) != kVerbStartProxyReply) return SM_RC_COMM_ERROR;
  unsigned char status = 0;
  if (!VerbView(reply, replyLen).byteAt(kStartStatusOffset, &status)) {
    VZ_TRACE("Start session response too short (%d bytes).\n", replyLen);
    SmAbortSession(session, kTermProtocol);
    return SM_RC_SESSION_ERROR;
  }
  const int rc = startStatusToRc(status);
  // Only an accepted status advances the state; refusals leave it as the identify step set it.
  if (rc == SM_RC_OK) session->sessionState = kStateProxyStarted;
  return rc;
}

void processExpiredPswdResp(SessionDesc* session, char* text, int length) {
  // A negative length is read as an empty text, which has no '!' and so is only traced.
  std::string_view all(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  all = all.substr(0, all.find('\0'));  // a terminator inside the length ends the text

  const std::size_t bang = all.find('!');
  if (bang == std::string_view::npos) {
    // The traced copy is built only when tracing is on; otherwise an empty string is printed.
    const std::string shown = debug != nullptr ? traceSafe(all) : std::string();
    VZ_TRACE("Bad response from server (%.*s).\n", static_cast<int>(shown.size()), shown.data());
    return;
  }
  const std::string_view before = all.substr(0, bang);
  // Only the part before the first '!' is tested, so "LOCALHOST!x" also counts as local.
  if (before.starts_with("LOCAL")) {
    session->sessionState = kStateExpiredLocal;
    session->updateServer[0] = '\0';
    session->updatePort[0] = '\0';
    VZ_TRACE("Password expired on the local machine.\n");
    return;
  }
  const std::string_view after = all.substr(bang + 1);
  // The split is at the first colon after the '!': for "abc!h:1:2", updateServer gets "h" and
  // updatePort gets "1:2".
  const std::size_t colon = after.find(':');
  if (colon == std::string_view::npos) {
    const std::string shown = debug != nullptr ? traceSafe(before) : std::string();
    VZ_TRACE("Bad hostname and port from server (%.*s).\n", static_cast<int>(shown.size()),
             shown.data());
    return;
  }
  // Each part is cut to fit its field before the state changes, so a long host still yields state
  // 5.
  boundedCopy(session->updateServer, after.substr(0, colon));
  boundedCopy(session->updatePort, after.substr(colon + 1));
  session->sessionState = kStateExpiredRemote;
  VZ_TRACE("Password expired, connect to %s on %s to update.\n",
           traceSafe(session->updateServer).c_str(), traceSafe(session->updatePort).c_str());
}
