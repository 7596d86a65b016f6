// Process entry of the program (module vozarudu): one process serves one CGI request, or one
// command line from a shell, or, resident, FastCGI requests one after the other.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/request_context.h"
#include "app/requests.h"
#include "app/resident.h"
#include "audit/audit_log.h"
#include "audit/audit_record.h"
#include "base/bounded_copy.h"
#include "base/error_log.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "config/user_credentials.h"
#include "net/io_wait.h"
#include "page/error_page.h"
#include "page/html_escape.h"
#include "page/product.h"
#include "page/response.h"
#include "request/cgi_url.h"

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
// described 50-byte message (never an entity cut in two).
void reportUnsupportedMethod(const char* method) {
  char escaped[kMethodMessageSize - (sizeof kUnsupportedPrefix - 1)];
  htmlTextInto(escaped, method);
  char message[kMethodMessageSize];
  boundedFormat(message, "%s%s", kUnsupportedPrefix, escaped);
  reportErrorStatus(405, message, 0);
}

void reportUnknownUserCredentialsMode() {
  const char* value = std::getenv("VOZARUDU_USER_CREDENTIALS");
  logProblem("VOZARUDU_USER_CREDENTIALS is '%s'; it must be off, prefer or require",
             logSafe(value != nullptr ? value : "").c_str());
  reportErrorStatus(500,
                    "The proxy's setting VOZARUDU_USER_CREDENTIALS is not one of off, prefer or "
                    "require; nothing was done.  The web server's error log has the value.",
                    0);
}

// Started from a shell: configuration options, and possibly one test request whose page and
// trace lines both go to the response on standard output. Returns the exit status (kCmdLine*).
int runCommandLine(int argc, char** argv) {
  char request[kRequestTextSize] = "";
  int postFlag = 0;
  confPxyViaCmdLineOpts(argc, argv, request, &postFlag);
  int status = cmdLineExitStatus();
  if (request[0] == '\0') return status;
  // The command line's messages come first; the page and its trace lines follow them.
  std::fflush(stdout);
  traceToStream(pageOut());
  const int rc = postFlag != 0 ? doPostRequest(request) : doGetRequest(request);
  // Some error pages are written with a relay result of 0: the response says there was one.
  if ((rc != 0 || cgiResponse().errorPages != 0) && status < kCmdLineFailed) {
    status = kCmdLineFailed;
  }
  return status;
}

// A crash must not leave the administrator password (read from the password file, typed into
// the setup form or given on the command line) in a core file, and no other process of the same
// account may read this one's memory: the process is made not dumpable before it reads a secret.
void keepSecretsInMemory() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
}

// The request, from the options file to the page. Returns the process's exit status.
int serveRequest(int argc, char** argv, bool cgi) {
  // A browser that goes away must not end the process mid-page: the failed write is traced and
  // the server still gets its farewell.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit of the web server's makes a write past it fail (and the audit log says
  // so) rather than end the process after the page was sent.
  std::signal(SIGXFSZ, SIG_IGN);
  setupProdName();

  // Root checks who else could change the configuration before reading any of it.
  bool traceFromFile = true;
  if (!cgi) {
    int status = applyConfigDirOption(argc, argv);
    if (status == kCmdLineDone) status = checkConfigForRoot(argc, argv, &traceFromFile);
    if (status != kCmdLineDone) return status;
  }

  psReadDefaultFile(optsP);
  if (cgi && reportProductFileError()) return -1;
  // A mistyped setting must not quietly let every web user act with the shared credentials.
  if (UserCredentialsMode mode; cgi && !userCredentialsMode(&mode)) {
    reportUnknownUserCredentialsMode();
    return 0;
  }

  // A trace file name beginning with "null" is the stored way of saying "no tracing".
  if (std::strncmp(optsP->traceFile, "null", 4) == 0) {
    debug = nullptr;
  } else if (!traceFromFile) {
    if (optsP->traceFile[0] != '\0') traceFileNotOpened(optsP->traceFile);
  } else if (!cgi && !shellTracesToFile(argc, argv, optsP->traceFile)) {
    debug = nullptr;
  } else {
    startTracing(optsP->traceFile);
  }
  VZ_TRACE("optsP -> server (%s) port (%s) traceFile (%s) cgiUrl (%s)\n",
           traceSafe(optsP->server).c_str(), traceSafe(optsP->port).c_str(),
           traceSafe(optsP->traceFile).c_str(), traceSafe(optsP->cgiUrl).c_str());
  traceIgnoredCgiUrl();
  ioSettings();  // read the wait bounds now, while a refused value can still be traced

  if (!cgi) {
    if (argc > 1) return runCommandLine(argc, argv);
    if (isatty(STDIN_FILENO) != 0 || isatty(STDOUT_FILENO) != 0) {
      // A person typed the bare name; a web server that forgot the variable has no terminal.
      printUsage();
      return kCmdLineUsage;
    }
    reportError("Enviroment variable REQUEST_METHOD is not being set by this web server", 0);
    return 0;
  }
  const char* method = std::getenv("REQUEST_METHOD");
  // A resident process's request may come without one.
  if (method == nullptr) {
    reportError("Enviroment variable REQUEST_METHOD is not being set by this web server", 0);
    return 0;
  }
  if (RequestHandler handler = findHandler(method)) return handler("");
  reportUnsupportedMethod(method);
  return 0;
}

// One request of a web server (`web`), or one command line, from a clean request context to
// the audit line.
int runRequest(int argc, char** argv, bool web) {
  beginRequest();
  const bool cgi = web || std::getenv("REQUEST_METHOD") != nullptr;
  // The deadline holds from the start: every file below is opened without blocking, and the
  // alarm ends whatever could still wait (a web server that stops reading, a slow lookup).
  if (cgi) armRequestAlarm();

  std::vector<const char*> optionNames;
  for (int i = 1; !cgi && i < argc; ++i) optionNames.push_back(commandLineOptionName(argv[i]));
  auditStart(!cgi, optionNames);
  const AuditLineWriter auditLine;  // writes the audit line however the request ends

  int status = 0;
  try {
    status = serveRequest(argc, argv, cgi);
  } catch (const std::bad_alloc&) {
    // The program's own buffers are allocated without exceptions and answered with their pages;
    // only a container of bounded text can throw here, when the machine itself has no memory.
    logProblem("out of memory; the request was not answered");
    status = 1;
  }
  stopTracing();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  keepSecretsInMemory();
  int listenFd = -1;
  switch (residentChoice(argc, argv, &listenFd)) {
    case ResidentChoice::kResident:
      return runResident(listenFd, [&] { return runRequest(1, argv, true); });
    case ResidentChoice::kRefused:
      return kCmdLineUsage;
    case ResidentChoice::kCgi:
      break;
  }
  return runRequest(argc, argv, false);
}
