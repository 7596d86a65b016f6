/*
 * Finds the dev server's port by scanning its standard error for a "listening on HOST:PORT" line.
 * awaitDevserverPort keeps reading more of that stream into the log until the line appears, the
 * stream ends or the deadline passes.
 */
#include "support/devserver_port.h"

#include <poll.h>
#include <unistd.h>

namespace vztest {

int devserverPort(std::string_view log, std::string* address) {
  constexpr std::string_view kPrefix = "listening on ";
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find('\n', pos);
    // A trailing line with no newline is not parsed until its newline arrives.
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view hostPort = line.substr(kPrefix.size());
    // Splitting at the last colon keeps "[::1]:8080" whole up to its port.
    const std::size_t colon = hostPort.rfind(':');
    // A malformed first "listening on" line yields 0 at once; later lines are not examined.
    if (colon == std::string_view::npos || colon + 1 == hostPort.size()) return 0;
    int port = 0;
    for (const char c : hostPort.substr(colon + 1)) {
      // Checking before each multiply stops an overflow: for "700000", port is 70000 when the
      // sixth digit is read, so the function returns 0.
      if (c < '0' || c > '9' || port > 65535) return 0;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return 0;
    if (address != nullptr) *address = std::string(hostPort);
    return port;
  }
  return 0;
}

int awaitDevserverPort(int fd, std::chrono::milliseconds timeout, std::string* log,
                       std::string* address) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole log is parsed again after each read, so the line is found even when it arrives in
    // pieces.
    const int port = devserverPort(*log, address);
    if (port != 0) return port;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error loops back, so the deadline is checked again before the next wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    log->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vztest
