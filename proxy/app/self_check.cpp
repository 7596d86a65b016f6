// The installation check of "-check" (module vozarudu).
//
// Each check looks at what a request of the web server's account would meet: the same files,
// the same settings, the same session to the default server. Permissions are worked out from
// owners and modes (config/account_access.h), since the administrator runs this from a shell,
// usually as root, and root's own access says nothing about the web server's.
#include "app/self_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "config/account_access.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/ownership.h"
#include "config/password_file.h"
#include "config/user_credentials.h"
#include "net/io_wait.h"
#include "net/tcp_stream.h"
#include "request/allow_list.h"
#include "request/server_address.h"
#include "session/session.h"

namespace {

// The program's own data files in its working directory.
constexpr const char* kDataFileNames[] = {"pxyjump.html", "pxycfgform.html", "prodname.txt"};

// The order of these four values must match the prefix table in Report::say, which indexes it by
// the enum's numeric value; only kError makes the check fail, while warnings and notes are printed
// without affecting the exit status.
enum class Verdict { kOk, kNote, kWarning, kError };

// The lines of the check and whether one was an error.
class Report {
 public:
  // Report only writes lines to `out` and never closes it, so the caller keeps ownership of the
  // stream and must keep it open for the whole check.
  explicit Report(FILE* out) : out_(out) {}
  // Each line gets a prefix chosen by casting the verdict to an index, for example kWarning (2)
  // gives "warning: ", and any error latches failed_ for the exit status.
  void say(Verdict verdict, const std::string& text) {
    static constexpr const char* kPrefix[] = {"ok: ", "note: ", "warning: ", "error: "};
    std::fprintf(out_, "%s%s\n", kPrefix[static_cast<int>(verdict)], text.c_str());
    if (verdict == Verdict::kError) failed_ = true;
  }
  // Shorthands for the two most common verdicts; notes and warnings go through say directly.
  void ok(const std::string& text) { say(Verdict::kOk, text); }
  void error(const std::string& text) { say(Verdict::kError, text); }
  bool failed() const { return failed_; }

 private:
  // The stream every line of the check goes to, as given by runSelfCheck's caller.
  FILE* out_;
  // Once set by an error it stays set, so one error anywhere makes runSelfCheck return 1.
  bool failed_ = false;
};

// Makes a path absolute against the current working directory, so that messages and access checks
// name a full path; an absolute path is returned unchanged.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // getcwd with a null buffer and size 0 allocates the string itself, which the unique_ptr
  // releases with free; if getcwd fails, "." is used as the base instead.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  std::string base = cwd ? cwd.get() : ".";
  if (path.empty() || path == ".") return base;
  // A leading "./" keeps its slash, so with a working directory /srv/app, "./x" becomes
  // "/srv/app/x" and not "/srv/app/./x".
  if (path.starts_with("./")) return base + path.substr(1);
  return base + "/" + path;
}

// Directory part of a path: "trace.log" gives ".", "/t" gives "/", and "/var/log/t" gives
// "/var/log".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Names the strongest right that is missing, with write taking precedence over read and read over
// search, so a check missing R_OK|W_OK is worded as "cannot write".
const char* accessVerb(int bits) {
  if ((bits & W_OK) != 0) return "write";
  if ((bits & R_OK) != 0) return "read";
  return "search";
}

// Why `account` cannot do what `check` was asked, and (with `fix`) the command that lets it.
std::string whyNot(const AccountInfo& account, const AccessCheck& check, bool fix = true) {
  // A nonzero err means the path could not be examined at all, so the system error text replaces
  // the account and ownership explanation.
  if (check.err != 0) return check.blocker + ": " + std::strerror(check.err);
  std::string why = account.name + " cannot " + accessVerb(check.missing) + " " +
                    check.blocker + " " + describeOwnership(check.st);
  // The grant command is left out when `fix` is false, for cases such as the setup form's layout
  // where changing one file's mode would not help.
  if (fix) why += "; fix it with: " + grantCommand(account, check.blocker, check.st, check.missing);
  return why;
}

