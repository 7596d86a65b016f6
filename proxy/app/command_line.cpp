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

#include "app/command_line.h"

#include "app/request_context.h"
#include "app/user_commands.h"
#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/ownership.h"
#include "config/password_file.h"
#include "page/product.h"
#include "request/cgi_url.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// What an option does.
enum class Target {
  kUninstall, kPost,                      // flags
  kServer, kPort, kCgiUrl, kTraceFile,    // settings of the options file
  kAdminId, kAdminPassword, kRequest,     // the password file's credentials, the test request
  kHelp, kVersion,                        // information
  kWebUser, kListUsers,                   // web users' own credentials (app/user_commands.h)
};

enum class Kind {
  kFlag,         // matched by its prefix (everything after it is free), no value
  kValue,        // matched by its prefix; needs "=", the value being everything after the first
  kInformation,  // matched as the whole argument anywhere on the line; answered alone
};

// One option: how it is matched, what it sets, and its piece of the usage text. The one table
// of the command line: the scan, the usage text, messages and the audit line's names all come
// from it.
struct CommandLineOption {
  const char* prefix;  // flags and value options: an argument beginning with it; information
                       // options: the whole argument
  const char* shown;   // the option's name in messages and in the audit line
  Kind kind;
  Target target;
  const char* usage;   // its piece of the usage text; null when another row's piece names it
};

// In the order of the usage text. No prefix of one flag or value option begins another's, so
// the order in which an argument is matched against them does not matter; flags are tried
// before value options.
constexpr CommandLineOption kOptions[] = {
    {"-proxyI", "-proxyId", Kind::kValue, Target::kAdminId,
     "   [-proxyId=<id>]\n\tAdministrator id on the server\n\n"},
    {"-proxyP", "-proxyPassword", Kind::kValue, Target::kAdminPassword,
     ("   [-proxyPassword=<password>]\n\tAdministrator password on the server\n"
      "\t(-proxyId and -proxyPassword are given together)\n\n")},
    {"-cgiUrl", "-cgiUrl", Kind::kValue, Target::kCgiUrl,
     ("   [-cgiUrl=<URL>]\n\tURL to cgi-bin directory\n"
      "\t(stored as given: the URL of the program's directory, such as /cgi-bin/derezadud)\n\n")},
    {"-tcps", "-tcps", Kind::kValue, Target::kServer,
     "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n"},
    {"-tcpp", "-tcpp", Kind::kValue, Target::kPort,
     "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\t(1 to 65535, such as 1580)\n\n"},
    {"-trace", "-trace", Kind::kValue, Target::kTraceFile,
     ("   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n"
      "\t(-trace=null turns it off)\n\n")},
    {"-request", "-request", Kind::kValue, Target::kRequest,
     ("   [-request=<request>]\n\tGet or post request in the following format\n"
      "   \tSERVER=<http://adminserver.example.com:1580>&URL=<url> where <> denotes input\n"
      "\tinformation\n\n")},
    {"-post", "-post", Kind::kFlag, Target::kPost,
     ("   [-post]\n\tRelay the request as a POST: the body is read from standard input,\n"
      "\tits length from CONTENT_LENGTH\n\n")},
    {"-uninstall", "-uninstall", Kind::kFlag, Target::kUninstall,
     "   [-uninstall]\n\tUninstall the web proxy.\n\n"},
    {"-webUser", "-webUser", Kind::kValue, Target::kWebUser,
     ("   [-webUser=<name>]\n\tWith -proxyId and -proxyPassword: store them as the web user's own;\n"
      "\twith -uninstall: remove the web user's own credentials only.\n\n")},
    {"-listUsers", "-listUsers", Kind::kInformation, Target::kListUsers,
     "   [-listUsers]\n\tList the web users with credentials of their own and their IDs.\n\n"},
    {"-help", "-help", Kind::kInformation, Target::kHelp,
     "   [-help | --help | -h]\n\tShow this text.\n\n"},
    {"--help", "--help", Kind::kInformation, Target::kHelp, nullptr},
    {"-h", "-h", Kind::kInformation, Target::kHelp, nullptr},
    {"-version", "-version", Kind::kInformation, Target::kVersion,
     "   [-version | --version]\n\tShow the product name and version.\n\n"},
    {"--version", "--version", Kind::kInformation, Target::kVersion, nullptr},
};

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

constexpr const char* kUsageHead = "Usage for zvtproxy: \n";

constexpr const char* kUsageTail[] = {
    "The configuration files are in /etc, or in $VOZARUDU_CONFIG_DIR when it is set;\n",
    "changing them needs root (run as root or with sudo).\n",
    "Exit status: 0 done, 1 an update or the request failed, 2 wrong usage.\n",
};

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The option `arg` is, matched as its kind says; null when it is none.
const CommandLineOption* findOption(const char* arg, Kind kind) {
  for (const CommandLineOption& o : kOptions) {
    if (o.kind != kind) continue;
    const bool match = kind == Kind::kInformation ? std::strcmp(arg, o.prefix) == 0
                                                  : startsWith(arg, o.prefix);
    if (match) return &o;
  }
  return nullptr;
}

