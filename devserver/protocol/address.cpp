/*
 * Formats IPv4 and IPv6 socket addresses as host:port text, showing IPv4-mapped addresses in their
 * IPv4 form, and reads a socket's local address through getsockname.
 */
#include "devserver/protocol/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string socketAddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    const std::string port = std::to_string(ntohs(v6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4{};
      // A mapped address holds the IPv4 address in the last four of its sixteen bytes, as in
      // ::ffff:192.0.2.1.
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
      return std::string(host) + ":" + port;
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + port;
  }
  return "?";
}

std::string localAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  // Returns the empty string on failure, which callers can tell apart from the "?" given for an
  // unknown family.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return {};
  return socketAddressText(addr);
}
