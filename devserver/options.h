// Command line of vozarudu-devserver: where it listens, which administrator accounts it knows,
// how it answers the proxy (character set, proxy-agent support, start status per account) and
// where its pages come from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/protocol/peer.h"  // DevAccount

// Longest administrator ID and password the proxy can hold (its fields are 65 bytes).
inline constexpr std::size_t kMaxCredentialLength = 64;

struct DevOptions {
  std::string listenHost = "127.0.0.1";  // IPv4, or IPv6 without its brackets
  uint16_t listenPort = 1580;
  std::string publicName;  // HOST:PORT used in links; empty: the address each connection reached
  std::vector<DevAccount> accounts;
  bool ebcdic = false;        // announce EBCDIC and expect translated ID and password
  bool proxySupport = true;   // the proxy-agent bit of the identify reply
  std::string pagesDir;       // serve files from here first; empty: built-in pages only
  long exitAfter = 0;         // stop after this many connections (0: never)
  int hangUpAfter = 0;        // answer this many commands per connection, then read the next
                              // one and close without an answer (0: never)
  int idleTimeoutSec = 30;    // longest wait for the peer's next bytes
  int maxConnections = 32;    // connections served at once; more are closed at once
  int slowSeconds = 3;        // how long the occupancy query takes
};

// Results of parseDevOptions.
inline constexpr int kOptionsRun = 0;
inline constexpr int kOptionsHelp = 1;
inline constexpr int kOptionsBad = 2;

// Fills *opts from the arguments. Returns kOptionsRun, kOptionsHelp (--help seen) or kOptionsBad
// with a one-line reason in *error.
int parseDevOptions(int argc, char** argv, DevOptions* opts, std::string* error);

// The --help text.
const char* devUsage();

// Maps a start-status word (ok, expired, unknown, locked, nomem) or a number 0 to 255 to the
// status byte; -1 when the text is neither.
int parseStartStatus(std::string_view text);