// The account named by -account=, or kDefaultWebAccount when none is given, is what every later
// permission check is judged for.
AccountInfo checkAccount(Report& report, const std::string& asked) {
  const std::string name = asked.empty() ? kDefaultWebAccount : asked;
  AccountInfo account = lookUpAccount(name);
  // An unknown account is reported once here; the AccountInfo is still returned with found false,
  // and each later check then tests only presence, not permissions.
  if (!account.found) {
    report.error("there is no account " + name +
                 " on this host, so its permissions are not checked: name the account the web "
                 "server runs the program as with -account=NAME");
    return account;
  }
  report.ok("the web server's account checked below is " + name + " (user ID " +
            std::to_string(account.uid) + ", group " + groupName(account.gid) + ")");
  return account;
}

// Each shipped file must be a regular file in the working directory and readable by the account; a
// missing or wrong file does not stop the loop, so every problem is listed.
void checkDataFiles(Report& report, const AccountInfo& account, const std::string& workDir) {
  const std::string dir = absolutePath(workDir);
  for (const char* name : kDataFileNames) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link at a data file's path is reported as not
    // being a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
      report.error(path + " is missing (" + std::strerror(errno) +
                   "): run -check in the program's directory, which holds its templates and "
                   "where the web server runs it");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      report.error(path + " is not a regular file: put the shipped file in its place");
      continue;
    }
    if (!account.found) {
      report.ok(path + " is there");
      continue;
    }
    const AccessCheck check = checkAccountAccess(account, path, R_OK);
    if (check.allowed) {
      report.ok(path + " is there and " + account.name + " can read it");
    } else {
      report.error(path + " cannot be read by the web server's account: " +
                   whyNot(account, check));
    }
  }
}

// The configuration directory: false when it is not there, so that its files are not looked
// for.
bool checkConfigDirectory(Report& report, const AccountInfo& account, const std::string& dir,
                          const std::string& setupFormDir) {
  // The environment variable is only used to word where the directory came from; `dir` itself is
  // passed in by the caller.
  const char* named = std::getenv("VOZARUDU_CONFIG_DIR");
  const std::string source = named != nullptr && named[0] != '\0'
                                 ? "named by -configDir= or VOZARUDU_CONFIG_DIR"
                                 : "the default; -configDir= or VOZARUDU_CONFIG_DIR names another";
  struct stat st;
  // errno is meaningful below only when stat failed; when stat succeeded but the path is not a
  // directory, the message says so without consulting errno.
  const bool found = ::stat(dir.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    const std::string what = found             ? "is not a directory"
                             : errno == ENOENT ? "does not exist"
                                               : std::string("cannot be looked at (") +
                                                     std::strerror(errno) + ")";
    report.error("the configuration directory " + dir + " (" + source + ") " + what +
                 ": create it (install -d -m 0755 " + dir +
                 ") or name the one the web server uses with -configDir=DIR");
    // Returning false makes runSelfCheck skip every check that looks inside the configuration
    // directory.
    return false;
  }
  // A warning is given when isOtherDirectory reports that the setup form's directory is not the
  // one checked here, so the administrator can see which configuration the web server may be
  // using.
  if (isOtherDirectory(dir, setupFormDir)) {
    report.say(Verdict::kWarning,
               setupFormDir + " exists, but the configuration checked here is " + dir +
                   ": if the web server reads " + setupFormDir +
                   " (VOZARUDU_CONFIG_DIR in its configuration), run -check -configDir=" +
                   setupFormDir + " and give -configDir=" + setupFormDir + " to every command");
  }
  if (account.found) {
    // Reaching the directory needs only search permission (X_OK) on it and on its parents.
    const AccessCheck check = checkAccountAccess(account, dir, X_OK, false);
    if (!check.allowed) {
      report.error("the configuration directory " + dir + " (" + source +
                   ") cannot be reached by the web server's account: " + whyNot(account, check));
    } else {
      report.ok("the configuration directory is " + dir + " (" + source + "), and " +
                account.name + " can reach it");
    }
  } else {
    report.ok("the configuration directory is " + dir + " (" + source + ")");
  }
  // What root's commands would say, where root is the one who configures: when root runs the
  // check or owns the directory. Another account's own directory is configured by that account.
  if (::geteuid() != 0 && st.st_uid != 0) {
    report.say(Verdict::kNote, dir + " belongs to " + userName(st.st_uid) +
                                   ", not root: configure it as that account (root's commands "
                                   "use no configuration another account could change)");
    return true;
  }
  // The layout is judged as root's commands would judge it, by passing user ID 0 to
  // checkConfigLayout.
  const LayoutVerdict verdict = checkConfigLayout(readConfigLayout(dir), 0);
  if (verdict.problem == LayoutProblem::kNone) {
    report.ok("root's commands accept the owners and modes of " + dir + " and its files");
  } else {
    // The refusal's first two lines: what is wrong, and the command that fixes it.
    std::string text = verdict.message;
    // Only the first two lines of the refusal are kept, joined with spaces. For example "ERROR:
    // A\nB\nC" becomes "A\nB\nC", the first newline is at 1 and the second at 3, so substr keeps
    // "A\nB", which is printed as "A B"; with one newline or none, npos keeps the whole text.
    if (text.starts_with("ERROR: ")) text.erase(0, 7);
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    text = text.substr(0, second);
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    report.error(text);
  }
  return true;
}

