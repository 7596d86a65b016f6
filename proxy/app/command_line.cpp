// Command-line configuration (module vozarudu): install, uninstall, check and test from a shell.
//
// Messages that scripts may already read keep their texts and go to standard output; the lines
// that say which file was changed, or why it was not, follow them there. Help and version go to
// standard output too. Diagnostics that came later (what is missing, a bad port, a file that
// could not be removed) go to standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

#include "app/request_context.h"
#include "app/self_check.h"
#include "app/user_commands.h"
#include "base/bounded_copy.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/account_access.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/ownership.h"
#include "config/password_file.h"
#include "net/io_wait.h"
#include "page/product.h"
#include "request/cgi_url.h"

#ifndef VOZARUDU_VERSION
#error "the build defines VOZARUDU_VERSION, the version --version prints"
#endif

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// What an option does.
enum class Target {
  kUninstall, kPost, kCheck,              // flags
  kServer, kPort, kCgiUrl, kTraceFile,    // settings of the options file
  kAdminId, kAdminPassword, kRequest,     // the password file's credentials, the test request
  kConfigDir, kAccount,                   // where the configuration is, the web server's account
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
      "\t(-proxyId and -proxyPassword are given together; -proxyPassword=- reads\n"
      "\tthe password from one line of standard input, and -proxyPassword alone\n"
      "\tasks for it at a terminal)\n\n")},
    {"-cgiUrl", "-cgiUrl", Kind::kValue, Target::kCgiUrl,
     ("   [-cgiUrl=<URL>]\n\tURL to cgi-bin directory\n"
      "\t(stored as given: the URL of the program's directory, such as /cgi-bin/derezadud)\n\n")},
    {"-tcps", "-tcps", Kind::kValue, Target::kServer,
     "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n"},
    {"-tcpp", "-tcpp", Kind::kValue, Target::kPort,
     "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\t(1 to 65535, such as 1580)\n\n"},
    {"-trace", "-trace", Kind::kValue, Target::kTraceFile,
     ("   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n"
      "\t(-trace=null turns it off; a missing file is created for the web server's\n"
      "\taccount)\n\n")},
    {"-request", "-request", Kind::kValue, Target::kRequest,
     ("   [-request=<request>]\n\tGet or post request in the following format\n"
      "   \tSERVER=<http://adminserver.example.com:1580>&URL=<url> where <> denotes input\n"
      "\tinformation\n\n")},
    {"-post", "-post", Kind::kFlag, Target::kPost,
     ("   [-post]\n\tRelay the request as a POST: the body is read from standard input,\n"
      "\tits length from CONTENT_LENGTH\n\n")},
    {"-uninstall", "-uninstall", Kind::kFlag, Target::kUninstall,
     ("   [-uninstall]\n\tUninstall the web proxy.\n"
      "\t(deletes the two configuration files, .zvtpswd and vozarudu.cfg;\n"
      "\tthe program and its web server configurations stay installed)\n\n")},
    {"-check", "-check", Kind::kFlag, Target::kCheck,
     ("   [-check]\n\tCheck the installation for the web server's account and log on to\n"
      "\tthe default server; one line each, ok or what to fix. Changes nothing.\n\n")},
    {"-account", "-account", Kind::kValue, Target::kAccount,
     ("   [-account=<name>]\n\tThe web server's account, for -check and -trace (default "
      "www-data)\n\n")},
    {"-configDir", "-configDir", Kind::kValue, Target::kConfigDir,
     ("   [-configDir=<directory>]\n\tThe configuration directory, as VOZARUDU_CONFIG_DIR "
      "names it\n\t(the option wins over the variable)\n\n")},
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
     ("   [-version | --version]\n\tShow the program's version (and, beside it, the product "
      "file's).\n\n")},
    {"--version", "--version", Kind::kInformation, Target::kVersion, nullptr},
};

