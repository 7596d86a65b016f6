// The server connection of a relay (module vozarudu): opening an authenticated session to the
// server a request names, and saying goodbye.
#pragma once

#include "config/password_file.h"
#include "session/session.h"

// Opens the session to `target` (writable; decoded here, then taken apart in place as
// splitServerTarget says), logging on with the credentials VOZARUDU_USER_CREDENTIALS chooses:
// the shared password file's, or the web user's (REMOTE_USER) own (config/user_credentials.h).
// Where the web user must have their own and has none, or the setting is not valid, it writes
// the error page (403, 500) and returns kTargetRefused before any connection. Returns
// SM_RC_OK with the session ready; the password file reader's result (-1, or 1 for an ID
// without a password) when the credentials cannot be read; -1 for a null target or one without
// a port (the session's tcpErrorText says what to do, and the response's status is noted as 400);
// kTargetRefused when it refused the target itself (a port that is not 1 to 65535, a server the
// allow-list does not name) and wrote the error page; otherwise openSession's return code. The
// host and port it connects to are recorded for the audit line.
int openConnection(SessionDesc* session, char* target);

// openConnection in two steps, for a relay that may use a kept session or open a second one:
// what to connect to and log on with, and then the session itself.
struct ConnectionPlan {
  char* host = nullptr;        // in the target text
  char* port = nullptr;        // in the target text, as written
  char portDigits[8] = "";     // the port's digits alone
  PswdCredentials cred;        // as read; each logon works on a copy
  bool own = false;            // the web user's own credentials
};

// Everything openConnection does before it connects, with its results (the plan filled on 0).
int planConnection(SessionDesc* session, char* target, ConnectionPlan* plan);

// Connects, identifies, starts and logs on as `plan` says; openSession's return code.
int openPlannedSession(SessionDesc* session, const ConnectionPlan& plan);

// openConnection's result when it wrote the error page itself.
inline constexpr int kTargetRefused = -2;

// Sends the command "BYE" and closes the session; returns closeSession's result.
int closeConnection(SessionDesc* session);

// The error page for a failed openConnection, unless openConnection wrote one itself
// (kTargetRefused): the page for a server that does not answer (status 504) when a wait ran
// out; for a connection that could not be made, the session's error text with a line on what
// happened and what to check (a name that did not resolve, nothing listening on host:port, no
// route), and no way back to a default server that is the one that failed; otherwise the page
// for the session's error text and return code, with status 502 once the server was reached
// (what failed after that is the server's doing).
void reportOpenFailure(SessionDesc* session, int rc);

// The relay's session: destroyed when the holder goes, and signed off with closeConnection
// first once markConnected() has been called (after openConnection succeeded).
class RelaySession {
 public:
  explicit RelaySession(SessionDesc* session) : session_(session) {}
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession();
  SessionDesc* get() const { return session_; }
  void markConnected() { connected_ = true; }
  // Holds `session` (a logged-on one, such as a kept session) instead; the one held so far is
  // destroyed without a farewell.
  void replace(SessionDesc* session, bool connected);
  // Gives the session up to the caller (to be kept); the holder is empty after.
  SessionDesc* release();

 private:
  SessionDesc* session_;
  bool connected_ = false;
};
