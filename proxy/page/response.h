// What this process has answered so far: the HTTP status of its CGI header, the bytes written to
// the browser, and how the server session ended. The pages fill it in as they write; the audit
// log reads it when the request ends.
#pragma once

#include <cstdint>

struct CgiResponse {
  int status = 0;              // HTTP status of the first CGI header written; 0 before any
  std::uint64_t bytesSent = 0; // bytes written to standard output for the browser
  int sessionRc = 0;           // the session's return code (SM_RC_*) of the relay, 0 if none
  int termReason = 0;          // the session's termination reason, 0 if none
  int timedOut = 0;            // 1 when a wait for the server or the browser ran out
  int headerSent = 0;          // 1 once a CGI header went to standard output
  int settingsSaved = 0;       // 1 on the page a successful web setup redirects to
};

// The process's one response record.
CgiResponse& cgiResponse();

// Records `status` as the response's status unless one was recorded already: a second page
// written after a first failure does not change what the browser was told.
void noteResponseStatus(int status);

// Records that a page wrote its CGI header with `status` (200 for an ordinary page). Only the
// first header of a response may carry a Status line: a later page is shown as text anyway.
void noteHeaderSent(int status);
