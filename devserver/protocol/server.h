// The stand-in server's listener: it accepts proxy connections on one TCP address, serves each on
// a thread of its own (threads are reused) with servePeer, logs one line per connection to
// standard error when it ends and stops on SIGINT or SIGTERM. The line starts
// "conn N from ADDR: K commands" (K the commands the session served, "1 command" for one), then
// the administrator ID, the last command and its reply where there were any, and how the
// connection ended: "closed by BYE", "peer closed the connection", "idle timeout waiting for a
// command", ...
#pragma once

#include <cstdint>
#include <string>

#include "devserver/protocol/peer.h"

struct ServerSettings {
  std::string listenHost = "127.0.0.1";  // a checked IPv4 address, or IPv6 without brackets
  uint16_t listenPort = 1580;             // 0: any free port
  long exitAfter = 0;                     // stop after this many connections (0: never)
  int maxConnections = 32;                // served at once; more are closed at once
};

// Listens and serves until a stop signal or until settings.exitAfter connections have been
// accepted, then gives the connections still open time to end (cutting them short after a
// signal). Writes "listening on HOST:PORT" once it listens and a "stopping ..." line at the end.
// Returns 0, or 1 (with a message on standard error) when it cannot listen; ends the process
// with _exit(0) when a connection did not end in time. Without ctx.fixedName, ctx.publicName is
// set to the listener's address.
int runServer(const ServerSettings& settings, PeerContext ctx);
