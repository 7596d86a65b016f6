// Process entry of the CGI program (module vozarudu): one process serves one request, or one
// command line from a shell.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "cgi/frontend.h"
#include "cgi/html_escape.h"
#include "config/options_file.h"
#include "net/io_wait.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

using RequestHandler = int (*)(const char* request);

struct MethodRoute {
  const char* method;  // REQUEST_METHOD, compared exactly
  RequestHandler handler;
};

constexpr MethodRoute kMethodRoutes[] = {
    {"POST", doPostRequest},
    {"GET", doGetRequest},
};

RequestHandler findHandler(const char* method) {
  for (const MethodRoute& r : kMethodRoutes) {
    if (std::strcmp(method, r.method) == 0) return r.handler;
  }
  return nullptr;
}

constexpr int kMethodMessageSize = 50;
constexpr char kUnsupportedPrefix[] = "Unsupported request type: ";

// The method goes into the page escaped, and cut so that prefix and method fill at most the
// message buffer (never an entity cut in two).
void reportUnsupportedMethod(const char* method) {
  char escaped[kMethodMessageSize - (sizeof kUnsupportedPrefix - 1)];
  htmlTextInto(escaped, method);
  char message[kMethodMessageSize];
  boundedFormat(message, "%s%s", kUnsupportedPrefix, escaped);
  reportError(message, 0);
}

// Started from a shell: configuration options, and possibly one test request whose page and
// trace lines both go to standard output.
void runCommandLine(int argc, char** argv) {
  char request[kRequestTextSize] = "";
  int postFlag = 0;
  confPxyViaCmdLineOpts(argc, argv, request, &postFlag);
  if (request[0] == '\0') return;
  traceToStream(stdout);
  if (postFlag != 0) {
    doPostRequest(request);
  } else {
    doGetRequest(request);
  }
}

}  // namespace

int main(int argc, char** argv) {
  startRequestClock();
  // A browser that goes away must not end the process mid-page: the failed write is traced and
  // the server still gets its farewell.
  std::signal(SIGPIPE, SIG_IGN);
  setupProdName();

  optsP = static_cast<ProxyOptions*>(std::calloc(1, sizeof(ProxyOptions)));
  if (optsP == nullptr) {
    reportError("No Memory!", 0);
    return -1;
  }
  psReadDefaultFile(optsP);

  // A trace file name beginning with "null" is the stored way of saying "no tracing".
  if (std::strncmp(optsP->traceFile, "null", 4) == 0) {
    debug = nullptr;
  } else {
    startTracing(optsP->traceFile);
  }
  VZ_TRACE("optsP -> server (%s) port (%s) traceFile (%s) cgiUrl (%s)\n", optsP->server,
           optsP->port, optsP->traceFile, optsP->cgiUrl);

  ioSettings();  // read the wait bounds now, while a refused value can still be traced

  int result = 0;
  const char* method = std::getenv("REQUEST_METHOD");
  if (method != nullptr) armRequestAlarm();
  if (method == nullptr) {
    if (argc > 1) {
      runCommandLine(argc, argv);
      return 0;
    }
    reportError("Enviroment variable REQUEST_METHOD is not being set by this web server", 0);
  } else if (RequestHandler handler = findHandler(method)) {
    result = handler("");
  } else {
    reportUnsupportedMethod(method);
  }

  stopTracing();
  return result;
}
