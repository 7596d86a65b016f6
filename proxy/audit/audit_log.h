// The audit log (module vozarudu): one line per request saying who did what through the proxy.
//
// Every web user acts on the server as the one proxy administrator of the password file, so the
// server cannot tell people apart; the web server can (REMOTE_USER), and the proxy writes it
// down here. The line (audit/audit_json.h) is appended to the file named by VOZARUDU_AUDIT_LOG
// and/or sent to syslog when VOZARUDU_AUDIT_SYSLOG is "authpriv" or "daemon" (ident "vozarudu",
// priority info). Both unset: nothing is written. A log that cannot be written is reported once
// per process on standard error and never stops or changes the request.
#pragma once

#include <string_view>

// Writes the request's audit line when it goes, however the entry returns; made after the
// record was started (auditStart). While it lives, the line a request alarm would write is kept
// ready (net/io_wait.h: the alarm ends the process without running destructors, and writes that
// line with "abort" saying why).
class AuditLineWriter {
 public:
  AuditLineWriter();
  ~AuditLineWriter();
  AuditLineWriter(const AuditLineWriter&) = delete;
  AuditLineWriter& operator=(const AuditLineWriter&) = delete;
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
