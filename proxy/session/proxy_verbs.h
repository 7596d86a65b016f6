// The identify and proxy-session verbs (module smverbs).
#pragma once

#include "session/session.h"
#include "session/wire.h"  // the verb codes, and the offsets of the identify and start replies

// Single-bit masks, entry i selecting bit i of a byte counted from the most significant bit.
extern const unsigned char BitMask[8];

// Identifies the proxy and learns the server's character set (convertText) and proxy support.
// SM_RC_OK; SM_RC_FAILED when the verb could not be sent; SM_RC_SESSION_ERROR when memory is
// short or no usable reply came (a reply shorter than 45 bytes ends the session with reason 5);
// SM_RC_NO_PROXY_SUPPORT after sending the sign-off verb and ending the session with reason 4.
int SmSendIdenity(SessionDesc* session);

// Starts the proxy session for `id` (idLength bytes, no terminator). SM_RC_OK (sessionState 2);
// the code for a refusal status (9, 6, 11, 3, or 2 for any other status); SM_RC_COMM_ERROR for
// a reply with a code other than 0x1C; SM_RC_SESSION_ERROR when memory is short, the ID does not
// fit the verb's 16-bit lengths, the verb could not be sent, or no usable reply came (a reply
// too short to hold the status ends the session with reason 5).
int SmStartProxySession(SessionDesc* session, const char* id, int idLength);

// Interprets the first `length` bytes of an expired-password text: "LOCAL...!..." sets
// sessionState 4; "...!host:port" sets sessionState 5 and copies host and port (cut to fit)
// into updateServer and updatePort. Anything else is traced and changes nothing. `text` is only
// read.
// Kept for the described interface only: no exchange of the program hands it a server's text;
// test_verbs and the session fuzz target call it.
void processExpiredPswdResp(SessionDesc* session, char* text, int length);
