// The audit record of a request (module vozarudu): who asked the proxy to do what, and how it
// ended, filled in while the request runs through the small calls below. It holds names and
// addresses only: never a password, a key, a form value or page content.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "request/query.h"
#include "session/session.h"

struct AuditRecord {
  timespec startReal{};
  timespec startMono{};
  bool commandLine = false;
  std::optional<std::string> user;     // REMOTE_USER
  std::optional<std::string> addr;     // REMOTE_ADDR
  std::optional<std::string> method;   // REQUEST_METHOD
  std::string kind;                    // empty until a page or the entry decides
  std::optional<std::string> server;   // the server as connected to (or as the request named it)
  std::optional<std::string> address;  // the address the connection reached
  std::optional<std::string> path;
  std::vector<std::string> fields;     // names of a relayed form's fields
  std::vector<std::string> settings;   // names of the settings a setup changed
  std::vector<std::string> options;    // names of the command line's options
  std::optional<std::string> adminId;      // the administrator ID the session logged on with
  std::optional<std::string> credentials;  // whose they were: "own" (the web user's) or "shared"
  std::optional<std::string> outcome;  // "unknown": a command was sent and no answer came
  int sessionRc = 0;                   // the session's return code (SM_RC_*), 0 if none
  int termReason = 0;                  // the session's termination reason, 0 if none
};

// The request's record: the one bound by the request context, or one of the process's own.
AuditRecord& auditRecord();
void bindAuditRecord(AuditRecord* record);

// Called after every change of the record (the audit log prepares the line the request alarm
// may have to write); null: none.
using AuditRecordListener = void (*)();
void setAuditRecordListener(AuditRecordListener listener);

// Starts the record: the clocks, REMOTE_USER, REMOTE_ADDR and REQUEST_METHOD. From a shell
// (`commandLine`), the names of the options given, as the command line's option table names
// them (never their values).
void auditStart(bool commandLine, std::span<const char* const> optionNames);

// The request kind ("get", "post", "jump", "setup", "config", ...), unless one was set already:
// the first kind wins, so the page that a setup shows afterwards (a relay or the jump page) does
// not change what the request was. When none is set, the kind follows REQUEST_METHOD ("get",
// "post", "other") or is "cmdline" from a shell.
void auditSetKind(const char* kind);

// The relay's target: `server` as the user wrote it (or the default "server:port"), and the page
// path and form-field names from `list`, whose first SERVER and URL pairs are the target and not
// fields. A null `list` means the default server's page "/". `percentEncoded` says the values are
// still encoded as the browser sent them (a POST body); copies are decoded, never the originals.
void auditSetRelay(const char* server, const QueryPair* list, bool percentEncoded);

// The server as the connection set-up took the target apart: the host and port it connects to,
// after the target's last decoding and its "//" rule. Replaces what auditSetRelay recorded, so
// that the line names the server the proxy talked to, not a text that decodes to another one.
void auditSetServer(const char* host, const char* port);

// The session's outcome after openConnection: its return code and termination reason, unless
// one is recorded already, and the address the connection reached, when it did. `refused`: the
// target was refused before any session (its status says what happened), nothing is noted.
void auditNoteSession(const SessionDesc* session, int rc, bool refused);

// The administrator ID a session logs on with, and whether it is the web user's own.
void auditNoteCredentials(const char* adminId, bool own);

// What became of the relayed command when that is not what the status says: "unknown" for a
// command that left on a kept session the server then closed without an answer.
void auditNoteOutcome(const char* outcome);

// The names of the settings a setup changed, as the setup's field table names them.
void auditNoteSettings(std::span<const char* const> names);