constexpr const char* kUsageBanner[] = {
    "\n",
    "vozarudu web administration proxy\n",
    "Installation, removal and test of the proxy from a shell\n",
    "\n",
    "Copyright (c) 2026 the vozarudu developers.\n",
    "Licensed under the MIT licence.\n",
    "\n",
    "Run without arguments by a web server, the program serves one request;\n",
    "run from a shell, it takes the options below.\n",
    "\n",
};

constexpr const char* kUsageHead = "Usage for zvtproxy: \n";

constexpr const char* kUsageTail[] = {
    "The configuration files are in /etc, or in the directory -configDir= or\n",
    "$VOZARUDU_CONFIG_DIR names; changing them needs root (run as root or with sudo).\n",
    "Exit status: 0 done, 1 an update, the request or the check failed, 2 wrong usage.\n",
    "\nvozarudu --fastcgi=unix:PATH | --fastcgi=HOST:PORT\n",
    "\tServe FastCGI requests on that socket, keeping the servers' sessions between them\n",
    "\t(also when standard input is a listening socket).\n",
};

// The wait for a password on standard input, as a timed-out wait names it.
constexpr const char* kPasswordWait = "for the password on standard input";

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

bool checkAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const CommandLineOption* o = findOption(argv[i], Kind::kFlag);
    if (o != nullptr && o->target == Target::kCheck) return true;
  }
  return false;
}

// The value of the last "-account=" among the arguments, or "".
std::string accountAsked(int argc, char** argv) {
  std::string account;
  for (int i = 1; i < argc; ++i) {
    const CommandLineOption* o = findOption(argv[i], Kind::kValue);
    const char* eq = std::strchr(argv[i], '=');
    if (o != nullptr && o->target == Target::kAccount && eq != nullptr) account = eq + 1;
  }
  return account;
}

// "vozarudu 1.0.0": the program's own version, the same wherever it runs; the product file of
// the working directory, which the pages show, beside it when there is one.
void printVersion() {
  std::printf("vozarudu %s", VOZARUDU_VERSION);
  struct stat st;
  if (::stat("prodname.txt", &st) == 0) {
    const int err = productIdentity().fileErrno;
    if (err != 0) {
      std::printf(" (prodname.txt: cannot be read: %s)", std::strerror(err));
    } else {
      std::printf(" (prodname.txt: %s %s)", productName(), productVer());
    }
  }
  std::printf("\n");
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
    printVersion();
  }
  return true;
}

// Runs -check, which takes only the options that say what to check.
void runCheckCommand(int argc, char** argv) {
  bool others = false;
  for (int i = 1; i < argc; ++i) {
    const CommandLineOption* o = findOption(argv[i], Kind::kFlag);
    if (o == nullptr) o = findOption(argv[i], Kind::kValue);
    if (o == nullptr || (o->target != Target::kCheck && o->target != Target::kAccount &&
                         o->target != Target::kConfigDir)) {
      std::fprintf(stderr, "ERROR: -check changes nothing and takes only -account= and "
                           "-configDir= beside it, not %s.\n",
                   commandLineOptionName(argv[i]));
      others = true;
    }
  }
  if (others) {
    noteOutcome(kCmdLineUsage);
    return;
  }
  SelfCheckSetup setup;
  setup.account = accountAsked(argc, argv);
  noteOutcome(runSelfCheck(setup, stdout) == 0 ? kCmdLineDone : kCmdLineFailed);
}

