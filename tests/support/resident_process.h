// A program kept running as a FastCGI application: started with a listening AF_UNIX socket as its
// standard input, as a FastCGI-capable web server starts it, and sent one request per connection.
// Every wait is bounded; a program that does not answer or does not stop is killed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/cgi_runner.h"
#include "support/fastcgi_client.h"
#include "support/tempdir.h"

struct pollfd;

namespace vztest {

struct FcgiRequestOptions {
  // Nonzero: the encoded request goes out as its first `splitAt` bytes, a pause of `pauseMs`,
  // then the rest (records cut at any byte).
  std::size_t splitAt = 0;
  int pauseMs = 2;
  // Shut down the sending side of the connection once everything is written (for requests that
  // end early on purpose).
  bool halfClose = false;
  int timeoutMs = 20000;
};

// One request's result in the shape of a CGI run: status is END_REQUEST's appStatus (-1 when no
// END_REQUEST came), out the STDOUT content, err the STDERR content; writeCalls stays -1.
struct FcgiRun : CgiRun {
  bool connected = false;          // the connection to the program was made
  bool complete = false;           // END_REQUEST came and the records before it were well formed
  std::uint8_t protocolStatus = 0;
  std::string protocolError;       // why not complete
};

struct ResidentStop {
  int status = -1;       // exit status, 128 + signal number, or -1 when it was not running
  bool killed = false;   // it did not end within the bound after SIGTERM and was killed
  std::string out;       // everything it wrote to its standard output
  std::string err;       // everything it wrote to its standard error
};

class ResidentProcess {
 public:
  // Starts `program` with exactly `env` as its environment, in `cwd` (empty: the caller's).
  ResidentProcess(const std::string& program, const std::map<std::string, std::string>& env,
                  const std::string& cwd = "", const std::vector<std::string>& args = {});
  // Stops the program when it is still running.
  ~ResidentProcess();
  ResidentProcess(const ResidentProcess&) = delete;
  ResidentProcess& operator=(const ResidentProcess&) = delete;

  // The program was started (it may have ended since).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }

  FcgiRun request(const FcgiParams& params, std::string_view body,
                  const FcgiRequestOptions& options = {});
  FcgiRun request(const std::map<std::string, std::string>& params, std::string_view body,
                  const FcgiRequestOptions& options = {});
  // Sends `encoded` as it is (hostile or hand-built requests) and reads the answer.
  FcgiRun requestRaw(std::string_view encoded, const FcgiRequestOptions& options = {});

  // SIGTERM, then up to `graceMs` for the program to end, then SIGKILL. Later calls return the
  // first result.
  ResidentStop stop(int graceMs = 5000);

 private:
  // Adds the program's open output pipes to `fds` (from index n); returns the new count.
  int addOutputs(::pollfd* fds, int n) const;
  // Reads the output pipes that `fds` (n entries) mark readable; closes them at their end.
  void readOutputs(const ::pollfd* fds, int n);

  std::unique_ptr<TempDir> dir_;
  std::string socketPath_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool stopped_ = false;
  ResidentStop stopResult_;  // out and err fill up while the program runs
};

}  // namespace vztest
