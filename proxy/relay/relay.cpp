// The back half both relays share (module vozarudu).
#include "relay/relay.h"

#include "audit/audit_record.h"
#include "base/trace.h"
#include "page/error_page.h"
#include "relay/connection.h"
#include "relay/transfer.h"
#include "session/session.h"

static constexpr const char* kTraceModule = "vozarudu";

int relayToServer(RelayKind kind, char* target, const RequestLineMaker& makeLine) {
  RelaySession session(createSession());
  if (session.get() == nullptr) {
    reportError(kind == RelayKind::kGet ? "Out of Memory!"
                                        : "<B> No Memory Avaiable for session layer</b> ",
                0);
    return -1;
  }

  const int rc = openConnection(session.get(), target);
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
  const int result = transferData(session.get(), line.c_str(), page.c_str());
  // The one place a second page follows a first: a page that could not be allocated was
  // reported by transferData, and the relay adds the page for its result, as described.
  if (result != 0) reportError("", result);
  return result;
}