// Why a configuration file could not be written or removed: the system's reason (errno `err`),
// with what it means here where that is not plain.
std::string failureReason(int err) {
  const std::string lock = configPath(kConfigLockName);
  switch (err) {
    case 0:
      return "the reason was not recorded";
    case EWOULDBLOCK:
      return "another process held the writers' lock " + lock + " for " +
             std::to_string(kConfigLockWaitMs / 1000) + " seconds; try again";
    case ENOLCK:
      return "the writers' lock " + lock + " could not be opened or created";
    case ELOOP:
      return "a symbolic link is in its place, and links are never followed";
    case EACCES:
    case EPERM:
      return std::string(std::strerror(err)) +
             (::geteuid() == 0 ? "" : "; run the command as root or with sudo");
    case ENOENT:
      return "the directory " + configDir() +
             " does not exist: create it, or name the configuration directory with -configDir=";
    default:
      return std::strerror(err);
  }
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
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
    errno = 0;
    file.remove();
    const int err = errno;
    if (fileExists(path)) {
      std::fprintf(stderr, "ERROR: %s could not be removed: %s.\n", path.c_str(),
                   failureReason(err).c_str());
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

// ---- The password from standard input -----------------------------------------------------

// The terminal's settings while echo is off, for the handler of a signal that ends the program
// during the prompt: it puts them back so that the shell gets its echo again. Only this file's
// prompt sets them, for as long as it waits.
struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminalAndDie(int sig) {
  if (terminalChanged != 0) (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  // The handler was reset on entry (SA_RESETHAND): the signal ends the process as it would have.
  (void)raise(sig);
}

// Echo off on the terminal of standard input for as long as it lives; the settings are put
// back however the prompt ends, by a signal included.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndDie;
    action.sa_flags = static_cast<int>(SA_RESETHAND);  // an unsigned constant
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      (void)sigaction(kPromptSignals[i], &action, &previous_[i]);
    }
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    terminalChanged = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) terminalChanged = 0;
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    if (terminalChanged != 0) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    terminalChanged = 0;
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      (void)sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kPromptSignals)] {};
};

enum class LineRead { kLine, kTooLong, kNothing, kTimedOut, kFailed };

// Reads one line of standard input into `out` (NUL-terminated, without its line feed), a byte at
// a time so that nothing after the line is taken (a POST body may follow it). Each byte is
// waited for within the bounds of every wait (net/io_wait.h). A line that does not fit `out` is
// kTooLong; end of input before any byte is kNothing, and after some bytes ends the line.
// `*err` receives the errno of a failure.
LineRead readLineFromStdin(std::span<char> out, int* err) {
  std::size_t length = 0;
  for (;;) {
    const int ready = ioWait(STDIN_FILENO, POLLIN, ioSettings().ioSeconds, kPasswordWait);
    if (ready == 0) return LineRead::kTimedOut;
    if (ready < 0) {
      *err = errno;
      return LineRead::kFailed;
    }
    Wiped<char> c;
    const ssize_t n = ::read(STDIN_FILENO, &*c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return LineRead::kFailed;
    }
    if (n == 0) {
      if (length == 0) return LineRead::kNothing;
      break;
    }
    if (*c == '\n') break;
    if (length + 1 >= out.size()) return LineRead::kTooLong;
    out[length++] = *c;
  }
  out[length] = '\0';
  return LineRead::kLine;
}

// Takes the password from standard input: from a terminal after a prompt on standard error and
// with echo off, else as the first line. True when `out` holds it; otherwise the reason has been
// said and the outcome noted.
bool readPassword(std::span<char> out) {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  LineRead result;
  int err = 0;
  if (terminal) {
    const EchoOff quiet;
    std::fputs("Administrator password: ", stderr);
    std::fflush(stderr);
    result = readLineFromStdin(out, &err);
    // What was typed past a refused line must not reach the shell as a command.
    if (result != LineRead::kLine) (void)tcflush(STDIN_FILENO, TCIFLUSH);
  } else {
    result = readLineFromStdin(out, &err);
  }
  switch (result) {
    case LineRead::kLine:
      return true;
    case LineRead::kTooLong:
      std::printf("ERROR: The value of option (-proxyPassword) is too long; at most %zu "
                  "characters are allowed.\n",
                  out.size() - 1);
      break;
    case LineRead::kNothing:
      std::fprintf(stderr, "ERROR: -proxyPassword: standard input held no password; the "
                           "password file was not changed.\n");
      break;
    case LineRead::kTimedOut:
      std::fprintf(stderr,
                   "ERROR: -proxyPassword: no password line came on standard input within %d "
                   "seconds (VOZARUDU_IO_TIMEOUT); the password file was not changed.\n",
                   ioSettings().ioSeconds);
      break;
    case LineRead::kFailed:
      std::fprintf(stderr, "ERROR: -proxyPassword: standard input could not be read (%s); the "
                           "password file was not changed.\n",
                   std::strerror(err));
      break;
  }
  secureZero(out.data(), out.size());
  noteOutcome(kCmdLineUsage);
  return false;
}

