// The server connection of a relay (module vozarudu).
#include "relay/connection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "audit/audit_record.h"
#include "base/bounded_copy.h"
#include "base/error_log.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"
#include "config/password_file.h"
#include "config/user_credentials.h"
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

// The 403 page of VOZARUDU_USER_CREDENTIALS=require for a web user who cannot log on as
// themselves; it leads to the setup form, where they can store their own ID and password.
void refuseWithoutOwnCredentials(const char* webUser) {
  if (webUser == nullptr || webUser[0] == '\0') {
    logProblem("a request without REMOTE_USER was refused: each web user must log on as "
               "themselves here");
    reportErrorStatus(403,
                      "This proxy lets each web user act on the servers only with an "
                      "administrator ID of their own, and the web server did not say who you "
                      "are (no REMOTE_USER): it must ask for a login in front of the proxy.  "
                      "Nothing was sent to the server.",
                      0);
    return;
  }
  reportErrorf(403,
               "This proxy lets each web user act on the servers only with an administrator ID "
               "of their own, and the web user %s has none stored.  Nothing was sent to the "
               "server.<br>\n<a href=\"?CONFIG=1\">Set your own administrator ID and "
               "password in the setup form</a>\n",
               webUser);
}

// The credentials the session logs on with, as VOZARUDU_USER_CREDENTIALS says: off, the shared
// ones; prefer, the web user's own where they are stored, else the shared ones; require, the web
// user's own or none. Returns 0 with `cred` filled and `*own` saying whose they are; the shared
// file reader's nonzero result; or kTargetRefused after the error page.
int readLogonCredentials(SessionDesc* session, PswdCredentials& cred, bool* own) {
  *own = false;
  UserCredentialsMode mode;
  if (!userCredentialsMode(&mode)) {
    reportErrorStatus(500,
                      "The proxy's setting VOZARUDU_USER_CREDENTIALS is not one of off, prefer "
                      "or require; nothing was done.",
                      0);
    return kTargetRefused;
  }
  if (mode != UserCredentialsMode::kOff) {
    const char* webUser = std::getenv("REMOTE_USER");
    if (webUser != nullptr && webUser[0] != '\0') {
      const int rc = psReadUserPswdFile(webUser, cred.id, cred.password);
      if (rc == 0) {
        *own = true;
        VZ_TRACE("Logging on with the web user's own credentials, ID (%s)\n",
                 traceSafe(cred.id).c_str());
        return 0;
      }
      if (rc == kUserPathTooLong) {
        reportErrorStatus(403,
                          "Your web user name is too long to hold credentials of its own on "
                          "this host (once encoded for a file name it is longer than the file "
                          "system allows).  Nothing was sent to the server.",
                          0);
        return kTargetRefused;
      }
      secureZero(cred.id, sizeof cred.id);
      secureZero(cred.password, sizeof cred.password);
      VZ_TRACE("The web user has no credentials of their own (rc = %i)\n", rc);
    }
    if (mode == UserCredentialsMode::kRequire) {
      refuseWithoutOwnCredentials(webUser);
      return kTargetRefused;
    }
  }
  const int readRc = psReadPswdFile(cred.id, cred.password);
  if (readRc != 0) {
    VZ_TRACE("Unable to read password file rc = %i", readRc);
    if (readRc == -1) explainUnreadableCredentials(session->tcpErrorText);
    return readRc;
  }
  VZ_TRACE("Logging on with the shared credentials, ID (%s)\n", traceSafe(cred.id).c_str());
  return 0;
}

}  // namespace

int planConnection(SessionDesc* session, char* target, ConnectionPlan* plan) {
  if (target == nullptr) {
    VZ_TRACE("URL is null!");
    return -1;
  }
  PswdCredentials& cred = plan->cred;
  if (const int readRc = readLogonCredentials(session, cred, &plan->own); readRc != 0) {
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

  auditNoteCredentials(cred.id, plan->own);
  plan->host = server.host;
  plan->port = server.port;
  boundedCopy(plan->portDigits, server.portDigits);
  return 0;
}

int openPlannedSession(SessionDesc* session, const ConnectionPlan& plan) {
  // openSession changes the ID and password in place.
  PswdCredentials cred;
  boundedCopy(cred.id, plan.cred.id);
  boundedCopy(cred.password, plan.cred.password);
  VZ_TRACE("Opening a session with (%s):(%s)\n", traceSafe(plan.host).c_str(),
           traceSafe(plan.port).c_str());
  return openSession(session, plan.host, plan.port, cred.id, cred.password);
}

int openConnection(SessionDesc* session, char* target) {
  ConnectionPlan plan;
  if (const int rc = planConnection(session, target, &plan); rc != 0) return rc;
  return openPlannedSession(session, plan);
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

void RelaySession::replace(SessionDesc* session, bool connected) {
  destroySession(session_);
  session_ = session;
  connected_ = connected;
}

SessionDesc* RelaySession::release() {
  SessionDesc* session = session_;
  session_ = nullptr;
  connected_ = false;
  return session;
}
