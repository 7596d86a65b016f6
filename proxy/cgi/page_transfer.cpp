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
#include "cgi/frontend.h"
#include "cgi/header_blanking.h"
#include "cgi/relay.h"
#include "cgi/response.h"
#include "config/password_file.h"
#include "session/command_exchange.h"

// Turns a server URL and a request line into one exchange with the server: openConnection reads
// the credentials and opens the session, transferData sends the line, reads the announced page and
// writes it to standard output behind the CGI headers, and closeConnection says BYE before
// closing. relayRequestLine wraps transferData for the relays, and RelaySession's destructor does
// the closing and destroying. A page is read only after getCmdReturnCode has answered 0, and its
// size is checked against kMaxPageSize before anything is allocated.
static constexpr const char* kTraceModule = "vozarudu";

// The first vsnprintf only measures (a null buffer of size 0); the va_list is restarted because
// that pass used it up. For fmt "GET %s" with "/a", needed is 6 and 7 bytes are allocated. An
// encoding error (negative count) or a failed malloc gives null.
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

// A nonzero code from the password file is returned unchanged, and only -1 also fills
// tcpErrorText. On success `target` is changed in place: CleanURL runs on it and the port's colon
// becomes a terminator.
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
  VZ_TRACE("Server URL is (%s)\n", target);

  // Whatever stands before the first "//" (normally a scheme) is dropped.
  char* host = target;
  if (char* slashes = std::strstr(target, "//"); slashes != nullptr) {
    VZ_TRACE("Dected // in url removing http://\n");
    host = slashes + 2;
  }
  char* colon = std::strchr(host, ':');
  if (colon == nullptr) {
    VZ_TRACE("Server ll address is null.\n");
    explainMissingPort(session->tcpErrorText, host);
    return -1;
  }
  *colon = '\0';
  char* port = colon + 1;
  VZ_TRACE("Opening a session with (%s):(%s)\n", host, port);
  return openSession(session, host, port, cred.id, cred.password);
}

// Most failures write an error page and still return 0; only an oversized page or a failed
// allocation returns -1, which relayRequestLine passes on to reportError.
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
    VZ_TRACE("Command Issued against server failed!\n Command Issued: %s\n", requestLine);
    reportErrorStatus(502, "Command issued against the server failed.\n", 0);
    return 0;
  }

  // A size beyond the bound is refused before anything is allocated for it.
  if (pageSize > kMaxPageSize) {
    VZ_TRACE("Memory allocation failed! Amt = %d\n", pageSize);
    reportErrorStatus(502, "Unable to allocate a memory!", 0);
    return -1;
  }

  // A size of zero or less announces no page: nothing to allocate, and the read fails.
  MallocPtr<unsigned char> page;
  int received = 0;
  if (pageSize > 0) {
    // One zeroed byte more than the page keeps the text terminated for the %s trace below, even
    // when all pageSize bytes arrive.
    page.reset(static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(pageSize) + 1, 1)));
    if (page == nullptr) {
      VZ_TRACE("Memory allocation failed! Amt = %d\n", pageSize);
      reportError("Unable to allocate a memory!", 0);
      return -1;
    }
    received = getCmdOutput(session, page.get(), pageSize);
  }
  // getCmdOutput answers SM_RC_COMM_ERROR (8) when the session is no longer ready; that is no
  // page either.
  if (received < 1 || (received == SM_RC_COMM_ERROR && session->sessionState != kStateReady) ||
      received > pageSize) {
    VZ_TRACE_RAW("(%s, %i)TCP/IP read error! amt = %i\n", kTraceModule, __LINE__, received);
    reportErrorStatus(502, "Error reading page from QARN server.  Recieve of page aborted", 0);
    stopTracing();
    return 0;
  }

  VZ_TRACE("Sending proxy meta tags.\n");
  std::fputs("Content-type: text/html\n", stdout);
  // Two further newlines follow the Proxy header; the first one ends the header block.
  std::printf("Proxy: VOZARUDU/%s\n\n\n", productVer);
  noteHeaderSent(200);
  writeSettingsSavedNotice(stdout);

  char* text = reinterpret_cast<char*>(page.get());
  // Only the received bytes are handed over, not the zero byte after them.
  blankServerHeaders(text, static_cast<std::size_t>(received));

  VZ_TRACE_RAW("(%s, %i)recieved %i cleaned: %s\n", kTraceModule, __LINE__, received, text);
  VZ_TRACE_RAW("(%s, %i)<-----------END--------------->\n", kTraceModule, __LINE__);
  if (debug != nullptr) std::fflush(debug);

  // errno is cleared so the traced value belongs to this fwrite; a short write is only traced, and
  // the result stays 0.
  errno = 0;
  const std::size_t written = std::fwrite(page.get(), 1, static_cast<std::size_t>(received), stdout);
  VZ_TRACE_RAW("(%s, %i)fwrite returned; rc=%d amt=%d errno=%d\n", kTraceModule, __LINE__,
               static_cast<int>(written), received, errno);
  if (debug != nullptr) std::fflush(debug);
  return 0;
}

int closeConnection(SessionDesc* session) {
  // BYE goes as 3 bytes with no terminator, and it goes before closeSession; the result is
  // closeSession's.
  sendCmdToServer(session, "BYE", 3);
  return closeSession(session);
}

RelaySession::~RelaySession() {
  if (session_ == nullptr) return;
  // BYE is sent only for a connected session, but any non-null session is destroyed.
  if (connected_) closeConnection(session_);
  destroySession(session_);
}

int relayRequestLine(SessionDesc* session, const char* line) {
  VZ_TRACE_RAW("We are open and ready to recieve data from the other side\nWith the following "
               "request (%s)",
               line);
  const int rc = transferData(session, line);
  // A nonzero result (the -1 cases of transferData) is also handed to reportError, with an empty
  // text.
  if (rc != 0) reportError("", rc);
  return rc;
}
