// The error page (module vozarudu): every failure the browser is told about is written here, a
// complete response page with its own CGI header.
//
// The rule a caller keeps: the function that writes the error page for a failure says so in what
// it returns (each says how in its contract), and its callers write no second one. The one place
// a second page follows a first is the described double page of a relay whose page could not be
// allocated; it is written there on purpose, in one commented branch.
#pragma once

// Writes a complete error page to the response (pageOut()); the caller returns after it.
// `message` is never null.
//   reason 0: `message` is ready HTML and written unchanged, so it may carry the program's own
//             markup. A message that holds a value from outside is made with reportErrorf.
//   reason 2 (SM_RC_SESSION_ERROR): `message` is plain text (the session's tcpErrorText) and is
//             escaped here; an empty one shows "None.".
//   reasons 1, 3..12: the fixed text of that session return code; `message` is not shown. A
//             refused password (5) adds a line after it on what to check; an expired one (9)
//             keeps its text alone.
//   any other reason: a generic internal-error text, followed by `message` as plain text (what
//             went wrong and what to do) when it is not empty.
void reportError(const char* message, int reason);

// The same page sent with the HTTP status `httpStatus` (400, 403, 405, 500, 502, 504, ...); 0
// lets the page choose the status that fits `reason` (504 once a wait ran out).
void reportErrorStatus(int httpStatus, const char* message, int reason);

// What the page for a session that could not be opened, or a server that stopped answering, says
// besides the session's text.
struct SessionFailure {
  const char* message = "";          // the session's error text, plain text ("None." when empty)
  const char* advice = "";           // one line after it, plain text: what happened and what to
                                     // check; none when empty
  bool defaultServerFailed = false;  // the default server is the one that failed: the page
                                     // offers no "Return to Default Server" button
};

// The page for reason 2 (SM_RC_SESSION_ERROR) with `failure`; `httpStatus` as above.
void reportSessionFailure(int httpStatus, const SessionFailure& failure);

// The page with reason 0 and a message made from `format`: the format's own text is the
// program's markup, every %s argument a value from outside, escaped here as element text, and
// every %d an int. No other conversion may stand in the format.
void reportErrorf(int httpStatus, const char* format, ...) __attribute__((format(printf, 2, 3)));
