// Lines for the web server's error log: what the administrator must know about a failure that
// the page shows only in short (which file, which system error, which account), never a secret.
#pragma once

#include <string>
#include <string_view>

// One line "vozarudu: <message>" on standard error, which web servers keep in their error log.
void logProblem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A value from outside as it goes into the error log: cut to 64 bytes, control characters
// replaced with "?" so that it cannot forge log lines.
std::string logSafe(std::string_view text);

// The name of the account the process runs as ("uid N" when it has none).
std::string processUser();