// The options file and the password file: there, regular, and readable by the account.
void checkConfigFile(Report& report, const AccountInfo& account, const std::string& path,
                     bool needed) {
  struct stat st;
  // lstat is used so that a symbolic link is seen as a link and refused, rather than followed to
  // the file it points at.
  if (::lstat(path.c_str(), &st) != 0) {
    // Any failure other than a missing file is an error whether or not the file is needed.
    if (errno != ENOENT) {
      report.error(path + " cannot be looked at: " + std::strerror(errno));
    } else if (needed) {
      report.error(path + " is not there: store the credentials, as root: vozarudu "
                          "-proxyId=ID -proxyPassword");
    } else {
      report.ok(path + " is not there: no default server is set and tracing is off (the jump "
                       "page asks for a server)");
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    report.error(path + " is a symbolic link, which the program never follows: remove it and "
                        "store the settings again");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    report.error(path + " is not a regular file: remove it and store the settings again");
    return;
  }
  if (!account.found) {
    report.ok(path + " is there");
    return;
  }
  const AccessCheck check = checkAccountAccess(account, path, R_OK);
  if (check.allowed) {
    report.ok(path + " is there and " + account.name + " can read it");
  } else {
    report.error(path + " cannot be read by the web server's account: " + whyNot(account, check));
  }
}

// Whether the setup form, run as the account, can store a new `path`: by a rename in a
// directory it may write, or in place under the writers' lock. "" when it can, else why not.
std::string whyNoSetupStore(const AccountInfo& account, const std::string& dir,
                            const std::string& path) {
  // The first way to store a file is writing a new one and renaming it over the old, which needs
  // write and search on the directory; if that is allowed, nothing else is checked.
  if (checkAccountAccess(account, dir, W_OK | X_OK, false).allowed) return "";
  // The second way rewrites the existing file in place, which needs read and write on the file
  // itself.
  const AccessCheck file = checkAccountAccess(account, path, R_OK | W_OK);
  if (!file.allowed) {
    // ENOENT means the file does not exist yet, and since the directory is not writable, it cannot
    // be created.
    if (file.err == ENOENT) return account.name + " cannot create " + path + " in " + dir;
    // The setup form's layout is a directory of its own (root's commands refuse a file its
    // group may write in a directory of another group): no chmod of the file alone fixes it.
    return whyNot(account, file, false);
  }
  // Rewriting in place also needs the writers' lock file to be readable and writable by the
  // account.
  const std::string lockPath = dir + "/" + kConfigLockName;
  const AccessCheck lock = checkAccountAccess(account, lockPath, R_OK | W_OK);
  if (!lock.allowed) {
    if (lock.err == ENOENT) {
      return "the writers' lock " + lockPath + " is not there, and only root can create it "
             "here (a command run as root creates it)";
    }
    return whyNot(account, lock, false);
  }
  return "";
}

void checkSetupForm(Report& report, const AccountInfo& account, const std::string& dir) {
  // Without a known account nothing can be said about the setup form, and no line is printed.
  if (!account.found) return;
  // Both the options file and the password file are tried; the first one that cannot be stored
  // ends the check with a single note, and the ok line is printed only when both can be stored.
  for (const char* name : {kOptionsFileName, kPasswordFileName}) {
    const std::string why = whyNoSetupStore(account, dir, dir + "/" + name);
    if (!why.empty()) {
      report.say(Verdict::kNote,
                 "the setup form cannot store settings: " + why +
                     " (as meant when the configuration is made from the shell; FILE OWNERSHIP "
                     "in vozarudu(8) shows the layout for the setup form)");
      return;
    }
  }
  report.ok(account.name + " can store settings from the setup form in " + dir);
}

std::string hostName() {
  char name[256] = "";
  // The buffer starts zeroed and gethostname may fill at most 255 bytes, so the last byte stays a
  // terminating NUL even if the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// Whether the password file at `path` deciphers on this host. `owner` says whose credentials
// they are ("" for the shared ones, "web user NAME"), `storeCommand` is the command that stores
// them again, without the ID and password options.
void checkCredentials(Report& report, const std::string& path, const std::string& owner = "",
                      const std::string& storeCommand = "vozarudu") {
  // psCheckPswdFileAt fills `id` when it can read one; when it stays empty, the command suggested
  // to the administrator shows the placeholder "ID".
  char id[kFieldSize] = "";
  const int rc = psCheckPswdFileAt(path, id);
  const std::string store = "store the credentials again, as root, on this host: " +
                            storeCommand + " -proxyId=" +
                            std::string(id[0] != '\0' ? id : "ID") + " -proxyPassword";
  switch (rc) {
    case kPswdFileGood:
      report.ok("the credentials of " +
                (owner.empty() ? std::string(id) : owner + " (ID " + id + ")") + " in " + path +
                " decipher on this host (host name " + hostName() + ")");
      return;
    case kPswdFileUnreadable:
      // A missing file is returned silently, because checkConfigFile or the web users' loop has
      // already reported it; this relies on errno still holding the cause left by
      // psCheckPswdFileAt.
      if (errno == ENOENT) return;  // said above
      report.error("this check cannot read " + path + " (" + std::strerror(errno) +
                   "): run -check as root to check the credentials");
      return;
    case kPswdFileEmpty:
      report.error(path + " is empty: " + store);
      return;
    case kPswdFileNoPassword:
      report.error(path + " holds an ID but no password: " + store);
      return;
    case kPswdFileCut:
      report.error(path + " is cut short: " + store);
      return;
    // Any result code not listed above is reported as a password that does not decipher on this
    // host.
    default:
      report.error("the password in " + path + " does not decipher on this host (host name " +
                   hostName() +
                   "): the file was written on another host or under another host name, or "
                   "changed since; " + store);
      return;
  }
}

// A web user name as one shell word.
std::string shellWord(const std::string& word) {
  // A name that encodeWebUserName leaves unchanged is printed bare; any other name is wrapped in
  // single quotes, with each quote written as '\'', so a'b becomes 'a'\''b'.
  if (!word.empty() && encodeWebUserName(word) == word) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The web users' own password files, where VOZARUDU_USER_CREDENTIALS (as this check's
// environment has it) chooses them: the directory as the account meets it, and each file
// readable by the account and deciphering on this host.
void checkWebUsers(Report& report, const AccountInfo& account, const std::string& dir) {
  const char* setting = std::getenv("VOZARUDU_USER_CREDENTIALS");
  UserCredentialsMode mode;
  // userCredentialsMode parses the same environment variable; when it fails, the value is quoted
  // in the error and no web user is checked.
  if (!userCredentialsMode(&mode)) {
    report.error("VOZARUDU_USER_CREDENTIALS=" + std::string(setting) +
                 " is not off, prefer or require: the program refuses every request with it; "
                 "set one of those three in the web server's environment");
    return;
  }
  // With the mode off, no web user's file is read at all, so the directory is not examined.
  if (mode == UserCredentialsMode::kOff) {
    report.ok("web users log on with the shared credentials (VOZARUDU_USER_CREDENTIALS is off "
              "here: run -check with it set as the web server's environment sets it to check "
              "the web users' own credentials)");
    return;
  }
  // The mode decides both the wording of what happens without the directory and whether its
  // absence is an error (require) or only a note (prefer).
  const bool require = mode == UserCredentialsMode::kRequire;
  const std::string usersDir = dir + "/" + kUsersDirName;
  const std::string without =
      require ? "every web user is refused until their own credentials are stored"
              : "every web user logs on with the shared credentials";
  struct stat st;
  if (::lstat(usersDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      report.error("the web users' directory " + usersDir + " cannot be looked at: " +
                   std::strerror(errno));
      return;
    }
    // Whether the setup form could create the directory depends on write and search permission in
    // the configuration directory; without an account, the default AccessCheck is used and no
    // reason is added to the text.
    const AccessCheck create =
        account.found ? checkAccountAccess(account, dir, W_OK | X_OK, false) : AccessCheck{};
    if (create.allowed) {
      report.ok("the web users' directory " + usersDir + " is not there yet (" + without +
                "); the setup form creates it as " + account.name);
      return;
    }
    const std::string text = "the web users' directory " + usersDir + " is not there (" +
                             without + "), and the setup form cannot create it" +
                             (account.found ? " (" + whyNot(account, create, false) + ")" : "") +
                             ": store each web user's credentials, as root: vozarudu "
                             "-webUser=NAME -proxyId=ID -proxyPassword";
    // With require every web user would be refused, so a missing directory that cannot be created
    // is an error; with prefer it is only a note.
    report.say(require ? Verdict::kError : Verdict::kNote, text);
    return;
  }
  // The lstat above does not follow links, so a symbolic link at this path ends up here as not
  // being a directory.
  if (!S_ISDIR(st.st_mode)) {
    report.error("the web users' directory " + usersDir + " is not a directory (a symbolic "
                 "link is not followed): remove it and store the web users' credentials again");
    return;
  }
  if (account.found) {
    // Listing the directory and opening files in it needs both read and search permission.
    const AccessCheck read = checkAccountAccess(account, usersDir, R_OK | X_OK);
    if (!read.allowed) {
      report.error("the web users' directory " + usersDir + " cannot be read by the web "
                   "server's account: " + whyNot(account, read));
      return;
    }
    // Being unable to write the directory is only a note, because root may store the credentials
    // from the shell instead.
    if (checkAccountAccess(account, usersDir, W_OK | X_OK).allowed) {
      report.ok(account.name + " can read the web users' directory " + usersDir +
                " and store their credentials from the setup form");
    } else {
      report.say(Verdict::kNote,
                 account.name + " can read the web users' directory " + usersDir +
                     " but not write it: the setup form cannot store a web user's credentials "
                     "(as meant when root stores them: vozarudu -webUser=NAME -proxyId=ID "
                     "-proxyPassword)");
    }
  }
  // The deleter closes the directory stream on every return path out of the loop below.
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // This opendir runs as the check's own user, not as the account, so a failure here means the
  // check itself lacks access.
  std::unique_ptr<DIR, CloseDir> d(::opendir(usersDir.c_str()));
  if (!d) {
    report.error("this check cannot read " + usersDir + " (" + std::strerror(errno) +
                 "): run -check as root to check the web users' credentials");
    return;
  }
  std::vector<std::string> names;
  // readdir returns null at the end of the directory, which ends the loop.
  while (const dirent* e = ::readdir(d.get())) {
    // The lock file and temporary files begin with a dot, which no web user's file does.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  // Names are sorted so that the report lists the web users in the same order on every run.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    report.ok("the web users' directory " + usersDir + " holds no web user's credentials yet (" +
              without + ")");
  }
  // Each entry is decoded back into a web user's name, checked as a regular file readable by the
  // account, and then deciphered; a failure at any step skips the remaining steps for that file.
  for (const std::string& name : names) {
    const std::string path = usersDir + "/" + name;
    std::string user;
    // Names that do not decode are not files written by the program, so they get a warning rather
    // than an error.
    if (!decodeWebUserName(name, &user)) {
      report.say(Verdict::kWarning, path + " is not a web user's password file (the program "
                                           "never names one so): remove it");
      continue;
    }
    const std::string whose = "web user " + user;
    const std::string store = "vozarudu -webUser=" + shellWord(user);
    // `st` is reused for each file; lstat again refuses symbolic links.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      report.error(path + " (the credentials of " + whose + ") is not a regular file (a "
                   "symbolic link is not followed): remove it and store them again, as root: " +
                   store + " -proxyId=ID -proxyPassword");
      continue;
    }
    if (account.found) {
      const AccessCheck check = checkAccountAccess(account, path, R_OK);
      if (!check.allowed) {
        report.error(path + " (the credentials of " + whose + ") cannot be read by the web "
                     "server's account: " + whyNot(account, check));
        continue;
      }
    }
    // The per-user store command is passed along so that any failure suggests storing the
    // credentials again for that same user.
    checkCredentials(report, path, whose, store);
  }
}

