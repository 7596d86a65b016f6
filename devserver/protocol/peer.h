// The server side of one proxy connection: identify reply, start of the proxy session for a known
// administrator, the DES challenge/response logon, then the command phase with its pages.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "pages.h"

// What the whole server shares with every connection; read only once serving has begun.
struct DevContext {
  DevOptions options;
  // Each account's ID as it arrives in the start verb: the configured ID, translated to
  // EBCDIC under --ebcdic. Same order as options.accounts.
  std::vector<std::string> wireIds;
  PageSource pages;
};

// Fills ctx->wireIds from the options.
void prepareAccounts(DevContext* ctx);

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
void servePeer(int fd, const DevContext& ctx, ConnReport* report);

// A printable, shortened form of bytes for log lines: other bytes as \xNN, cut at `limit`.
std::string printable(std::string_view bytes, std::size_t limit);