// The exit status the command line earned; the worst outcome wins.
void noteOutcome(int status) {
  int& earned = requestContext().commandLineStatus;
  if (status > earned) earned = status;
}

// The option trace line; a password given on the command line is not written to the trace.
void traceOption(const char* arg, int index) {
  if (debug == nullptr) return;
  const char* eq = std::strchr(arg, '=');
  const CommandLineOption* option = findOption(arg, Kind::kValue);
  if (option != nullptr && option->target == Target::kAdminPassword && eq != nullptr) {
    VZ_TRACE_RAW("Processing command option (%.*s=********) i = %i\n",
                 static_cast<int>(eq - arg), arg, index);
  } else {
    VZ_TRACE_RAW("Processing command option (%s) i = %i\n", traceSafe(arg).c_str(), index);
  }
}

// The first information option among the arguments, or null.
const CommandLineOption* informationAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (const CommandLineOption* o = findOption(argv[i], Kind::kInformation)) return o;
  }
  return nullptr;
}

// Answers -help or -version when one of them is among the arguments (the first one given
// wins) and returns true; nothing else is done then, so asking for help never changes a file.
bool answerInformationOption(int argc, char** argv) {
  const CommandLineOption* asked = informationAsked(argc, argv);
  if (asked == nullptr) return false;
  if (asked->target == Target::kListUsers) {
    noteOutcome(listWebUserCredentials());
  } else if (asked->target == Target::kHelp) {
    printUsage();
  } else {
    std::printf("%s %s\n", productName(), productVer());
  }
  return true;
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
  if (argc < 2 || ::geteuid() != 0 || informationAsked(argc, argv) != nullptr) return kCmdLineDone;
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
  std::printf("%s", kUsageHead);
  for (const CommandLineOption& o : kOptions) {
    if (o.usage != nullptr) std::printf("%s", o.usage);
  }
  for (const char* piece : kUsageTail) std::printf("%s", piece);
}

int cmdLineExitStatus() { return requestContext().commandLineStatus; }

const char* commandLineOptionName(const char* arg) {
  if (const CommandLineOption* o = findOption(arg, Kind::kInformation)) return o->shown;
  if (const CommandLineOption* o = findOption(arg, Kind::kFlag)) return o->shown;
  if (const CommandLineOption* o = findOption(arg, Kind::kValue)) return o->shown;
  return "(other)";
}

void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag) {
  request[0] = '\0';
  requestContext().commandLineStatus = kCmdLineDone;
  if (argc < 2) {
    printUsage();
    noteOutcome(kCmdLineUsage);
    return;
  }
  if (answerInformationOption(argc, argv)) return;

  char adminId[kFieldSize] = "";
  char adminPassword[kFieldSize] = "";
  char webUser[kWebUserArgSize] = "";
  bool webUserSeen = false;  // even empty or refused: the shared credentials are then not written
  bool idSeen = false, idRefused = false, passwordSeen = false, passwordRefused = false;
  bool uninstallAsked = false;
  bool optionsChanged = false;

  const ProxyOptions asRead = *optsP;  // only the options changed below are stored
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    traceOption(arg, i);
    if (const CommandLineOption* flag = findOption(arg, Kind::kFlag)) {
      if (flag->target == Target::kUninstall) {
        uninstallAsked = true;
        break;
      }
      *postFlag = 1;
      continue;
    }
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr) {
      std::printf("ERROR: Invalid option entered (%s), no value specified.\n", arg);
      noteOutcome(kCmdLineUsage);
      continue;
    }
    const CommandLineOption* option = findOption(arg, Kind::kValue);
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
      case Target::kWebUser: dst = webUser; webUserSeen = true; break;
      default: continue;  // flags and information options are not value options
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
        option->target != Target::kRequest && option->target != Target::kWebUser) {
      optionsChanged = true;
    }
  }

  if (uninstallAsked) {
    VZ_TRACE("Uninstalling the web proxy.");
    secureZero(adminPassword, sizeof adminPassword);
    // Wherever -webUser stands, only that web user's credentials go.
    if (const char* name = webUserArgument(argc, argv)) {
      noteOutcome(removeWebUserCredentials(name));
      return;
    }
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
  if (webUserSeen && adminId[0] != '\0' && adminPassword[0] != '\0') {
    noteOutcome(storeWebUserCredentials(webUser, adminId, adminPassword));
    secureZero(adminPassword, sizeof adminPassword);
    return;
  }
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