// A file the account appends to (the trace file, the audit log): there and writable, or
// missing in a directory where the account can create it.
void checkLogFile(Report& report, const AccountInfo& account, const char* what,
                  const std::string& path, const std::string& createFix) {
  struct stat st;
  // An existing log file must be a regular file writable by the account; a missing one needs a
  // directory where the account can create it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      report.error(std::string("the ") + what + " " + path + " is not a regular file (a symbolic "
                   "link is not followed): nothing is written to it; name a regular file");
      return;
    }
    if (!account.found) {
      report.ok(std::string("the ") + what + " " + path + " is there");
      return;
    }
    const AccessCheck check = checkAccountAccess(account, path, W_OK);
    if (check.allowed) {
      report.ok(std::string("the ") + what + " " + path + " can be written by " + account.name);
    } else if (check.err == 0 && check.blocker == path) {
      report.error(std::string("the ") + what + " " + path + " cannot be written by " +
                   account.name + " " + describeOwnership(check.st) +
                   ": fix it with: chown " + account.name + " " + path);
    } else {
      report.error(std::string("the ") + what + " " + path + " cannot be reached by " +
                   account.name + ": " + whyNot(account, check));
    }
    return;
  }
  // Only a missing file (ENOENT) leads on to checking the directory; any other failure is reported
  // as is.
  if (errno != ENOENT) {
    report.error(std::string("the ") + what + " " + path + " cannot be looked at: " +
                 std::strerror(errno));
    return;
  }
  const std::string dir = directoryOf(path);
  if (!account.found) {
    report.ok(std::string("the ") + what + " " + path + " is not there yet");
    return;
  }
  // Creating the file needs write and search permission on the directory that holds it.
  const AccessCheck check = checkAccountAccess(account, dir, W_OK | X_OK, false);
  if (check.allowed) {
    report.ok(std::string("the ") + what + " " + path + " is not there yet; " + account.name +
              " can create it in " + dir);
  } else {
    report.error(std::string("the ") + what + " " + path + " is not there and " + account.name +
                 " cannot create it (" + whyNot(account, check) + "); " + createFix);
  }
}

