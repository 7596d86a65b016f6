// The server connection of a relay (module vozarudu).
#include "relay/connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "audit/audit_record.h"
#include "base/bounded_copy.h"
#include "base/error_log.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"
#include "config/password_file.h"
#include "net/io_wait.h"
#include "net/tcp_stream.h"
#include "page/error_page.h"
#include "page/response.h"
#include "relay/transfer.h"
#include "request/allow_list.h"
#include "request/server_address.h"
#include "session/command_exchange.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// Fills `text` (the session's tcpErrorText) with what the administrator should do, shown under
// the generic internal-error text, and writes the details (file, system error, the process's
// user; never a secret) to the web server's error log.
void explainUnreadableCredentials(std::span<char> text) {
  boundedCopy(text,
              "the proxy's credentials cannot be read: set them in the setup form or from the "
              "shell, and let the web server's account read them");
  // Only the name and the reason go to the log; the file's content never does.
  const std::string path = configPath(kPasswordFileName);
  FILE* probe = openConfigForRead(path);
  const int err = errno;
  if (probe == nullptr) {
    logProblem("cannot read the password file %s: %s (running as user %s)", path.c_str(),
               err == EISDIR  ? "not a regular file"
               : err == ELOOP ? "a symbolic link, which is not followed"
                              : std::strerror(err),
               processUser().c_str());
  } else {
    std::fclose(probe);
    logProblem("the password file %s holds no usable ID and password (running as user %s)",
               path.c_str(), processUser().c_str());
  }
}

// The same for a server address without a port; the request is a bad one (400).
void explainMissingPort(std::span<char> text, const char* target) {
  boundedCopy(text,
              "the server address has no port: ask for host:port (SERVER=myhost:1580), or set "
              "the default server and port in the setup form");
  logProblem("server address without a port: '%s'", logSafe(target != nullptr ? target : "").c_str());
  noteResponseStatus(400);
}

}  // namespace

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

  ServerTarget server;
  const int split = splitServerTarget(target, &server);
  if (split == kTargetNoPort) {
    explainMissingPort(session->tcpErrorText, server.host);
    return -1;
  }
  if (split == kTargetBadPort) {
    reportErrorf(400, "The port of the server address (%s) is not a number from 1 to 65535.",
                 server.port);
    return kTargetRefused;
  }

  // The audit line names the server as it is connected to, not the text the request gave.
  auditSetServer(server.host, server.portDigits);

  if (serverAllowed(server.host, server.portNumber) == 0) {
    const std::string address = serverAddressText(server.host, server.portDigits);
    VZ_TRACE("Server %s is not in VOZARUDU_ALLOWED_SERVERS; request refused.\n",
             traceSafe(address).c_str());
    reportErrorf(403, "The server %s is not allowed by this proxy's configuration.",
                 address.c_str());
    return kTargetRefused;
  }

  VZ_TRACE("Opening a session with (%s):(%s)\n", traceSafe(server.host).c_str(),
           traceSafe(server.port).c_str());
  return openSession(session, server.host, server.port, cred.id, cred.password);
}

namespace {

// What a connection that could not be made means and what to check, by the kind of failure;
// empty when there is nothing more to say than the session's text.
std::string connectAdvice(const SessionDesc& session) {
  const std::string address = serverAddressText(session.serverName, session.serverPort);
  switch (session.connectFailure) {
    case kTcpFailNoAddress:
      return std::string("The name ") + session.serverName +
             " did not resolve to an address: check the server's name in the request or the "
             "default server, and the name service of the web server's host.";
    case kTcpFailRefused:
      return "Nothing listens on " + address +
             ": check that the administration server is running and that " +
             session.serverPort + " is its port.";
    case kTcpFailUnreachable:
      return std::string("There is no route from the web server's host to ") +
             session.serverName + ": check the address and the network between them.";
    default:
      return "";
  }
}

}  // namespace

void reportOpenFailure(SessionDesc* session, int rc) {
  if (rc == kTargetRefused) return;
  if (ioTimedOut()) {
    reportServerTimedOut(session);
    return;
  }
  // The connection itself could not be made: what happened, what to check, and no way back
  // to a default server that is the one not answering.
  if (rc == SM_RC_SESSION_ERROR && session->connectFailure != 0) {
    const std::string advice = connectAdvice(*session);
    SessionFailure failure;
    failure.message = session->tcpErrorText;
    failure.advice = advice.c_str();
    failure.defaultServerFailed = isDefaultServer(session);
    reportSessionFailure(0, failure);
    return;
  }
  // Once the server was reached, whatever went wrong in the identify, start or logon exchange
  // is the server's doing (a broken reply, a refused logon): the gateway's failure, 502. Before
  // that (credentials that cannot be read) the page chooses its own status.
  const bool serverReached = session->link.connection != nullptr;
  reportErrorStatus(serverReached ? 502 : 0, session->tcpErrorText, rc);
}

int closeConnection(SessionDesc* session) {
  // Nothing is read back; a farewell that could not be sent only shows in the trace.
  if (sendCmdToServer(session, "BYE", 3) != SM_RC_OK) VZ_TRACE("The farewell was not sent.\n");
  return closeSession(session);
}

RelaySession::~RelaySession() {
  if (session_ == nullptr) return;
  if (connected_) closeConnection(session_);
  destroySession(session_);
}
