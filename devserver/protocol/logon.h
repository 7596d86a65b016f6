// The server's side of the DES challenge/response logon:
//
// A1 (proxy to server): K | C1 under the password key P, derived from the account's password.
// A2 (server to proxy): C1 | C2 under K, with C2 a random challenge of ours.
// A3 (proxy to server): C2 | K under K. The server accepts when both came back, and says so in
// the result verb.
//
// With a wrong password K and C1 decipher to garbage, the proxy sees that C1 did not come back
// and closes; the server never has to tell a wrong password from a broken peer.
#pragma once

#include <string>
#include <string_view>

#include "cipher/des.h"

// Runs the logon on `fd` for an account with `password` (as configured), each wait bounded by
// timeoutMs; `ebcdic`: the password key is derived from the password translated to EBCDIC. True
// with *sessionKey holding a handle keyed with the proxy's session key K; false with the reason
// in *outcome (the result verb has been sent where the exchange got that far).
bool authenticate(int fd, std::string_view password, bool ebcdic, int timeoutMs,
                  std::string* outcome, DesKeyPtr* sessionKey);