void checkTraceFile(Report& report, const AccountInfo& account, const ProxyOptions& opts,
                    const std::string& workDir) {
  const std::string name = opts.traceFile;
  // An empty name, or any name beginning with "null", counts as tracing being off.
  if (name.empty() || name.starts_with("null")) {
    report.ok("no trace file is set (tracing is off)");
    return;
  }
  // The web server opens a relative name in the program's directory.
  const std::string path = name[0] == '/' ? name : absolutePath(workDir) + "/" + name;
  checkLogFile(report, account, "trace file", path,
               "as root, vozarudu -trace=" + path + " creates it for the web server's account");
}

void checkAuditLog(Report& report, const AccountInfo& account) {
  const char* name = std::getenv("VOZARUDU_AUDIT_LOG");
  if (name == nullptr || name[0] == '\0') {
    report.ok("no audit log is named here (the web server's environment names one with "
              "VOZARUDU_AUDIT_LOG, if at all: run -check with that variable set to check it)");
    return;
  }
  // Unlike the trace file, a relative audit log name is resolved against the directory -check runs
  // in.
  const std::string path = absolutePath(name);
  checkLogFile(report, account, "audit log", path,
               "create it: install -m 0640 -o " + account.name + " /dev/null " + path);
}

// What an unsuccessful logon means, and what to do.
std::string logonFailure(int rc, const std::string& id) {
  // Turns a session return code into advice; codes that are not listed fall through to a generic
  // message with the number and a test request that shows the trace.
  switch (rc) {
    case SM_RC_PASSWORD_MISMATCH:
      return "the server did not accept the ID " + id +
             " or the password: store them again (the password file is bound to the host name "
             "it was written on)";
    case SM_RC_ACCESS_DENIED:
      return "the server refused the logon of " + id + ": check the ID's authority on the server";
    // An expired password and the retry code are given the same advice.
    case SM_RC_PASSWORD_EXPIRED:
    case SM_RC_RETRY:
      return "the password of " + id + " has expired: change it on the server, then store it "
             "again here";
    case SM_RC_UNKNOWN_ID:
      return "the server does not know the ID " + id;
    case SM_RC_ID_LOCKED:
      return "the ID " + id + " is locked on the server";
    case SM_RC_NO_PROXY_SUPPORT:
      return "the server does not take proxy sessions: is it an administration server, and "
             "its administration port?";
    default:
      return "the logon failed (session return code " + std::to_string(rc) +
             "): a test request shows the trace (vozarudu \"-request=SERVER=...&URL=/\")";
  }
}

