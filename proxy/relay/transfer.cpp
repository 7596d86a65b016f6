// Connection set-up, page transfer and farewell between the relays and the server session.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "cgi/allow_list.h"
#include "cgi/audit.h"
#include "cgi/frontend.h"
#include "cgi/header_blanking.h"
#include "cgi/html_escape.h"
#include "cgi/relay.h"
#include "cgi/response.h"
#include "config/password_file.h"
#include "net/io_wait.h"
#include "session/command_exchange.h"

static constexpr const char* kTraceModule = "vozarudu";

char* formatRequestLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int needed = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (needed < 0) return nullptr;
  char* line = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed) + 1));
  if (line == nullptr) return nullptr;
  va_start(ap, fmt);
  std::vsnprintf(line, static_cast<std::size_t>(needed) + 1, fmt, ap);
  va_end(ap);
  return line;
}

int openConnection(SessionDesc* session, char* target) {
  if (target == nullptr) {
    VZ_TRACE("URL is null!");
    return -1;
  }
  PswdCredentials cred;
  const int readRc = psReadPswdFile(cred.id, cred.password);
  if (readRc != 0) {
    VZ_TRACE("Unable to read password file rc = %i", readRc);
    if (readRc == -1) explainUnreadableCredentials(session->tcpErrorText);
    return readRc;
  }

  CleanURL(target);
  VZ_TRACE("Server URL is (%s)\n", traceSafe(target).c_str());

  // Whatever stands before the first "//" (normally a scheme) is dropped.
  char* host = target;
  if (char* slashes = std::strstr(target, "//"); slashes != nullptr) {
    VZ_TRACE("Dected // in url removing http://\n");
    host = slashes + 2;
  }
  // An IPv6 address is written in brackets; its port follows the closing bracket.
  char* colon = nullptr;
  if (host[0] == '[') {
    char* close = std::strchr(host, ']');
    if (close != nullptr && close[1] == ':') colon = close + 1;
  } else {
    colon = std::strchr(host, ':');
  }
  if (colon == nullptr) {
    VZ_TRACE("Server ll address is null.\n");
    explainMissingPort(session->tcpErrorText, host);
    return -1;
  }
  *colon = '\0';
  char* port = colon + 1;

  // The port is the digits after the colon, with blanks around them ignored (a hand-edited
  // setting may end in one); a path may follow them, nothing else. A number outside 1..65535
  // would otherwise be cut to 16 bits and reach some other port.
  port += std::strspn(port, " \t");
  const std::size_t digits = std::strspn(port, "0123456789");
  const std::size_t end = digits + std::strspn(port + digits, " \t");
  char portDigits[8] = "";
  if (digits < sizeof portDigits) {
    std::memcpy(portDigits, port, digits);
    portDigits[digits] = '\0';
  }
  const int portValue = parsePortNumber(portDigits);
  if (portValue == 0 || (port[end] != '\0' && port[end] != '/')) {
    VZ_TRACE("Port (%.40s) is not a number from 1 to 65535; request refused.\n",
             traceSafe(std::string_view(port, strnlen(port, 40))).c_str());
    char shown[200];
    htmlTextInto(shown, port);
    char message[400];
    boundedFormat(message, "The port of the server address (%s) is not a number from 1 to 65535.",
                  shown);
    reportErrorStatus(400, message, 0);
    return kTargetRefused;
  }

  // The audit line names the server as it is connected to, not the text the request gave.
  auditSetServer(host, portDigits);

  if (serverAllowed(host, portValue) == 0) {
    char address[300];
    formatServerAddress(address, host, portDigits);
    VZ_TRACE("Server %s is not in VOZARUDU_ALLOWED_SERVERS; request refused.\n",
             traceSafe(address).c_str());
    char shown[1200];
    htmlTextInto(shown, address);
    char message[1400];
    boundedFormat(message, "The server %s is not allowed by this proxy's configuration.", shown);
    reportErrorStatus(403, message, 0);
    return kTargetRefused;
  }

  VZ_TRACE("Opening a session with (%s):(%s)\n", traceSafe(host).c_str(), traceSafe(port).c_str());
  return openSession(session, host, port, cred.id, cred.password);
}