// ---- The trace file for the web server's account ------------------------------------------

// Makes the trace file `name`, just stored with -trace=, one the web server's account `account`
// can append to: a missing file is created (mode 0640, and given to the account when root runs
// this); an existing one is only looked at, never changed, since the name may be any file.
// Says what it did on standard output, and on standard error what the administrator must do.
void prepareTraceFile(const char* name, const std::string& accountName) {
  if (name[0] == '\0' || std::strncmp(name, "null", 4) == 0) return;
  const AccountInfo account = lookUpAccount(accountName);
  const std::string who = account.found
                              ? accountName
                              : "the web server's account (there is no account " + accountName +
                                    " here; name it with -account=)";
  struct stat st;
  if (::lstat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "ERROR: The trace file %s is not a regular file (a symbolic link is "
                           "not followed): nothing will be traced; name a regular file.\n",
                   name);
      noteOutcome(kCmdLineFailed);
      return;
    }
    if (!account.found) {
      std::fprintf(stderr, "Note: %s must be able to write the trace file %s.\n", who.c_str(),
                   name);
      return;
    }
    const AccessCheck check = checkAccountAccess(account, name, W_OK);
    if (check.allowed) {
      std::printf("Trace file: %s, which %s can write\n", name, accountName.c_str());
    } else if (check.err != 0) {
      std::fprintf(stderr, "ERROR: The way to the trace file %s cannot be looked at (%s: %s).\n",
                   name, check.blocker.c_str(), std::strerror(check.err));
      noteOutcome(kCmdLineFailed);
    } else {
      if (check.blocker == name) {
        std::fprintf(stderr, "ERROR: %s cannot write the trace file %s %s; fix it with: chown "
                             "%s %s\n",
                     accountName.c_str(), name, describeOwnership(check.st).c_str(),
                     accountName.c_str(), name);
      } else {
        std::fprintf(stderr, "ERROR: %s cannot reach the trace file %s: %s %s; fix it with: %s\n",
                     accountName.c_str(), name, check.blocker.c_str(),
                     describeOwnership(check.st).c_str(),
                     grantCommand(account, check.blocker, check.st, check.missing).c_str());
      }
      noteOutcome(kCmdLineFailed);
    }
    return;
  }
  if (errno != ENOENT) {
    std::fprintf(stderr, "ERROR: The trace file %s cannot be looked at: %s.\n", name,
                 std::strerror(errno));
    noteOutcome(kCmdLineFailed);
    return;
  }
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                  O_NOCTTY, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "ERROR: The trace file %s could not be created: %s; create its directory "
                         "for %s first.\n",
                 name, std::strerror(errno), who.c_str());
    noteOutcome(kCmdLineFailed);
    return;
  }
  (void)::fchmod(fd, 0640);  // whatever the umask
  const bool root = ::geteuid() == 0;
  const bool given = root && account.found && ::fchown(fd, account.uid, account.gid) == 0;
  ::close(fd);
  if (given || (account.found && account.uid == ::geteuid())) {
    std::printf("Trace file: %s created for %s (mode 0640)\n", name, accountName.c_str());
    const AccessCheck check = checkAccountAccess(account, name, W_OK);
    if (!check.allowed && check.err == 0) {
      std::fprintf(stderr, "ERROR: %s cannot reach the trace file %s: %s %s; fix it with: %s\n",
                   accountName.c_str(), name, check.blocker.c_str(),
                   describeOwnership(check.st).c_str(),
                   grantCommand(account, check.blocker, check.st, check.missing).c_str());
      noteOutcome(kCmdLineFailed);
    }
    return;
  }
  std::printf("Trace file: %s created (mode 0640)\n", name);
  std::fprintf(stderr, "Note: %s must own the trace file: chown %s %s\n", who.c_str(),
               account.found ? accountName.c_str() : "ACCOUNT", name);
}

}  // namespace

