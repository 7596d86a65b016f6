// The DES challenge/response authentication (module smsec).
//
// A1 (proxy to server): K | C1 under the password key P.
// A2 (server to proxy): C1 | C2 under K; the proxy checks that its challenge C1 came back.
// A3 (proxy to server): C2 | K under K. Then the server's result verb (0x11, byte 11 = 1).
// K, the random session key, stays in the descriptor for the command exchange.
#pragma once

#include "session/session.h"

// Proves the password and leaves a random session key in the descriptor (secure = 1).
// `password` holds `length` bytes (upper-cased, translated where needed), no terminator counted.
// Returns:
//   SM_RC_OK                  the server accepted the proxy;
//   SM_RC_ACCESS_DENIED       the exchange went through and the server's result refused the
//                             proxy (the session stays open for the farewell);
//   SM_RC_PASSWORD_MISMATCH   A2 did not return C1 (session ended, reason 5);
//   SM_RC_SESSION_ERROR       no key handle could be made (reason 6);
//   SM_RC_FAILED              anything else: keys not made (reason 6), a verb not sent or not
//                             received (reason 1), A2 out of sequence, or malformed — shorter
//                             than its header and data pair, data reaching past its end, or
//                             data shorter than 16 bytes (reason 5) — or a result verb with
//                             the wrong code or too short to hold byte 11 (reason 5).
int SmAuthenticate(SessionDesc* session, const char* password, int length);
