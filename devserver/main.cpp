// vozarudu-devserver: a stand-in administration server for trying vozarudu and for the
// end-to-end tests. The protocol side (protocol/) listens, logs the proxy on and reads its
// commands; the site (site/) answers them. This file reads the command line and joins the two.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "devserver/options.h"
#include "devserver/protocol/peer.h"
#include "devserver/protocol/server.h"
#include "devserver/site/site.h"

int main(int argc, char** argv) {
  DevOptions opts;
  std::string error;
  const int parsed = parseDevOptions(argc, argv, &opts, &error);
  if (parsed == kOptionsHelp) {
    std::fputs(devUsage(), stdout);
    return 0;
  }
  if (parsed == kOptionsBad) {
    std::fprintf(stderr, "vozarudu-devserver: %s\n", error.c_str());
    return 2;
  }

  PeerContext peer;
  peer.accounts = opts.accounts;
  peer.ebcdic = opts.ebcdic;
  peer.proxySupport = opts.proxySupport;
  peer.idleTimeoutSec = opts.idleTimeoutSec;
  peer.hangUpAfter = opts.hangUpAfter;
  peer.publicName = opts.publicName;
  peer.fixedName = !opts.publicName.empty();
  prepareAccounts(&peer);

  SiteSettings siteSettings;
  siteSettings.slowSeconds = opts.slowSeconds;
  if (!opts.pagesDir.empty()) {
    siteSettings.pagesDirFd = open(opts.pagesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (siteSettings.pagesDirFd < 0) {
      std::fprintf(stderr, "vozarudu-devserver: --pages %s: %s\n", opts.pagesDir.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  // Never destroyed: connection threads may still use it while the process exits.
  static Site* const site = new Site(siteSettings);
  peer.site = site;

  ServerSettings server;
  server.listenHost = opts.listenHost;
  server.listenPort = opts.listenPort;
  server.exitAfter = opts.exitAfter;
  server.maxConnections = opts.maxConnections;
  const int status = runServer(server, std::move(peer));
  if (siteSettings.pagesDirFd >= 0) close(siteSettings.pagesDirFd);
  return status;
}