// Lists the current limits from ioSettings, so that the administrator knows which variables bound
// the wait that ran out.
std::string timeoutAdvice() {
  const IoSettings& io = ioSettings();
  return std::string("(the wait ") + ioTimeoutWait() + " ran out; VOZARUDU_CONNECT_TIMEOUT (" +
         std::to_string(io.connectSeconds) + " s), VOZARUDU_IO_TIMEOUT (" +
         std::to_string(io.ioSeconds) + " s) and VOZARUDU_REQUEST_TIMEOUT (" +
         std::to_string(io.requestSeconds) + " s) bound the waits)";
}

// The first address `host` resolves to, as text; "" with `*why` set when it does not resolve.
std::string resolve(const std::string& host, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With AF_UNSPEC either family may come first; only the first result is shown.
  const int rc = tcpResolver.lookup(host.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return "";
  }
  char text[INET6_ADDRSTRLEN] = "";
  // The address field is taken from sockaddr_in6 or sockaddr_in according to the family of the
  // first result, because inet_ntop needs the bare address.
  const void* addr = found->ai_family == AF_INET6
                         ? static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                         : static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  // If the address cannot be turned into text, "?" is shown instead, and the resolution still
  // counts as successful.
  if (inet_ntop(found->ai_family, addr, text, sizeof text) == nullptr) boundedCopy(text, "?");
  // The result list is handed back to the resolver only after the text has been copied out of it.
  tcpResolver.release(found);
  return text;
}