int applyConfigDirOption(int argc, char** argv) {
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const CommandLineOption* o = findOption(argv[i], Kind::kValue);
    const char* eq = std::strchr(argv[i], '=');
    if (o != nullptr && o->target == Target::kConfigDir && eq != nullptr) dir = eq + 1;
  }
  if (dir == nullptr) return kCmdLineDone;
  // A relative name would mean another directory to the web server, which runs the program in
  // its own directory; an empty one means the default, as the variable's does.
  if (dir[0] != '\0' && dir[0] != '/') {
    std::fprintf(stderr, "ERROR: The value of option (-configDir) is not an absolute path (%s); "
                         "nothing was done.\n",
                 dir);
    return kCmdLineUsage;
  }
  (void)::setenv("VOZARUDU_CONFIG_DIR", dir, 1);
  return kCmdLineDone;
}

int checkConfigForRoot(int argc, char** argv, bool* traceFromFile) {
  *traceFromFile = true;
  if (argc < 2 || ::geteuid() != 0 || informationAsked(argc, argv) != nullptr ||
      checkAsked(argc, argv)) {
    return kCmdLineDone;
  }
  const std::vector<LayoutEntry> layout = readConfigLayout(configDir());
  const LayoutVerdict verdict = checkConfigLayout(layout, ::geteuid());
  if (verdict.problem != LayoutProblem::kNone) {
    std::fputs(verdict.message.c_str(), stderr);
    return kCmdLineFailed;
  }
  *traceFromFile = !verdict.optionsShared;
  return kCmdLineDone;
}

bool shellTracesToFile(int argc, char** argv, const char* name) {
  if (checkAsked(argc, argv)) return false;
  struct stat st;
  return ::geteuid() != 0 || ::lstat(name, &st) == 0;
}

void traceFileNotOpened(const char* name) {
  std::fprintf(stderr,
               "Note: the trace file %s is not opened: as root, the program takes no file name "
               "from an options file that another account may change (%s). A test request "
               "(-request) traces to standard output.\n",
               name, configPath(kOptionsFileName).c_str());
}