void reportServerTimedOut(const char* host) {
  cgiResponse().timedOut = 1;
  char text[400];
  boundedFormat(text, "%s did not responsed in a resonable time.\n", host);
  VZ_TRACE("Timed out waiting %s.\n", ioTimeoutWait());
  reportErrorStatus(504, text, SM_RC_SESSION_ERROR);
}

void reportOpenFailure(SessionDesc* session, int rc) {
  if (rc == kTargetRefused) return;
  if (ioTimedOut()) {
    reportServerTimedOut(session->serverName);
    return;
  }
  // Once the server was reached, whatever went wrong in the identify, start or logon exchange
  // is the server's doing (a broken reply, a refused logon): the gateway's failure, 502. Before
  // that (credentials that cannot be read) the page chooses its own status.
  const bool serverReached = session->link.connection != nullptr;
  reportErrorStatus(serverReached ? 502 : 0, session->tcpErrorText, rc);
}

int transferData(SessionDesc* session, const char* requestLine) {
  const std::size_t lineLength = std::strlen(requestLine);
  // The relays bound the line far below this; a longer one cannot be framed as an int length.
  if (lineLength > static_cast<std::size_t>(INT32_MAX)) {
    reportError("Command issued against the server failed.\n", 0);
    return 0;
  }
  sendCmdToServer(session, requestLine, static_cast<int>(lineLength));

  int32_t pageSize = 0;
  const int rc = getCmdReturnCode(session, &pageSize);
  VZ_TRACE_RAW("(%s, %i)Command Response rc = %i amount to recieve %i\n", kTraceModule, __LINE__,
               rc, pageSize);
  if (rc != 0) {
    VZ_TRACE("Command Issued against server failed!\n Command Issued: %s\n",
             traceSafe(requestLine, true).c_str());
    if (ioTimedOut()) {
      reportServerTimedOut(session->serverName);
    } else {
      reportErrorStatus(502, "Command issued against the server failed.\n", 0);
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
      reportServerTimedOut(session->serverName);
    } else {
      reportErrorStatus(502, "Error reading page from QARN server.  Recieve of page aborted", 0);
    }
    stopTracing();
    return 0;
  }

  VZ_TRACE("Sending proxy meta tags.\n");
  std::fputs("Content-type: text/html\n", stdout);
  std::printf("Proxy: VOZARUDU/%s\n\n\n", productVer);
  noteHeaderSent(200);
  writeSettingsSavedNotice(stdout);

  char* text = reinterpret_cast<char*>(page.get());
  blankServerHeaders(text, static_cast<std::size_t>(received));

  VZ_TRACE_RAW("(%s, %i)recieved %i cleaned: %s\n", kTraceModule, __LINE__, received, text);
  VZ_TRACE_RAW("(%s, %i)<-----------END--------------->\n", kTraceModule, __LINE__);
  if (debug != nullptr) std::fflush(debug);

  errno = 0;
  const std::size_t written = std::fwrite(page.get(), 1, static_cast<std::size_t>(received), stdout);
  const int writeErrno = errno;
  VZ_TRACE_RAW("(%s, %i)fwrite returned; rc=%d amt=%d errno=%d\n", kTraceModule, __LINE__,
               static_cast<int>(written), received, writeErrno);
  // A browser that went away shows here (SIGPIPE is ignored): the write fails with EPIPE, and
  // the relay still signs off to the server.
  errno = 0;
  if (written != static_cast<std::size_t>(received) || std::fflush(stdout) != 0) {
    VZ_TRACE("Writing the page to the browser failed; errno=%d\n",
             errno != 0 ? errno : writeErrno);
  }
  if (debug != nullptr) std::fflush(debug);
  return 0;
}

int closeConnection(SessionDesc* session) {
  sendCmdToServer(session, "BYE", 3);
  return closeSession(session);
}

RelaySession::~RelaySession() {
  if (session_ == nullptr) return;
  if (connected_) closeConnection(session_);
  destroySession(session_);
}

int relayRequestLine(SessionDesc* session, const char* line) {
  VZ_TRACE_RAW("We are open and ready to recieve data from the other side\nWith the following "
               "request (%s)",
               traceSafe(line, true).c_str());
  const int rc = transferData(session, line);
  if (rc != 0) reportError("", rc);
  return rc;
}