void checkDefaultServer(Report& report, const ProxyOptions& opts) {
  // opts stays zeroed when the configuration directory is missing, so the check then ends here.
  if (opts.server[0] == '\0') {
    report.ok("no default server is set (a request without a server gets the jump page)");
    return;
  }
  if (opts.port[0] == '\0') {
    report.error("the default server " + std::string(opts.server) +
                 " has no port: set it, as root: vozarudu -tcpp=PORT");
    return;
  }
  // splitServerTarget takes a writable char buffer, so the combined address text is copied into a
  // NUL-terminated vector first.
  std::string targetText = serverAddressText(opts.server, opts.port);
  std::vector<char> target(targetText.begin(), targetText.end());
  target.push_back('\0');
  ServerTarget server;
  const int split = splitServerTarget(target.data(), &server);
  // kTargetNoPort is told apart from other failures; any other nonzero result is taken to mean a
  // port outside 1 to 65535.
  if (split == kTargetNoPort) {
    report.error("the default server " + std::string(opts.server) +
                 " has no port: set it, as root: vozarudu -tcpp=PORT");
    return;
  }
  if (split != 0) {
    report.error("the default server's port (" + std::string(opts.port) +
                 ") is not 1 to 65535: set it, as root: vozarudu -tcpp=PORT");
    return;
  }
  const std::string address = targetText;
  // A zero from serverAllowed means the allow list does not admit this host and port, so no
  // connection is tried.
  if (serverAllowed(server.host, server.portNumber) == 0) {
    report.error("VOZARUDU_ALLOWED_SERVERS does not name the default server " + address +
                 ": add it there, or set another default server");
    return;
  }
  std::string host = server.host;
  // A bracketed IPv6 literal is unwrapped before resolving, so "[::1]" is looked up as "::1"; the
  // size test leaves "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string why;
  const std::string first = resolve(host, &why);
  if (first.empty()) {
    report.error("the default server's name " + host + " does not resolve (" + why +
                 "): check it, and set it as root with vozarudu -tcps=NAME");
    return;
  }
  report.ok("the default server's name " + host + " resolves (to " + first + ")");

  PswdCredentials cred;
  // The logon uses the shared credentials, the same ones checkCredentials deciphered above.
  if (psReadPswdFile(cred.id, cred.password) != 0) {
    report.error("the logon to " + address + " was not tried: the credentials cannot be read");
    return;
  }
  const std::string id = cred.id;
  SessionDesc* session = createSession();
  if (session == nullptr) {
    report.error("the logon to " + address + " was not tried: out of memory");
    return;
  }
  const int rc = openSession(session, server.host, server.portDigits, cred.id, cred.password);
  // Whether a connection was made and the error text are copied out before destroySession, because
  // the session is gone after that call.
  const bool answered = session->link.connection != nullptr;
  const std::string errorText = session->tcpErrorText;
  // No command is sent, not even the farewell: the session ends with the connection.
  destroySession(session);
  if (!answered) {
    // ioTimedOut separates a wait that ran out from a refused or failed connection, so the two get
    // different advice.
    if (ioTimedOut() != 0) {
      report.error("the default server " + address + " did not answer in time " +
                   timeoutAdvice() + ": is the host up, and does a firewall let the port through?");
    } else {
      report.error("the default server " + address + " does not answer (" + errorText +
                   "): is the administration server running, and is " +
                   std::string(server.portDigits) + " its port?");
    }
    return;
  }
  report.ok("the default server " + address + " answers");
  // Once the server has answered, a code other than OK is either a timeout during the logon or a
  // refusal explained by logonFailure.
  if (rc == SM_RC_OK) {
    report.ok("the default server " + address + " accepted the logon of " + id);
  } else if (ioTimedOut() != 0) {
    report.error("the default server " + address + " stopped answering during the logon " +
                 timeoutAdvice());
  } else {
    report.error("the default server " + address + " refused the logon: " + logonFailure(rc, id));
  }
}

}  // namespace

