// The DES challenge/response authentication (module smsec).
#pragma once

#include "sm/smsess.h"

// Proves the password and leaves a random session key in the descriptor. `password` holds
// `length` bytes (upper-cased, translated where needed), no terminator counted.
int SmAuthenticate(SessionDesc* session, const char* password, int length);
