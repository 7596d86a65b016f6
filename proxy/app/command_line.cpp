// Command-line configuration (module vozarudu): install, uninstall and test from a shell.
//
// Messages that scripts may already read keep their texts and go to standard output; help and
// version go there too. Diagnostics that came later (what is missing, a bad port, a file that
// could not be removed) go to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "cgi/cgi_url.h"
#include "cgi/frontend.h"
#include "config/config_file.h"
#include "config/ownership.h"
#include "config/password_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// What a value option sets.
enum class Target { kServer, kPort, kCgiUrl, kTraceFile, kAdminId, kAdminPassword, kRequest };

struct ValueOption {
  const char* prefix;  // an argument beginning with this selects the option
  const char* shown;   // the option's name in messages and in the usage text
  Target target;
};

// Value options in the order they are tested; the first prefix that matches wins.
constexpr ValueOption kValueOptions[] = {
    {"-tcps", "-tcps", Target::kServer},
    {"-tcpp", "-tcpp", Target::kPort},
    {"-cgiUrl", "-cgiUrl", Target::kCgiUrl},
    {"-trace", "-trace", Target::kTraceFile},
    {"-proxyI", "-proxyId", Target::kAdminId},
    {"-proxyP", "-proxyPassword", Target::kAdminPassword},
    {"-request", "-request", Target::kRequest},
};

// Options that only ask for information; matched as whole arguments, so that no value option
// or misspelling is taken for one.
constexpr const char* kHelpOptions[] = {"-help", "--help", "-h"};
constexpr const char* kVersionOptions[] = {"-version", "--version"};

constexpr const char* kUsageBanner[] = {
    "\n",
    "vozarudu web administration proxy\n",
    "Installation, removal and test of the proxy from a shell\n",
    "\n",
    "Copyright (c) 2026 the vozarudu developers.\n",
    "All rights reserved.\n",
    "\n",
    "Run without arguments by a web server, the program serves one request;\n",
    "run from a shell, it takes the options below.\n",
    "\n",
};

constexpr const char* kUsageText[] = {
    "Usage for zvtproxy: \n",
    "   [-proxyId=<id>]\n\tAdministrator id on the server\n\n",
    ("   [-proxyPassword=<password>]\n\tAdministrator password on the server\n"
     "\t(-proxyId and -proxyPassword are given together)\n\n"),
    ("   [-cgiUrl=<URL>]\n\tURL to cgi-bin directory\n"
     "\t(stored as given: the URL of the program's directory, such as /cgi-bin/derezadud)\n\n"),
    "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n",
    "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\t(1 to 65535, such as 1580)\n\n",
    ("   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n"
     "\t(-trace=null turns it off)\n\n"),
    "   [-request=<request>]\n\tGet or post request in the following format\n",
    ("   \tSERVER=<http://adminserver.example.com:1580>&URL=<url> where <> denotes input\n"
     "\tinformation\n\n"),
    ("   [-post]\n\tRelay the request as a POST: the body is read from standard input,\n"
     "\tits length from CONTENT_LENGTH\n\n"),
    "   [-uninstall]\n\tUninstall the web proxy.\n\n",
    "   [-help | --help | -h]\n\tShow this text.\n\n",
    "   [-version | --version]\n\tShow the product name and version.\n\n",
    "The configuration files are in /etc, or in $VOZARUDU_CONFIG_DIR when it is set;\n",
    "changing them needs root (run as root or with sudo).\n",
    "Exit status: 0 done, 1 an update or the request failed, 2 wrong usage.\n",
};

// The exit status the last command line earned; the worst outcome wins.
int lastExitStatus = kCmdLineDone;

void noteOutcome(int status) {
  if (status > lastExitStatus) lastExitStatus = status;
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

template <std::size_t N>
bool isOneOf(const char* arg, const char* const (&names)[N]) {
  for (const char* name : names) {
    if (std::strcmp(arg, name) == 0) return true;
  }
  return false;
}

// The option trace line; a password given on the command line is not written to the trace.
void traceOption(const char* arg, int index) {
  if (debug == nullptr) return;
  const char* eq = std::strchr(arg, '=');
  if (startsWith(arg, "-proxyP") && eq != nullptr) {
    VZ_TRACE_RAW("Processing command option (%.*s=********) i = %i\n",
                 static_cast<int>(eq - arg), arg, index);
  } else {
    VZ_TRACE_RAW("Processing command option (%s) i = %i\n", traceSafe(arg).c_str(), index);
  }
}

bool asksForInformation(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (isOneOf(argv[i], kHelpOptions) || isOneOf(argv[i], kVersionOptions)) return true;
  }
  return false;
}

