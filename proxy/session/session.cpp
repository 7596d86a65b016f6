// Making, closing and releasing the session descriptor (module smsess).
#include "session/session.h"

#include <cstdlib>
#include <new>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "session/session_abort.h"

static constexpr const char* kTraceModule = "smsess";

SessionDesc* createSession() {
  auto* session = new (std::nothrow) SessionDesc{};
  if (session == nullptr) {
    VZ_TRACE_TIGHT("Unable to allocate memory for session desc!\n");
    return nullptr;
  }
  session->verbBuf = static_cast<unsigned char*>(std::calloc(kInitialVerbBufLen, 1));
  if (session->verbBuf == nullptr) {
    VZ_TRACE_TIGHT("Unable to allocate memory for verb buffer!\n");
    delete session;
    return nullptr;
  }
  session->verbBufLen = kInitialVerbBufLen;
  session->sessionState = kStateIdle;
  return session;
}

int closeSession(SessionDesc* session) {
  if (session != nullptr) SmAbortSession(session, kTermOrderly);
  return 0;
}

int destroySession(SessionDesc* session) {
  if (session == nullptr) return 0;
  if (session->termReason == 0) SmAbortSession(session, kTermOrderly);
  // A session that ended on a failed send kept its socket open; this closes it.
  tcpRelease(session->link.connection);
  if (session->verbBuf != nullptr) {
    secureZero(session->verbBuf, static_cast<std::size_t>(session->verbBufLen));
    std::free(session->verbBuf);
  }
  secureZero(session, sizeof *session);  // the session key
  delete session;
  return 0;
}
