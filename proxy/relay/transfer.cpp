// The page transfer of a relay (module vozarudu): one command to the server, its page back to
// the browser behind the proxy's own header.
#include "relay/transfer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/owners.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "net/io_wait.h"
#include "page/error_page.h"
#include "page/product.h"
#include "page/response.h"
#include "page/templates.h"
#include "relay/header_blanking.h"
#include "request/server_address.h"
#include "session/command_exchange.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr const char* kCommandFailed = "Command issued against the server failed.\n";

// The page for a command the server answered with a return code other than success.
void reportCommandFailure(int rc, const char* page) {
  const char* name = commandRcName(rc);
  if (name == nullptr) {  // a dropped connection, or a code the table does not know
    reportErrorStatus(502, kCommandFailed, 0);
  } else if (std::strcmp(name, "RC_NOTFOUND") == 0) {
    reportErrorf(404, "Command issued against the server failed.\n<br>\n"
                      "The server has no page %s (%s).\n",
                 page, name);
  } else if (std::strcmp(name, "RC_NOAUTH") == 0) {
    reportErrorf(403, "Command issued against the server failed.\n<br>\n"
                      "The server refused the page %s (%s): the proxy's administrator ID lacks "
                      "the authority for it.  Grant it on the server, or store an ID that has "
                      "it in the setup form.\n",
                 page, name);
  } else {
    reportErrorf(502, "Command issued against the server failed.\n<br>\n"
                      "The server answered %s.\n",
                 name);
  }
}

}  // namespace

bool isDefaultServer(const SessionDesc* session) {
  return optsP != nullptr &&
         sameServer(optsP->server, optsP->port, session->serverName, session->serverPort);
}

void reportServerTimedOut(const SessionDesc* session) {
  const std::string text =
      std::string(session->serverName) + " did not responsed in a resonable time.\n";
  VZ_TRACE("Timed out waiting %s.\n", ioTimeoutWait());
  const std::string address = serverAddressText(session->serverName, session->serverPort);
  const std::string setting = ioTimeoutSetting();
  const std::string bound = std::to_string(ioTimeoutSeconds()) + " s (" + setting + ")";
  std::string advice = "The server did not answer in time: ";
  if (setting == kRequestTimeoutSetting) {
    advice += "the request reached its limit of " + bound + " while waiting " + ioTimeoutWait();
  } else {
    advice += "the wait " + std::string(ioTimeoutWait()) + " ran out after " + bound;
  }
  advice += ".  Check that the administration server at " + address +
            " is running and not overloaded, or raise " + setting +
            " in the web server's environment for the program.";
  SessionFailure failure;
  failure.message = text.c_str();
  failure.advice = advice.c_str();
  failure.defaultServerFailed = isDefaultServer(session);
  reportSessionFailure(504, failure);
}

int transferData(SessionDesc* session, const char* requestLine, const char* pagePath) {
  TransferOutcome outcome;
  return transferDataOn(session, requestLine, pagePath, false, &outcome);
}

int transferDataOn(SessionDesc* session, const char* requestLine, const char* pagePath,
                   bool quietWithoutAnswer, TransferOutcome* outcome) {
  *outcome = TransferOutcome{};
  const TcpConn* conn = session->link.connection;
  const std::uint64_t receivedBefore = conn != nullptr ? conn->received : 0;
  const std::size_t lineLength = std::strlen(requestLine);
  // The relays bound the line far below this; a longer one cannot be framed as an int length.
  if (lineLength > static_cast<std::size_t>(INT32_MAX)) {
    reportError(kCommandFailed, 0);
    return 0;
  }
  // A command that did not leave is answered as one the server failed, without waiting for a
  // reply that cannot come.
  int rc = sendCmdToServer(session, requestLine, static_cast<int>(lineLength));
  int32_t pageSize = 0;
  if (rc == SM_RC_OK) rc = getCmdReturnCode(session, &pageSize);
  VZ_TRACE_RAW("(%s, %i)Command Response rc = %i amount to recieve %i\n", kTraceModule, __LINE__,
               rc, pageSize);
  if (rc != 0) {
    VZ_TRACE("Command Issued against server failed!\n Command Issued: %s\n",
             traceSafe(requestLine, true).c_str());
    const bool nothingArrived =
        conn != nullptr && session->link.connection == conn && conn->received == receivedBefore;
    if (quietWithoutAnswer && nothingArrived && ioTimedOut() == 0) {
      outcome->noAnswer = true;
      return 0;
    }
    if (ioTimedOut()) {
      reportServerTimedOut(session);
    } else {
      reportCommandFailure(rc, pagePath);
    }
    return 0;
  }

  // A size beyond the bound is refused before anything is allocated for it.
  if (pageSize > kMaxPageSize) {
    VZ_TRACE("Memory allocation failed! Amt = %d\n", pageSize);
    reportErrorStatus(502, "Unable to allocate a memory!", 0);
    return -1;
  }

  // The buffer grows as the page arrives: an announced size costs nothing until its bytes come.
  // A size of zero or less announces no page, and the read fails.
  unsigned char* receivedPage = nullptr;
  const int received = getCmdPage(session, pageSize, &receivedPage);
  MallocPtr<unsigned char> page(receivedPage);
  if (received == kCmdPageNoMemory) {
    VZ_TRACE("Memory allocation failed! Amt = %d\n", pageSize);
    reportError("Unable to allocate a memory!", 0);
    return -1;
  }
  if (received < 1 || page == nullptr || received > pageSize) {
    VZ_TRACE_RAW("(%s, %i)TCP/IP read error! amt = %i\n", kTraceModule, __LINE__, received);
    if (ioTimedOut()) {
      reportServerTimedOut(session);
    } else {
      reportErrorStatus(502, "Error reading page from QARN server.  Recieve of page aborted", 0);
    }
    suspendTracing();  // tracing stays off for the rest of the request
    return 0;
  }

  outcome->sessionUsable = received == pageSize && session->termReason == 0;
  VZ_TRACE("Sending proxy meta tags.\n");
  CgiHeader header;
  header.proxyVersion = productVer();
  header.end = "\n\n";
  writeCgiHeader(header);
  FILE* out = pageOut();
  writeSettingsSavedNotice(out);

  char* text = reinterpret_cast<char*>(page.get());
  blankServerHeaders(text, static_cast<std::size_t>(received));

  VZ_TRACE_RAW("(%s, %i)recieved %i cleaned: %s\n", kTraceModule, __LINE__, received, text);
  VZ_TRACE_RAW("(%s, %i)<-----------END--------------->\n", kTraceModule, __LINE__);
  if (debug != nullptr) std::fflush(debug);

  errno = 0;
  const std::size_t written = std::fwrite(page.get(), 1, static_cast<std::size_t>(received), out);
  const int writeErrno = errno;
  VZ_TRACE_RAW("(%s, %i)fwrite returned; rc=%d amt=%d errno=%d\n", kTraceModule, __LINE__,
               static_cast<int>(written), received, writeErrno);
  // A browser that went away shows here (SIGPIPE is ignored): the write fails with EPIPE, and
  // the relay still signs off to the server.
  errno = 0;
  if (written != static_cast<std::size_t>(received) || flushPage() != 0) {
    VZ_TRACE("Writing the page to the browser failed; errno=%d\n",
             errno != 0 ? errno : writeErrno);
  }
  if (debug != nullptr) std::fflush(debug);
  return 0;
}

