// Lines for the web server's error log.
#include "base/error_log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

// vsnprintf cuts the message to 1023 bytes; the prefix, the message and the newline then go out in
// a single fputs call.
void logProblem(const char* fmt, ...) {
  std::string line = "vozarudu: ";
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// The text is cut first and then checked, so bytes from 0x80 on pass through unchanged.
std::string logSafe(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// getpwuid_r fills the caller's buffer rather than static storage; a failed lookup or a missing
// entry gives a text such as "uid 1001".
std::string processUser() {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  const uid_t uid = geteuid();
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}
