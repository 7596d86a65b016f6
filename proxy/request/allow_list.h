// Which administration servers this proxy may connect to (module vozarudu).
//
// Without a list any request could make the proxy connect to any host and port of the network
// behind it. VOZARUDU_ALLOWED_SERVERS holds entries separated by commas or blanks:
//   host            any port of that host        host:port        that port only
//   [v6addr]        any port of that address     [v6addr]:port    that port only
// A bare IPv6 address (more than one ":", no brackets) stands for any port of it. Hosts are
// compared as written, without regard to ASCII case and without resolving names, so a server
// must be named in the request as it is named in the list. An entry that is none of these forms
// matches nothing (and is traced). Unset, empty or only separators: every server is allowed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 1 when the server `host` (as the request names it, IPv6 addresses with or without brackets)
// and `port` may be connected to under VOZARUDU_ALLOWED_SERVERS, else 0.
int serverAllowed(const char* host, int port);

// The same against the list `list` (null or empty: everything allowed).
int serverAllowedBy(const char* list, const char* host, int port);

// An entry of the list as the jump page shows it.
struct ListedServer {
  std::string address;  // "host:port" (an IPv6 address in brackets); the host alone, as written,
                        // for an entry of any port
  bool anyPort;         // no port: a link cannot name the server
};

// The most entries listedServers gives, and the longest entry it takes (longer ones are left
// out): the list is the administrator's, but the page should stay a page.
inline constexpr std::size_t kMaxListedServers = 64;
inline constexpr std::size_t kMaxListedEntry = 300;

// The entries of VOZARUDU_ALLOWED_SERVERS that are one of the forms above, in the list's order;
// none when it is unset or empty.
std::vector<ListedServer> listedServers();

// The same for the list `list` (null: none).
std::vector<ListedServer> listedServersIn(const char* list);
