// Server addresses (module vozarudu).
#include "request/server_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "vozarudu";

int splitServerTarget(char* target, ServerTarget* out) {
  *out = ServerTarget{};
  // Whatever stands before the first "//" (normally a scheme) is dropped.
  char* host = target;
  if (char* slashes = std::strstr(target, "//"); slashes != nullptr) {
    VZ_TRACE("Dected // in url removing http://\n");
    host = slashes + 2;
  }
  out->host = host;
  // An IPv6 address is written in brackets; its port follows the closing bracket.
  char* colon = nullptr;
  if (host[0] == '[') {
    char* close = std::strchr(host, ']');
    if (close != nullptr && close[1] == ':') colon = close + 1;
  } else {
    colon = std::strchr(host, ':');
  }
  if (colon == nullptr) {
    VZ_TRACE("Server ll address is null.\n");
    return kTargetNoPort;
  }
  *colon = '\0';
  char* port = colon + 1;

  // The port is the digits after the colon, with blanks around them ignored (a hand-edited
  // setting may end in one); a path may follow them, nothing else.
  port += std::strspn(port, " \t");
  out->port = port;
  const std::size_t digits = std::strspn(port, "0123456789");
  const std::size_t end = digits + std::strspn(port + digits, " \t");
  if (digits < sizeof out->portDigits) {
    std::memcpy(out->portDigits, port, digits);
    out->portDigits[digits] = '\0';
  }
  out->portNumber = parsePortNumber(out->portDigits);
  if (out->portNumber == 0 || (port[end] != '\0' && port[end] != '/')) {
    VZ_TRACE("Port (%.40s) is not a number from 1 to 65535; request refused.\n",
             traceSafe(std::string_view(port, strnlen(port, 40))).c_str());
    out->portNumber = 0;
    return kTargetBadPort;
  }
  return 0;
}

std::string serverAddressText(const char* host, const char* port) {
  // Only a literal IPv6 address needs brackets before its port.
  in6_addr address{};
  const bool bracket = inet_pton(AF_INET6, host, &address) == 1;
  std::string text;
  if (bracket) text += '[';
  text += host;
  if (bracket) text += ']';
  text += ':';
  text += port;
  return text;
}

void formatServerAddress(std::span<char> out, const char* host, const char* port) {
  boundedCopy(out, serverAddressText(host, port));
}

namespace {

// A host as sameServer compares it: after a "//", without IPv6 brackets.
std::string_view comparedHost(std::string_view host) {
  if (const std::size_t slashes = host.find("//"); slashes != std::string_view::npos) {
    host.remove_prefix(slashes + 2);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

int comparedPort(const char* port) {
  port += std::strspn(port, " \t");
  char digits[8] = "";
  const std::size_t count = std::strspn(port, "0123456789");
  if (count >= sizeof digits) return 0;
  std::memcpy(digits, port, count);
  return parsePortNumber(digits);
}

}  // namespace

bool sameServer(const char* hostA, const char* portA, const char* hostB, const char* portB) {
  const int port = comparedPort(portA);
  return port != 0 && port == comparedPort(portB) &&
         equalsIgnoreCase(comparedHost(hostA), comparedHost(hostB));
}
