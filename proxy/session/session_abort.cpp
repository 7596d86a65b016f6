// Ending a session (module smutil).
#include "session/session_abort.h"

int SmAbortSession(SessionDesc* session, int reason) {
  if (session->termReason != 0) return 0;  // only the first reason counts
  session->termReason = reason;
  if (session->link.connection != nullptr && session->link.abort != nullptr) {
    session->link.abort(session->link.connection);
  }
  session->sessionState = kStateIdle;
  return 0;
}