// The checks run in a fixed order: the account first, because all permission checks depend on it,
// then the data files and the configuration directory; the configuration's own checks and the
// reading of options run only if the directory exists. The trace file, the audit log and the
// default server always run, using whatever options were read.
int runSelfCheck(const SelfCheckSetup& setup, FILE* out) {
  Report report(out);
  const AccountInfo account = checkAccount(report, setup.account);
  checkDataFiles(report, account, setup.workDir);

  const std::string dir = configDir();
  // Zero-initialized so that, without a readable configuration, the trace and default server
  // checks report that nothing is set.
  ProxyOptions opts{};
  if (checkConfigDirectory(report, account, dir, setup.setupFormDir)) {
    const std::string optionsPath = configPath(kOptionsFileName);
    const std::string passwordPath = configPath(kPasswordFileName);
    checkConfigFile(report, account, optionsPath, false);
    checkConfigFile(report, account, passwordPath, true);
    checkSetupForm(report, account, dir);
    checkCredentials(report, passwordPath);
    checkWebUsers(report, account, dir);
    (void)psReadDefaultFile(&opts);
  }
  checkTraceFile(report, account, opts, setup.workDir);
  checkAuditLog(report, account);
  checkDefaultServer(report, opts);
  // Flushed so that all lines are written out before the exit status, which is 1 after any error
  // and 0 otherwise, is returned.
  std::fflush(out);
  return report.failed() ? 1 : 0;
}
