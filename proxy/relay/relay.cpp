// The back half both relays share (module vozarudu).
#include "relay/relay.h"

#include "audit/audit_record.h"
#include "base/trace.h"
#include "page/error_page.h"
#include "relay/connection.h"
#include "relay/session_pool.h"
#include "relay/transfer.h"
#include "session/session.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr const char* kOutcomeUnknown =
    "The server closed the proxy's kept session after the form was sent and before it "
    "answered: the command may or may not have been carried out.  It was not sent again; look "
    "on the server whether it took effect before sending it again.";

// A new session in `session`, opened as `plan` says; 0, or openSession's code after the page
// for it.
int openFresh(RelaySession& session, const ConnectionPlan& plan) {
  session.replace(createSession(), false);
  if (session.get() == nullptr) {
    reportError("Out of Memory!", 0);
    return -1;
  }
  const int rc = openPlannedSession(session.get(), plan);
  auditNoteSession(session.get(), rc, false);
  if (rc != 0) {
    reportOpenFailure(session.get(), rc);
    return rc;
  }
  session.markConnected();
  return 0;
}

}  // namespace

int relayToServer(RelayKind kind, char* target, const RequestLineMaker& makeLine) {
  RelaySession session(createSession());
  if (session.get() == nullptr) {
    reportError(kind == RelayKind::kGet ? "Out of Memory!"
                                        : "<B> No Memory Avaiable for session layer</b> ",
                0);
    return -1;
  }

  ConnectionPlan plan;
  int rc = planConnection(session.get(), target, &plan);
  bool reused = false;
  if (rc == 0 && sessionKeepingOn()) {
    if (SessionDesc* kept = takeKeptSession(plan.host, plan.portDigits, plan.cred.id)) {
      session.replace(kept, false);
      reused = true;
    }
  }
  if (rc == 0 && !reused) rc = openPlannedSession(session.get(), plan);
  auditNoteSession(session.get(), rc, rc == kTargetRefused);
  if (kind == RelayKind::kGet) {
    VZ_TRACE("openConnection return %i.\n", rc);
  } else {
    VZ_TRACE("openConnection return %i", rc);
  }
  if (rc != 0) {
    reportOpenFailure(session.get(), rc);
    return -1;
  }
  session.markConnected();

  WipedString line;
  std::string page;
  if (!makeLine(line, page)) return -1;
  VZ_TRACE_RAW("We are open and ready to recieve data from the other side\nWith the following "
               "request (%s)",
               traceSafe(line.c_str(), true).c_str());
  TransferOutcome outcome;
  int result = transferDataOn(session.get(), line.c_str(), page.c_str(), reused, &outcome);
  if (outcome.noAnswer) {
    // The kept session was closed by the server while it waited: a page is asked for again on
    // a new session; a form is never sent twice.
    session.replace(session.release(), false);  // nothing to say goodbye to
    if (kind == RelayKind::kPost) {
      VZ_TRACE("The kept session ended before the server answered the form; not sent again.\n");
      auditNoteOutcome("unknown");
      reportErrorStatus(502, kOutcomeUnknown, 0);
      return 0;
    }
    VZ_TRACE("The kept session ended before the server answered; asking on a new session.\n");
    if (openFresh(session, plan) != 0) return -1;
    result = transferDataOn(session.get(), line.c_str(), page.c_str(), false, &outcome);
  }
  // The one place a second page follows a first: a page that could not be allocated was
  // reported by transferData, and the relay adds the page for its result, as described.
  if (result != 0) reportError("", result);
  if (outcome.sessionUsable && sessionKeepingOn()) {
    keepSession(session.release(), plan.host, plan.portDigits, plan.cred.id);
  }
  return result;
}
