// The server side of one proxy connection: identify reply, start of the proxy session for a known
// administrator, the DES challenge/response logon, then the command phase, whose requests the
// site answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "session/wire.h"

class Site;

// An administrator account the server knows.
struct DevAccount {
  std::string id;        // as given on the command line (ASCII)
  std::string password;  // as given; upper-cased when the password key is derived
  int startStatus = kStartStatusOk;  // the start reply's status byte for this ID
  bool readOnly = false;  // may look at every page, but run no command (a form's POST)
};

// What the whole server shares with every connection; read only once serving has begun.
struct PeerContext {
  std::vector<DevAccount> accounts;
  // Each account's ID as it arrives in the start verb: the configured ID, translated to
  // EBCDIC under `ebcdic`. Same order as accounts; filled by prepareAccounts.
  std::vector<std::string> wireIds;
  bool ebcdic = false;        // announce EBCDIC and expect translated ID and password
  bool proxySupport = true;   // the proxy-agent bit of the identify reply
  int idleTimeoutSec = 30;    // longest wait for the peer's next bytes
  int hangUpAfter = 0;        // commands answered per connection before one is left unanswered
                              // and the connection closed (0: never)
  // HOST:PORT or [V6ADDR]:PORT that links and forms name this server by. With fixedName false
  // each connection names the address it reached instead, and this one only when that address
  // cannot be had.
  std::string publicName;
  bool fixedName = false;
  Site* site = nullptr;  // answers the requests of the command phase; never null when serving
};

// Fills ctx->wireIds from the accounts.
void prepareAccounts(PeerContext* ctx);

// What one connection did, for its log line.
struct ConnReport {
  std::string id;        // administrator ID asked for (printable form)
  std::string outcome;   // how the connection ended
  int commands = 0;
  std::string lastCommand;  // printable, shortened
  std::string lastReply;    // "RC_OK 1234"
};

// Serves the connection on `fd` to its end (it does not close fd). Never trusts a length it
// reads: every verb and command is bounded before anything is allocated for it.
void servePeer(int fd, const PeerContext& ctx, ConnReport* report);
