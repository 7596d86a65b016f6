// Runs a program the way a web server runs a CGI program: a chosen environment, a working
// directory, a request body on standard input; captures standard output and the exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vztest {

struct CgiRun {
  int status = -1;          // exit status, or 128 + signal number, or -1 when it did not run
  bool timedOut = false;    // killed after the time limit
  std::string out;          // everything written to standard output
  std::string err;          // everything written to standard error
  long writeCalls = -1;     // write system calls the program made, -1 where the system does not say
};

struct CgiRequest {
  std::string program;                        // path of the binary
  std::vector<std::string> args;              // arguments after the program name
  std::map<std::string, std::string> env;     // the whole environment (nothing is inherited)
  std::string cwd;                            // working directory; empty: the caller's
  std::string stdinData;                      // written to standard input, which is then closed
  int timeoutMs = 20000;
};

CgiRun runCgi(const CgiRequest& request);

// The environment a test run starts from: PATH, and VOZARUDU_CONFIG_DIR when the caller's
// environment has it (tests always point it at a temporary directory).
std::map<std::string, std::string> baseCgiEnv();

// Paths the build passes to the tests.
std::string proxyBinary();      // $VZ_PROXY_BIN
std::string devserverBinary();  // $VZ_DEVSERVER_BIN
std::string dataDir();          // $VZ_DATA_DIR: the shipped templates and prodname.txt

}  // namespace vztest