// Answers -help or -version when one of them is among the arguments (the first one given
// wins) and returns true; nothing else is done then, so asking for help never changes a file.
bool answerInformationOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (isOneOf(argv[i], kHelpOptions)) {
      printUsage();
      return true;
    }
    if (isOneOf(argv[i], kVersionOptions)) {
      std::printf("%s %s\n", productName, productVer);
      return true;
    }
  }
  return false;
}

// Whether `path` names something. A name that cannot be looked up for another reason than its
// absence (a directory this account may not search) counts as present, so that a removal is
// never reported for a file nobody could see.
bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Removes both configuration files and says for each what became of it.
void uninstall() {
  struct ConfigFile {
    const char* name;
    void (*remove)();
  };
  constexpr ConfigFile kFiles[] = {
      {kPasswordFileName, psDeletePswdFile},
      {kOptionsFileName, psDeleteDefaultFile},
  };
  for (const ConfigFile& file : kFiles) {
    const std::string path = configPath(file.name);
    const bool existed = fileExists(path);
    file.remove();
    if (fileExists(path)) {
      std::fprintf(stderr, "ERROR: %s could not be removed.\n", path.c_str());
      noteOutcome(kCmdLineFailed);
    } else if (existed) {
      std::printf("Removed %s\n", path.c_str());
    } else {
      std::printf("%s was not there\n", path.c_str());
    }
  }
}

// How an ID or password option was met on the command line.
enum class Given { kNo, kRefused, kEmpty, kValue };

Given givenAs(bool seen, bool refused, const char* value) {
  if (refused) return Given::kRefused;
  if (!seen) return Given::kNo;
  return value[0] == '\0' ? Given::kEmpty : Given::kValue;
}

// The password file is written from an ID and a password together; one without the other
// (absent or empty) is a usage error. A value already refused as too long has had its message.
void reportUnpairedCredentials(Given id, Given password) {
  if (id == Given::kValue && (password == Given::kNo || password == Given::kEmpty)) {
    std::fprintf(stderr,
                 "ERROR: -proxyId needs -proxyPassword=<password> as well; the password file "
                 "was not changed.\n");
    noteOutcome(kCmdLineUsage);
  } else if (password == Given::kValue && (id == Given::kNo || id == Given::kEmpty)) {
    std::fprintf(stderr,
                 "ERROR: -proxyPassword needs -proxyId=<id> as well; the password file was not "
                 "changed.\n");
    noteOutcome(kCmdLineUsage);
  }
}

}  // namespace

int checkConfigForRoot(int argc, char** argv, bool* traceFromFile) {
  *traceFromFile = true;
  if (argc < 2 || ::geteuid() != 0 || asksForInformation(argc, argv)) return kCmdLineDone;
  const std::vector<LayoutEntry> layout = readConfigLayout(configDir());
  const LayoutVerdict verdict = checkConfigLayout(layout, ::geteuid());
  if (verdict.problem != LayoutProblem::kNone) {
    std::fputs(verdict.message.c_str(), stderr);
    return kCmdLineFailed;
  }
  *traceFromFile = !verdict.optionsShared;
  return kCmdLineDone;
}

void traceFileNotOpened(const char* name) {
  std::fprintf(stderr,
               "Note: the trace file %s is not opened: as root, the program takes no file name "
               "from an options file that another account may change (%s). A test request "
               "(-request) traces to standard output.\n",
               name, configPath(kOptionsFileName).c_str());
}

void printUsage() {
  for (const char* piece : kUsageBanner) std::printf("%s", piece);
  for (const char* piece : kUsageText) std::printf("%s", piece);
}

int cmdLineExitStatus() { return lastExitStatus; }

