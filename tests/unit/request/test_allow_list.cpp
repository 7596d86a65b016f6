// The server allow-list and the written form of a server address.
#include <gtest/gtest.h>

#include <string>

#include "request/allow_list.h"
#include "request/server_address.h"

namespace {

TEST(AllowList, MatchesHostsAndPortsAsWritten) {
  struct Row {
    const char* list;
    const char* host;
    int port;
    int allowed;
  };
  const Row rows[] = {
      // No list, or nothing in it: every server.
      {nullptr, "anything", 1, 1},
      {"", "anything", 1, 1},
      {" , ,", "anything", 1, 1},
      // A host alone stands for any port; names compare without regard to case, not resolved.
      {"Admin.Example", "admin.EXAMPLE", 1580, 1},
      {"admin.example", "admin.example.org", 1580, 0},
      {"admin.example", "10.0.0.1", 1580, 0},
      // host:port is that port only; commas and blanks both separate.
      {"a:1580,b:1581", "b", 1581, 1},
      {"a:1580 b:1581", "a", 1581, 0},
      {"a:1580\tb", "b", 9, 1},
      // IPv6 in brackets, with or without a port; the request may write it either way.
      {"[::1]:1580", "[::1]", 1580, 1},
      {"[::1]:1580", "::1", 1580, 1},
      {"[::1]:1580", "[::1]", 1581, 0},
      {"[2001:DB8::5]", "[2001:db8::5]", 7, 1},
      {"2001:db8::5", "[2001:db8::5]", 7, 1},
      // Entries that are none of the forms match nothing; the list still refuses the rest.
      {"a:0", "a", 0, 0},
      {"a:65536", "a", 1, 0},
      {"a:80x", "a", 80, 0},
      {"[::1", "[::1", 1, 0},
      {"[]:1", "[]", 1, 0},
      {":1580", "", 1580, 0},
      {"a:65536 b", "b", 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.list != nullptr ? r.list : "(unset)") + " / " + r.host + ":" +
                 std::to_string(r.port));
    EXPECT_EQ(serverAllowedBy(r.list, r.host, r.port), r.allowed);
  }
}

TEST(AllowList, ServerAddressesReadBackAsTheSameServer) {
  struct Row {
    const char* host;
    const char* port;
    std::string text;
  };
  const Row rows[] = {
      {"10.1.2.3", "1580", "10.1.2.3:1580"},
      {"admin.example", "80", "admin.example:80"},
      {"::1", "1580", "[::1]:1580"},
      {"[::1]", "1580", "[::1]:1580"},
      {"fe80::2:1", "22", "[fe80::2:1]:22"},
      // A colon alone does not make an IPv6 address: a stored scheme stays in front, and the
      // connection set-up drops it at its "//".
      {"http://admin.example", "1580", "http://admin.example:1580"},
      {"http://[::1]", "1580", "http://[::1]:1580"},
  };
  for (const Row& r : rows) {
    char out[64];
    formatServerAddress(out, r.host, r.port);
    EXPECT_EQ(std::string(out), r.text);
  }
}

}  // namespace
