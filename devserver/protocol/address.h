// Socket addresses of the stand-in server in the text form used by its log and its links.
#pragma once

#include <sys/socket.h>

#include <string>

// "a.b.c.d:port" for IPv4, "[v6addr]:port" for IPv6; an IPv4-mapped IPv6 address (a dual-stack
// listener reached over IPv4) in its IPv4 form. "?" for any other family.
std::string socketAddressText(const sockaddr_storage& addr);

// The local address of a connected socket in that form: the address the peer reached us at,
// which is what links must name to lead back here. Empty when getsockname fails.
std::string localAddressText(int fd);
