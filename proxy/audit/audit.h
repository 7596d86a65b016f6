// The audit log (module vozarudu): one line per request saying who did what through the proxy.
//
// Every web user acts on the server as the one proxy administrator of the password file, so the
// server cannot tell people apart; the web server can (REMOTE_USER), and the proxy writes it
// down here. The line is a JSON object (JSON Lines), appended to the file named by
// VOZARUDU_AUDIT_LOG and/or sent to syslog when VOZARUDU_AUDIT_SYSLOG is "authpriv" or
// "daemon" (ident "vozarudu", priority info). Both unset: nothing is written.
//
// The request's record is process-wide; the relays and pages fill it in through the small calls
// below while the request runs, and AuditRequest (held by main) writes it once when the request
// ends, whichever way main returns. The record holds names and addresses only: never a password,
// a key, a form value or page content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cgi/query.h"
#include "config/options_file.h"
#include "session/session.h"

// Longest audit line in bytes, the line feed included. Values that would make a line longer are
// cut and end with kAuditCutMarker, so a line is always whole JSON.
inline constexpr std::size_t kAuditMaxLine = 8192;
inline constexpr const char* kAuditCutMarker = "...[cut]";

// The request kind, unless one was set already: the first kind wins, so the page that a setup
// shows afterwards (a relay or the jump page) does not change what the request was. When none is
// set, the kind follows REQUEST_METHOD ("get", "post", "other") or is "cmdline" from a shell.
void auditSetKind(const char* kind);

// Notes a proxy command about to run: JUMP, SETUP and CONFIG set the kinds "jump", "setup" and
// "config"; other names are ignored.
void auditNoteCommand(const char* commandName);

// The relay's target: `server` as the user wrote it (or the default "server:port"), and the page
// path and form-field names from `list`, whose first SERVER and URL pairs are the target and not
// fields. A null `list` means the default server's page "/". `percentEncoded` says the values are
// still encoded as the browser sent them (a POST body); copies are decoded, never the originals.
void auditSetRelay(const char* server, const QueryPair* list, bool percentEncoded);

// The server as the connection set-up took the target apart: the host and port it connects to,
// after the target's last decoding and its "//" rule. Replaces what auditSetRelay recorded, so
// that the line names the server the proxy talked to, not a text that decodes to another one.
void auditSetServer(const char* host, const char* port);

// The session's outcome after openConnection: its return code and termination reason, unless the
// response record holds one already, and the address the connection reached, when it did.
void auditNoteSession(const SessionDesc* session, int rc);

// Watches a web setup: made before the form is applied, with the working credentials and
// options that the form changes in place; record() then notes the names of the settings that
// differ ("ID", "PSWD", "CGIURL", "DADDRESS", "DPORT"), never their values. The copy of the old
// password it keeps is wiped when the watch goes.
class AuditSetupWatch {
 public:
  AuditSetupWatch(const char* id, const char* password, const ProxyOptions& options);
  ~AuditSetupWatch();
  AuditSetupWatch(const AuditSetupWatch&) = delete;
  AuditSetupWatch& operator=(const AuditSetupWatch&) = delete;
  void record() const;

 private:
  const char* id_;
  const char* password_;
  const ProxyOptions& options_;
  char oldId_[kFieldSize];
  char oldPassword_[kFieldSize];
  ProxyOptions oldOptions_;
};

// The request's audit record for main. Construction starts the clock, reads REMOTE_USER,
// REMOTE_ADDR and REQUEST_METHOD (or, from a shell, the names of the options on the command
// line), and puts a counting layer under standard output so that the bytes sent to the browser
// are known; the output itself is unchanged. Destruction flushes standard output, fills
// cgiResponse().bytesSent and writes the line. A log that cannot be written is reported once on
// standard error and never stops or changes the request.
class AuditRequest {
 public:
  AuditRequest(int argc, char** argv);
  ~AuditRequest();
  AuditRequest(const AuditRequest&) = delete;
  AuditRequest& operator=(const AuditRequest&) = delete;
};

// How long a request waits at most for a syslog daemon whose queue is full (milliseconds, and
// never past the request's deadline).
inline constexpr int kSyslogWaitMs = 100;

// Sends `line` (its line feed dropped) as one message to the syslog socket `socketPath` (a
// datagram socket, or a stream socket with the message ended by a NUL byte), with `facility`
// (LOG_AUTHPRIV, LOG_DAEMON), priority info and the ident "vozarudu". A daemon that does not
// take the message at once is waited for at most `waitMs` milliseconds; then the message is lost
// (the file log is the complete one). 0, or -1 with errno set (EAGAIN when it was lost so).
int auditSendSyslog(const char* socketPath, int facility, std::string_view line,
                    int waitMs = kSyslogWaitMs);

// Appends `value` to `out` as a JSON string, quotes included: quote, backslash and control
// characters escaped, valid UTF-8 kept, every byte that is not part of valid UTF-8 written as
// \u00XX. When the quoted string would be longer than `maxBytes` (at least 16), it is cut
// between characters and ends with kAuditCutMarker inside the quotes.
void auditJsonString(std::string& out, std::string_view value, std::size_t maxBytes);