std::string otherConfigDirNote(const std::string& inUse, const std::string& other) {
  if (!isOtherDirectory(inUse, other)) return "";
  return "Note: " + other + " exists, but this command uses the configuration in " + inUse +
         "; when the web server reads " + other + ", give -configDir=" + other +
         " (or set VOZARUDU_CONFIG_DIR).\n";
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
  if (checkAsked(argc, argv)) {
    runCheckCommand(argc, argv);
    return;
  }
  // A command that names no directory is the one that may be meant for the other layout.
  const char* named = std::getenv("VOZARUDU_CONFIG_DIR");
  if (named == nullptr || named[0] == '\0') {
    const std::string note = otherConfigDirNote(configDir());
    if (!note.empty()) std::fputs(note.c_str(), stderr);
  }

  char adminId[kFieldSize] = "";
  Wiped<std::array<char, kFieldSize>> adminPassword;
  char webUser[kWebUserArgSize] = "";
  bool webUserSeen = false;  // even empty or refused: the shared credentials are then not written
  bool idSeen = false, idRefused = false, passwordSeen = false, passwordRefused = false;
  bool uninstallAsked = false;
  bool optionsChanged = false;
  bool traceGiven = false;
  bool accountGiven = false;
  std::string account = kDefaultWebAccount;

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
    const CommandLineOption* option = findOption(arg, Kind::kValue);
    if (option == nullptr) {
      std::printf("ERROR: Invalid option entered (%s).\n", arg);
      std::printf("That is an unknown option; -help lists the options.\n");
      noteOutcome(kCmdLineUsage);
      continue;
    }
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr && option->target == Target::kAdminPassword &&
        isatty(STDIN_FILENO) != 0) {
      // At a terminal the password is asked for, so that it is neither in the arguments nor in
      // the shell's history.
      passwordSeen = true;
      if (!readPassword(*adminPassword)) passwordRefused = true;
      continue;
    }
    if (eq == nullptr) {
      std::printf("ERROR: Invalid option entered (%s), no value specified.\n", arg);
      if (option->target == Target::kAdminPassword) {
        std::printf("Give -proxyPassword=- to read the password from standard input, or run "
                    "the command at a terminal to be asked for it.\n");
      }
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
      case Target::kAdminPassword: dst = *adminPassword; passwordSeen = true; break;
      case Target::kRequest: dst = std::span<char>(request, kRequestTextSize); break;
      case Target::kAccount: account = eq + 1; accountGiven = true; continue;
      case Target::kConfigDir: continue;  // in force since the start (applyConfigDirOption)
      case Target::kWebUser: dst = webUser; webUserSeen = true; break;
      default: continue;  // flags and information options are not value options
    }
    const std::string_view value(eq + 1);
    if (option->target == Target::kAdminPassword && value == "-") {
      if (!readPassword(dst)) passwordRefused = true;
      continue;
    }
    // A value that does not fit is refused whole: a cut server name, credential or request
    // would be stored or sent as something the administrator never typed.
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
    if (option->target == Target::kTraceFile) traceGiven = true;
    if (option->target != Target::kAdminId && option->target != Target::kAdminPassword &&
        option->target != Target::kRequest && option->target != Target::kWebUser) {
      optionsChanged = true;
    }
  }

  if (uninstallAsked) {
    VZ_TRACE("Uninstalling the web proxy.");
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
    const std::string path = configPath(kOptionsFileName);
    errno = 0;
    if (psUpdateDefaultFile(&asRead, optsP) == 0) {
      std::printf("Default options have been updated.\n");
      std::printf("Written: %s\n", path.c_str());
      if (traceGiven) prepareTraceFile(optsP->traceFile, account);
    } else {
      const int err = errno;
      bool lineBreak = false;
      for (const char* field : {optsP->server, optsP->port, optsP->traceFile, optsP->cgiUrl}) {
        lineBreak = lineBreak || hasLineBreak(field);
      }
      std::printf("An error occured while updating the default options.\n");
      std::printf("Not written: %s: %s.\n", path.c_str(),
                  lineBreak ? "a value holds a line break, which the file cannot keep"
                            : failureReason(err).c_str());
      noteOutcome(kCmdLineFailed);
    }
  }
  if (accountGiven && !traceGiven) {
    std::fprintf(stderr, "ERROR: -account= is used with -check or -trace=.\n");
    noteOutcome(kCmdLineUsage);
  }

  if (*postFlag != 0 && request[0] == '\0') {
    std::fprintf(stderr, "ERROR: -post needs -request=<request>.\n");
    noteOutcome(kCmdLineUsage);
  }
  reportUnpairedCredentials(givenAs(idSeen, idRefused, adminId),
                            givenAs(passwordSeen, passwordRefused, adminPassword->data()));
  if (webUserSeen && adminId[0] != '\0' && (*adminPassword)[0] != '\0') {
    noteOutcome(storeWebUserCredentials(webUser, adminId, adminPassword->data()));
    return;
  }
  if (adminId[0] != '\0' && (*adminPassword)[0] != '\0') {
    const std::string path = configPath(kPasswordFileName);
    errno = 0;
    const int rc = utilUpdatePasswordFile(adminId, adminPassword->data());
    const int err = errno;
    if (rc == 0) {
      std::printf("Password file has been updated\n");
      std::printf("Written: %s\n", path.c_str());
    } else {
      std::printf("An error occured while updating the password file (rc = %i).\n", rc);
      std::printf("Not written: %s: %s.\n", path.c_str(),
                  hasLineBreak(adminId) ? "the ID holds a line break, which the file cannot keep"
                                        : failureReason(err).c_str());
      noteOutcome(kCmdLineFailed);
    }
    return;
  }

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
