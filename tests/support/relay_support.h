// Helpers of the relay tests: the built program run as a web server runs it, in a working
// directory with the shipped templates and a configuration directory holding a password file,
// against the scripted peer or the real stand-in server.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/cgi_runner.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"

namespace vztest {

// The administrator the password file holds and the stand-in servers know.
inline const std::string kAdminId = "ADMIN";
inline const std::string kAdminPassword = "SECRET";

// The proxy's own header in front of a relayed page (version from the shipped prodname.txt).
inline const std::string kRelayHeader =
    std::string(kSafetyHeaders) + "Content-type: text/html\nProxy: VOZARUDU/1.0.0\n\n\n";

// The options part of the error page when a default server is configured.
std::string optionsTable(const std::string& cgiUrl, const std::string& server,
                         const std::string& port);

// The error page as the shipped product file names the product.
// `status` and `proxyUrl` as for errorPage; "/cgi-bin" is the CGI URL setOptions stores unless
// told otherwise.
std::string shippedErrorPage(const std::string& reasonText,
                             const std::string& table = kEmptyOptionsTable, int status = 500,
                             const std::string& proxyUrl = "/cgi-bin");

// Trace text with every "(vozarudu, <line>)" written as "(vozarudu, N)", so that lines can be
// compared whole, blank after the prefix or not.
std::string normalizeTrace(const std::string& text);

// The stand-in server binary on 127.0.0.1 with a port of its choice, knowing kAdminId.
class DevServer {
 public:
  explicit DevServer(const std::vector<std::string>& extraArgs = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  bool running() const { return port_ > 0; }
  std::string portText() const { return std::to_string(port_); }
  // Stops the server (SIGTERM, SIGKILL after two seconds) and returns what it wrote to its
  // standard error: a line per connection, with the number of commands it served.
  std::string stop();

 private:
  std::string log_;
  pid_t pid_ = -1;
  int errFd_ = -1;
  int port_ = 0;
};

// A scripted peer that accepts the session (password kAdminPassword), then answers the relay's
// command `expectedLine` with `rcText` (empty: "RC_OK <size>") and `page`, and expects the
// farewell (unless `bye` is false) and the end of the connection.
std::vector<Step> relayScript(const std::string& expectedLine, const std::string& rcText,
                              const std::string& page, bool bye = true);

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes the options file with the four settings.
  void setOptions(const std::string& server, const std::string& port,
                  const std::string& cgiUrl = "/cgi-bin", const std::string& traceFile = "");
  CgiRun get(const std::string& query);
  // A POST whose CONTENT_LENGTH is the body's length unless given (nullopt: absent).
  CgiRun post(const std::string& body);
  CgiRun post(const std::string& body, std::optional<std::string> contentLength);

  ConfigDir config_;
  TempDir work_;
};

}  // namespace vztest