void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag) {
  request[0] = '\0';
  lastExitStatus = kCmdLineDone;
  if (argc < 2) {
    printUsage();
    noteOutcome(kCmdLineUsage);
    return;
  }
  if (answerInformationOption(argc, argv)) return;

  char adminId[kFieldSize] = "";
  char adminPassword[kFieldSize] = "";
  bool idSeen = false, idRefused = false, passwordSeen = false, passwordRefused = false;
  bool uninstallAsked = false;
  bool optionsChanged = false;

  const ProxyOptions asRead = *optsP;  // only the options changed below are stored
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    traceOption(arg, i);
    if (startsWith(arg, "-uninstall")) {
      uninstallAsked = true;
      break;
    }
    if (startsWith(arg, "-post")) {
      *postFlag = 1;
      continue;
    }
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr) {
      std::printf("ERROR: Invalid option entered (%s), no value specified.\n", arg);
      noteOutcome(kCmdLineUsage);
      continue;
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& o : kValueOptions) {
      if (startsWith(arg, o.prefix)) {
        option = &o;
        break;
      }
    }
    if (option == nullptr) {
      std::printf("ERROR: Invalid option entered (%s).\n", arg);
      noteOutcome(kCmdLineUsage);
      continue;
    }

    std::span<char> dst;
    switch (option->target) {
      case Target::kServer: dst = optsP->server; break;
      case Target::kPort: dst = optsP->port; break;
      case Target::kCgiUrl: dst = optsP->cgiUrl; break;
      case Target::kTraceFile: dst = optsP->traceFile; break;
      case Target::kAdminId: dst = adminId; idSeen = true; break;
      case Target::kAdminPassword: dst = adminPassword; passwordSeen = true; break;
      case Target::kRequest: dst = std::span<char>(request, kRequestTextSize); break;
    }
    // A value that does not fit is refused whole: a cut server name, credential or request
    // would be stored or sent as something the administrator never typed.
    const std::string_view value(eq + 1);
    if (value.size() >= dst.size()) {
      std::printf("ERROR: The value of option (%s) is too long; at most %zu characters are "
                  "allowed.\n",
                  option->shown, dst.size() - 1);
      noteOutcome(kCmdLineUsage);
      if (option->target == Target::kAdminId) idRefused = true;
      if (option->target == Target::kAdminPassword) passwordRefused = true;
      continue;
    }
    // An empty port clears the default server's port; anything else must be a port number.
    if (option->target == Target::kPort && !value.empty() && parsePortSetting(eq + 1) == 0) {
      std::fprintf(stderr,
                   "ERROR: The value of option (-tcpp) is not a port number from 1 to 65535 "
                   "(%s); the port was not changed.\n",
                   eq + 1);
      noteOutcome(kCmdLineUsage);
      continue;
    }
    // Every link of every relayed page and the form actions are made from the CGI URL: it must
    // be a path on the web server, not a script URL or another host. Empty clears it.
    if (option->target == Target::kCgiUrl && !isCgiUrlPath(value)) {
      std::fprintf(stderr,
                   "ERROR: The value of option (-cgiUrl) is not an absolute path on the web "
                   "server (such as /cgi-bin/derezadud); the CGI URL was not changed.\n");
      noteOutcome(kCmdLineUsage);
      continue;
    }
    // Stored as given, the CGI URL included: unlike the setup form, the shell appends nothing,
    // so an installation whose program directory has another name can be configured too.
    boundedCopy(dst, value);
    // Every local user can read a process's arguments (/proc/PID/cmdline, ps): the password is
    // overwritten in place as soon as it has been copied.
    if (option->target == Target::kAdminPassword) {
      secureZero(argv[i] + (eq + 1 - arg), value.size());
    }
    if (option->target != Target::kAdminId && option->target != Target::kAdminPassword &&
        option->target != Target::kRequest) {
      optionsChanged = true;
    }
  }

  if (uninstallAsked) {
    VZ_TRACE("Uninstalling the web proxy.");
    secureZero(adminPassword, sizeof adminPassword);
    uninstall();
    return;
  }

  if (optionsChanged) {
    if (optsP->traceFile[0] == '\0') boundedCopy(optsP->traceFile, "null");
    if (psUpdateDefaultFile(&asRead, optsP) == 0) {
      std::printf("Default options have been updated.\n");
    } else {
      std::printf("An error occured while updating the default options.\n");
      noteOutcome(kCmdLineFailed);
    }
  }

  if (*postFlag != 0 && request[0] == '\0') {
    std::fprintf(stderr, "ERROR: -post needs -request=<request>.\n");
    noteOutcome(kCmdLineUsage);
  }
  reportUnpairedCredentials(givenAs(idSeen, idRefused, adminId),
                            givenAs(passwordSeen, passwordRefused, adminPassword));
  if (adminId[0] != '\0' && adminPassword[0] != '\0') {
    const int rc = utilUpdatePasswordFile(adminId, adminPassword);
    secureZero(adminPassword, sizeof adminPassword);
    if (rc == 0) {
      std::printf("Password file has been updated\n");
    } else {
      std::printf("An error occured while updating the password file (rc = %i).\n", rc);
      noteOutcome(kCmdLineFailed);
    }
    return;
  }
  secureZero(adminPassword, sizeof adminPassword);

  if (!optionsChanged) {
    if (request[0] == '\0') {
      // Nothing asked for could be done: the arguments were wrong.
      printUsage();
      noteOutcome(kCmdLineUsage);
    } else {
      std::printf("Processing request (%s)\n", request);
    }
  }
}
