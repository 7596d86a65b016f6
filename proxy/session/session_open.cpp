// Opening a secure proxy session (module smsess).
#include <cstdlib>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "cipher/ebcdic.h"
#include "session/logon.h"
#include "session/proxy_verbs.h"
#include "session/session.h"

static constexpr const char* kTraceModule = "smsess";

namespace {

// Brings `text` (length bytes, NUL-terminated in a buffer the caller may have changed) into the
// server's character set in place. On an EBCDIC host the ASCII form may be longer (a line end
// becomes two bytes) and is cut to the buffer's current length. Returns the new length.
int toServerCharset(char* text, int length) {
  if constexpr (!ebcdicHost) {
    convertWebAsciitoEbcdic(text, length);
    return length;
  } else {
    int newLength = length;
    char* ascii = convertEbcdictoWebAscii(text, length, &newLength);
    if (ascii == nullptr) return length;
    if (newLength > length) newLength = length;
    std::memcpy(text, ascii, static_cast<std::size_t>(newLength));
    text[newLength] = '\0';
    std::free(ascii);
    return newLength;
  }
}

}  // namespace

int openSession(SessionDesc* session, char* host, char* port, char* id, char* password) {
  if (session == nullptr) return SM_RC_SESSION_ERROR;

  // Opening again on a descriptor that has a connection (a reopen, or a second open) starts
  // afresh: the old connection object is closed and released before the new one takes its
  // place, and the old session's end, key and state do not carry over.
  if (session->link.connection != nullptr) {
    tcpRelease(session->link.connection);
    session->link.connection = nullptr;
  }
  session->termReason = 0;
  session->connectFailure = 0;
  session->secure = 0;
  secureZero(&session->sessionKey, sizeof session->sessionKey);
  session->sessionState = kStateIdle;

  char empty[] = "";
  int rc;
  if (host != nullptr) {
    if (port == nullptr) port = empty;
    boundedCopy(session->serverName, host);
    boundedCopy(session->serverPort, port);
    VZ_TRACE("Opening session to %s:%s\n", traceSafe(host).c_str(), traceSafe(port).c_str());
    rc = tcpOpen(host, port, &session->link, session->tcpErrorText,
                 sizeof session->tcpErrorText, &session->connectFailure);
  } else {
    VZ_TRACE("Reopening Session...\n");
    rc = tcpOpen(session->serverName, session->serverPort, &session->link, session->tcpErrorText,
                 sizeof session->tcpErrorText, &session->connectFailure);
  }
  if (rc != 0) {
    if (session->tcpErrorText[0] != '\0') {
      VZ_TRACE_RAW("(%s, %i)Tcp Session Error -> %s.\n", kTraceModule, __LINE__,
                   traceSafe(session->tcpErrorText, true).c_str());
    }
    VZ_TRACE("Unable to open session. rc = %i\n", rc);
    return SM_RC_SESSION_ERROR;
  }

  VZ_TRACE("Sending Identify message.\n");
  rc = SmSendIdenity(session);
  if (rc != SM_RC_OK) {
    VZ_TRACE("Failure identifying the server. rc = %i\n", rc);
    return rc;
  }

  int idLength = static_cast<int>(std::strlen(id));
  if (session->convertText) idLength = toServerCharset(id, idLength);

  VZ_TRACE("Starting the proxy session.\n");
  rc = SmStartProxySession(session, id, idLength);
  if (rc != SM_RC_OK || session->termReason != 0) {
    VZ_TRACE("Session terminated or proxy session failed. rc=%i termReason = %i.\n", rc,
             session->termReason);
    return rc != SM_RC_OK ? rc : SM_RC_SESSION_ERROR;
  }

  VZ_TRACE("Going secure.\n");
  StrUpper(password);
  int passwordLength = static_cast<int>(std::strlen(password));
  if (session->convertText) passwordLength = toServerCharset(password, passwordLength);
  rc = SmAuthenticate(session, password, passwordLength);
  if (rc == SM_RC_OK && session->termReason == 0) {
    session->sessionState = kStateReady;
    return SM_RC_OK;
  }
  if (session->sessionState == kStateExpiredLocal ||
      session->sessionState == kStateExpiredRemote) {
    return SM_RC_RETRY;
  }
  VZ_TRACE("Session terminated during authenticate stage; rc = %i.\n", rc);
  return rc != SM_RC_OK ? rc : SM_RC_FAILED;
}
