// The command line, run as an administrator runs it: exit status, standard output, standard
// error and the configuration files each argument list leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/password_file.h"
#include "support/capture.h"
#include "support/relay_support.h"
#include "support/fsfault.h"

namespace {

const std::string kUsage =
    "\n"
    "vozarudu web administration proxy\n"
    "Installation, removal and test of the proxy from a shell\n"
    "\n"
    "Copyright (c) 2026 the vozarudu developers.\n"
    "Licensed under the MIT licence.\n"
    "\n"
    "Run without arguments by a web server, the program serves one request;\n"
    "run from a shell, it takes the options below.\n"
    "\n"
    "Usage for zvtproxy: \n"
    "   [-proxyId=<id>]\n\tAdministrator id on the server\n\n"
    "   [-proxyPassword=<password>]\n\tAdministrator password on the server\n"
    "\t(-proxyId and -proxyPassword are given together; -proxyPassword=- reads\n"
    "\tthe password from one line of standard input, and -proxyPassword alone\n"
    "\tasks for it at a terminal)\n\n"
    "   [-cgiUrl=<URL>]\n\tURL to cgi-bin directory\n"
    "\t(stored as given: the URL of the program's directory, such as /cgi-bin/derezadud)\n\n"
    "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n"
    "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\t(1 to 65535, such as 1580)\n\n"
    "   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n"
    "\t(-trace=null turns it off; a missing file is created for the web server's\n"
    "\taccount)\n\n"
    "   [-request=<request>]\n\tGet or post request in the following format\n"
    "   \tSERVER=<http://adminserver.example.com:1580>&URL=<url> where <> denotes input\n"
    "\tinformation\n\n"
    "   [-post]\n\tRelay the request as a POST: the body is read from standard input,\n"
    "\tits length from CONTENT_LENGTH\n\n"
    "   [-uninstall]\n\tUninstall the web proxy.\n"
    "\t(deletes the two configuration files, .zvtpswd and vozarudu.cfg;\n"
    "\tthe program and its web server configurations stay installed)\n\n"
    "   [-check]\n\tCheck the installation for the web server's account and log on to\n"
    "\tthe default server; one line each, ok or what to fix. Changes nothing.\n\n"
    "   [-account=<name>]\n\tThe web server's account, for -check and -trace (default "
    "www-data)\n\n"
    "   [-configDir=<directory>]\n\tThe configuration directory, as VOZARUDU_CONFIG_DIR names "
    "it\n\t(the option wins over the variable)\n\n"
    "   [-webUser=<name>]\n\tWith -proxyId and -proxyPassword: store them as the web user's own;\n"
    "\twith -uninstall: remove the web user's own credentials only.\n\n"
    "   [-listUsers]\n\tList the web users with credentials of their own and their IDs.\n\n"
    "   [-help | --help | -h]\n\tShow this text.\n\n"
    "   [-version | --version]\n\tShow the program's version (and, beside it, the product "
    "file's).\n\n"
    "The configuration files are in /etc, or in the directory -configDir= or\n"
    "$VOZARUDU_CONFIG_DIR names; changing them needs root (run as root or with sudo).\n"
    "Exit status: 0 done, 1 an update, the request or the check failed, 2 wrong usage.\n"
    "\nvozarudu --fastcgi=unix:PATH | --fastcgi=HOST:PORT\n"
    "\tServe FastCGI requests on that socket, keeping the servers' sessions between them\n"
    "\t(also when standard input is a listening socket).\n";

const std::string kUpdated = "Default options have been updated.\n";
const std::string kUnknown = "That is an unknown option; -help lists the options.\n";
// The program's own version, and the shipped product file's beside it.
const std::string kVersion = "vozarudu 1.0.0 (prodname.txt: vozarudu 1.0.0)\n";
const std::string kPswdUpdated = "Password file has been updated\n";

constexpr int kDone = 0, kFailed = 1, kUsageError = 2;

std::string currentUserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

// Options file contents with the four keys in the order the program writes them.
std::string optionsFile(const std::string& server, const std::string& port,
                        const std::string& trace, const std::string& cgiUrl) {
  return "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" + port +
         "\nTRACEFILE=" + trace + "\nCGIURL=" + cgiUrl + "\n";
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { vztest::copyDataFiles(work_); }

  vztest::CgiRun run(const std::vector<std::string>& args) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = args;
    return vztest::runCgi(req);
  }

  // "" when the file does not exist.
  std::string options() const { return config_.read("vozarudu.cfg"); }
  bool hasPasswordFile() const { return config_.exists(".zvtpswd"); }
  std::string written(const std::string& name) const {
    return "Written: " + config_.file(name) + "\n";
  }

  vztest::ConfigDir config_;
  vztest::TempDir work_;
};

TEST_F(CommandLine, OptionRows) {
  // Each message names the file it is about on the line after it.
  const std::string updated = kUpdated + written("vozarudu.cfg");
  const std::string pswdUpdated = kPswdUpdated + written(".zvtpswd");
  const std::string self = currentUserName();
  const std::string trace = work_.file("x.trace");
  const std::string v64(64, 'a');
  const std::string v65(65, 'a');
  const std::string stored = optionsFile("h", "1500", "/tmp/t", "/c");
  const std::string tooLong = "; at most 64 characters are allowed.\n";
  const std::string badPort = " is not a port number from 1 to 65535 ";
  const std::string v63(63, 'a');
  const std::string notAPath =
      " is not an absolute path on the web server (such as /cgi-bin/derezadud); the CGI URL "
      "was not changed.\n";
  struct Row {
    std::vector<std::string> args;
    std::string before;  // options file before the run; empty: none
    int status;
    std::string out;
    std::string err;
    std::string after;   // options file after the run; empty: none
    bool passwordFile;
  };
  const Row rows[] = {
      {{"-tcps=adminhost.example.com", "-tcpp=1500"}, "", kDone, updated, "",
       optionsFile("adminhost.example.com", "1500", "null", ""), false},
      // Stored values the arguments do not name are written back unchanged.
      {{"-tcpp=1600"}, stored, kDone, updated, "", optionsFile("h", "1600", "/tmp/t", "/c"),
       false},
      {{"-tcps=", "-tcpp="}, stored, kDone, updated, "", optionsFile("", "", "/tmp/t", "/c"),
       false},
      {{"-proxyId=admin", "-proxyPassword=secret"}, "", kDone, pswdUpdated, "", "", true},

      // Help and version answer alone: the other arguments are not acted on.
      {{"-help"}, "", kDone, kUsage, "", "", false},
      {{"--help"}, "", kDone, kUsage, "", "", false},
      {{"-tcps=h", "-h", "-uninstall"}, stored, kDone, kUsage, "", stored, false},
      {{"-version"}, "", kDone, kVersion, "", "", false},
      {{"-tcpp=1", "--version", "-help"}, stored, kDone, kVersion, "", stored, false},

      // The CGI URL is stored as given: unlike the setup form, the shell appends nothing.
      {{"-cgiUrl=/cgi-bin", "-trace=" + trace, "-account=" + self}, "", kDone,
       updated + "Trace file: " + trace + " created for " + self + " (mode 0640)\n", "",
       optionsFile("", "", trace, "/cgi-bin"), false},
      {{"-cgiUrl=/cgi-bin/derezadud"}, stored, kDone, updated, "",
       optionsFile("h", "1500", "/tmp/t", "/cgi-bin/derezadud"), false},
      {{"-cgiUrl=/" + v63}, stored, kDone, updated, "",
       optionsFile("h", "1500", "/tmp/t", "/" + v63), false},
      {{"-cgiUrl="}, stored, kDone, updated, "", optionsFile("h", "1500", "/tmp/t", ""), false},
      // It must be a path on the web server: no scheme, no other host, nothing that ends a link.
      {{"-cgiUrl=javascript:alert(document.domain)//"}, stored, kUsageError, kUsage,
       "ERROR: The value of option (-cgiUrl)" + notAPath, stored, false},
      {{"-cgiUrl=//evil.example", "-tcps=g"}, stored, kUsageError, updated,
       "ERROR: The value of option (-cgiUrl)" + notAPath, optionsFile("g", "1500", "/tmp/t", "/c"),
       false},
      {{"-cgiUrl=cgi-bin/derezadud"}, stored, kUsageError, kUsage,
       "ERROR: The value of option (-cgiUrl)" + notAPath, stored, false},
      {{"-cgiUrl=/cgi bin"}, stored, kUsageError, kUsage,
       "ERROR: The value of option (-cgiUrl)" + notAPath, stored, false},
      {{"-cgiUrl=" + v65}, stored, kUsageError,
       "ERROR: The value of option (-cgiUrl) is too long" + tooLong + kUsage, "", stored, false},
      // Blanks around a port are ignored, as in a hand-edited options file.
      {{"-tcpp=1580 "}, stored, kDone, updated, "", optionsFile("h", "1580 ", "/tmp/t", "/c"),
       false},

      // Usage errors: exit status 2, the offending value is not stored, the rest is done.
      {{"-proxyId=admin"}, "", kUsageError, kUsage,
       "ERROR: -proxyId needs -proxyPassword=<password> as well; the password file was not "
       "changed.\n",
       "", false},
      {{"-tcps=h", "-proxyPassword=secret", "-proxyId="}, "", kUsageError, updated,
       "ERROR: -proxyPassword needs -proxyId=<id> as well; the password file was not changed.\n",
       optionsFile("h", "", "null", ""), false},
      {{"-trace"}, "", kUsageError,
       "ERROR: Invalid option entered (-trace), no value specified.\n" + kUsage, "", "", false},
      // Without a terminal, a password option without a value says how to give one.
      {{"-proxyId=admin", "-proxyPassword"}, "", kUsageError,
       "ERROR: Invalid option entered (-proxyPassword), no value specified.\nGive "
       "-proxyPassword=- to read the password from standard input, or run the command at a "
       "terminal to be asked for it.\n" + kUsage,
       "ERROR: -proxyId needs -proxyPassword=<password> as well; the password file was not "
       "changed.\n",
       "", false},
      // An unknown option is called so, with or without "=".
      {{"-foo=1"}, "", kUsageError, "ERROR: Invalid option entered (-foo=1).\n" + kUnknown + kUsage,
       "", "", false},
      {{"-tcpp=1500", "-bar", "-tcps=h"}, "", kUsageError,
       "ERROR: Invalid option entered (-bar).\n" + kUnknown + updated, "",
       optionsFile("h", "1500", "null", ""), false},
      {{"-tcps=h", "-account=nobody"}, "", kUsageError, updated,
       "ERROR: -account= is used with -check or -trace=.\n", optionsFile("h", "", "null", ""),
       false},
      {{"-configDir=etc", "-tcps=h"}, "", kUsageError, "",
       "ERROR: The value of option (-configDir) is not an absolute path (etc); nothing was "
       "done.\n",
       "", false},
      {{"-tcpp=0"}, stored, kUsageError, kUsage,
       "ERROR: The value of option (-tcpp)" + badPort + "(0); the port was not changed.\n", stored,
       false},
      {{"-tcpp=65536", "-tcps=g"}, stored, kUsageError, updated,
       "ERROR: The value of option (-tcpp)" + badPort + "(65536); the port was not changed.\n",
       optionsFile("g", "1500", "/tmp/t", "/c"), false},
      {{"-tcpp=15OO"}, "", kUsageError, kUsage,
       "ERROR: The value of option (-tcpp)" + badPort + "(15OO); the port was not changed.\n", "",
       false},
      {{"-post"}, "", kUsageError, kUsage, "ERROR: -post needs -request=<request>.\n", "", false},
      // The fields hold 64 characters; a longer value is refused, never stored cut.
      {{"-tcps=" + v64}, "", kDone, updated, "", optionsFile(v64, "", "null", ""), false},
      {{"-tcps=" + v65}, "", kUsageError,
       "ERROR: The value of option (-tcps) is too long" + tooLong + kUsage, "", "", false},
      {{"-proxyId=admin", "-proxyPassword=" + v65}, "", kUsageError,
       "ERROR: The value of option (-proxyPassword) is too long" + tooLong + kUsage, "", "",
       false},
      {{"-request=" + std::string(5000, 'r')}, "", kUsageError,
       "ERROR: The value of option (-request) is too long; at most 4999 characters are "
       "allowed.\n" +
           kUsage,
       "", "", false},

      // Files that cannot be written: exit status 1, the old files kept.
      {{"-tcps=a\nDEFAULTSERVERPORT=1"}, optionsFile("h", "1", "null", ""), kFailed,
       "An error occured while updating the default options.\nNot written: " +
           config_.file("vozarudu.cfg") +
           ": a value holds a line break, which the file cannot keep.\n",
       "", optionsFile("h", "1", "null", ""), false},
      {{"-proxyId=ad\nmin", "-proxyPassword=secret"}, "", kFailed,
       "An error occured while updating the password file (rc = -1).\nNot written: " +
           config_.file(".zvtpswd") + ": the ID holds a line break, which the file cannot keep.\n",
       "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE((r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "")).substr(0, 60));
    config_.write("vozarudu.cfg", r.before);
    if (r.before.empty()) std::filesystem::remove(config_.file("vozarudu.cfg"));
    std::filesystem::remove(config_.file(".zvtpswd"));
    const vztest::CgiRun res = run(r.args);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(options(), r.after);
    EXPECT_EQ(hasPasswordFile(), r.passwordFile);
  }
}

TEST_F(CommandLine, UninstallSaysWhatItRemovedAndStopsTheScan) {
  const std::string pswd = config_.file(".zvtpswd");
  const std::string cfg = config_.file("vozarudu.cfg");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-tcpp=1500", "-uninstall"},
        std::vector<std::string>{"-uninstall", "-tcpp=1500", "-foo=1"}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_EQ(run({"-tcps=h", "-proxyId=admin", "-proxyPassword=secret"}).status, 0);
    ASSERT_TRUE(hasPasswordFile());
    ASSERT_NE(options(), "");
    const vztest::CgiRun res = run(args);
    EXPECT_EQ(res.status, kDone);
    EXPECT_EQ(res.out, "Removed " + pswd + "\nRemoved " + cfg + "\n");
    EXPECT_EQ(res.err, "");
    EXPECT_FALSE(config_.exists("vozarudu.cfg"));
    EXPECT_FALSE(hasPasswordFile());
  }

  // Nothing there: said so, and still a success.
  vztest::CgiRun res = run({"-uninstall"});
  EXPECT_EQ(res.status, kDone);
  EXPECT_EQ(res.out, pswd + " was not there\n" + cfg + " was not there\n");

  // A name that cannot be removed (a directory in the password file's place) fails the run;
  // the other file is still removed.
  config_.write("vozarudu.cfg", optionsFile("h", "1", "null", ""));
  std::filesystem::create_directory(pswd);
  std::filesystem::create_directory(pswd + "/keep");
  res = run({"-uninstall"});
  EXPECT_EQ(res.status, kFailed);
  EXPECT_EQ(res.out, "Removed " + cfg + "\n");
  EXPECT_EQ(res.err, "ERROR: " + pswd + " could not be removed: Is a directory.\n");
  EXPECT_TRUE(std::filesystem::is_directory(pswd));
}

TEST_F(CommandLine, OptionTraceLinesHideThePassword) {
  config_.write("vozarudu.cfg", "TRACEFILE=trace.txt\n");
  work_.write("trace.txt", "");  // root's commands do not create a missing trace file
  const vztest::CgiRun res = run({"-proxyId=admin", "-proxyPassword=s3cret", "-uninstall"});
  EXPECT_EQ(res.status, kDone);
  const std::string trace = work_.read("trace.txt");
  EXPECT_NE(trace.find("Processing command option (-proxyId=admin) i = 1\n"
                       "Processing command option (-proxyPassword=********) i = 2\n"
                       "Processing command option (-uninstall) i = 3\n"
                       "(vozarudu, "),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(") Uninstalling the web proxy."), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos);
}

// As root, the command line takes no configuration that another account could change. The
// layout for the setup form passes: root's directory that the web server's group (nobody's
// here) may enter but not write, with files and lock that group may write. The web server's
// account still stores a setup there (in place), and root then opens no trace file the options
// file names, since that account may write it. Other layouts are refused with the command that
// fixes them, and nothing is done. Needs root.
TEST_F(CommandLine, AsRootRefusesAConfigurationAnotherAccountCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's command line checks the layout";
  const gid_t webGroup = vztest::kNobody;
  const std::string dir = config_.path();
  const std::string cfg = config_.file("vozarudu.cfg");
  const std::string pswd = config_.file(".zvtpswd");
  const std::string lock = config_.file(".vozarudu.lock");
  ASSERT_EQ(chown(dir.c_str(), 0, webGroup), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  vztest::CgiRun res =
      run({"-proxyId=ADMIN", "-proxyPassword=SECRET", "-cgiUrl=/cgi-bin/derezadud"});
  ASSERT_EQ(res.status, kDone) << res.err;
  for (const std::string& file : {cfg, pswd}) {
    ASSERT_EQ(chown(file.c_str(), 0, webGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), 0660), 0);
  }
  // The lock root made is shared with the directory's group.
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, webGroup);

  // A setup by the web server's account, which cannot write the directory.
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  vztest::CgiRequest web = vztest::proxyRequest(work_.path());
  web.program = "/usr/bin/setpriv";
  web.args = {"--reuid=" + std::to_string(vztest::kNobody),
              "--regid=" + std::to_string(webGroup), "--clear-groups", vztest::proxyBinary()};
  web.env["REQUEST_METHOD"] = "GET";
  web.env["QUERY_STRING"] = "SETUP=1&DADDRESS=web.example&DPORT=1580";
  res = vztest::runCgi(web);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(options(), optionsFile("web.example", "1580", "null", "/cgi-bin/derezadud"));
  EXPECT_EQ(vztest::entriesOf(dir),
            (std::vector<std::string>{".vozarudu.lock", ".zvtpswd", "vozarudu.cfg"}));

  // Root accepts the layout, but not a trace file from an options file that account may write.
  const std::string trace = work_.file("trace.txt");
  config_.write("vozarudu.cfg", optionsFile("web.example", "1580", trace, "/c"));
  res = run({"-tcpp=1581"});
  EXPECT_EQ(res.status, kDone) << res.err;
  EXPECT_EQ(res.out, kUpdated + written("vozarudu.cfg"));
  EXPECT_EQ(res.err.rfind("Note: the trace file " + trace + " is not opened", 0), 0u) << res.err;
  EXPECT_FALSE(work_.exists("trace.txt"));
  EXPECT_EQ(options(), optionsFile("web.example", "1581", trace, "/c"));
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, webGroup);

  vztest::TempDir elsewhere;
  elsewhere.write("private", "root's own\n");
  struct Row {
    const char* name;
    std::function<void()> spoil, mend;
    std::string fix;
  };
  const Row rows[] = {
      {"directory writable by the web server's group",
       [&] { chmod(dir.c_str(), 0770); }, [&] { chmod(dir.c_str(), 0750); }, "chmod 0750 " + dir},
      {"options file replaced by a link",
       [&] { rename(cfg.c_str(), (cfg + ".away").c_str());
             EXPECT_EQ(symlink(elsewhere.file("private").c_str(), cfg.c_str()), 0); },
       [&] { rename((cfg + ".away").c_str(), cfg.c_str()); }, "rm " + cfg},
      {"password file given to the web server's account",
       [&] { EXPECT_EQ(chown(pswd.c_str(), vztest::kNobody, webGroup), 0); },
       [&] { EXPECT_EQ(chown(pswd.c_str(), 0, webGroup), 0); }, "chown root " + pswd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = config_.read("vozarudu.cfg");
    const std::string credentials = config_.read(".zvtpswd");
    row.spoil();
    res = run({"-tcps=root.example", "-proxyId=ROOT", "-proxyPassword=ROOTPW"});
    EXPECT_EQ(res.status, kFailed);
    EXPECT_EQ(res.out, "");
    EXPECT_NE(res.err.find("\nFix it with: " + row.fix), std::string::npos) << res.err;
    EXPECT_EQ(elsewhere.read("private"), "root's own\n");
    // Help still answers: it reads nothing.
    EXPECT_EQ(run({"-help"}).status, kDone);
    row.mend();
    EXPECT_EQ(config_.read("vozarudu.cfg"), before);
    EXPECT_EQ(config_.read(".zvtpswd"), credentials);
  }
  EXPECT_EQ(run({"-tcps=root.example"}).status, kDone);
}

// A test request: its page and the trace lines both go to standard output.
TEST_F(CommandLine, TestRequestRunsWithTraceOnStandardOutput) {
  const vztest::CgiRun res = run({"-request=URL=/"});
  EXPECT_EQ(res.status, kDone);  // the jump page: nothing to relay, nothing failed
  EXPECT_EQ(res.out.rfind("Processing command option", 0), std::string::npos);  // no trace yet
  EXPECT_EQ(res.out.rfind("Processing request (URL=/)\n(vozarudu, ", 0), 0u) << res.out;
  EXPECT_NE(res.out.find(") In doGetRequest\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find(vztest::kPageHeader + "<!DOCTYPE html>\n"), std::string::npos);
  EXPECT_EQ(options(), "");  // nothing configured by a request alone
}

// The exit status says whether the relayed test request got its page.
TEST_F(CommandLine, TestRequestExitStatusFollowsTheRelay) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  ASSERT_EQ(run({"-proxyId=" + vztest::kAdminId, "-proxyPassword=" + vztest::kAdminPassword})
                .status,
            kDone);

  vztest::CgiRun res = run({"-request=SERVER=127.0.0.1:" + server.portText() + "&URL=/"});
  EXPECT_EQ(res.status, kDone);
  EXPECT_NE(res.out.find(vztest::kRelayHeader), std::string::npos) << res.out;

  // A bound socket that does not listen refuses the connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closedPort = std::to_string(ntohs(addr.sin_port));
  res = run({"-request=SERVER=127.0.0.1:" + closedPort + "&URL=/"});
  close(fd);
  EXPECT_EQ(res.status, kFailed);
  EXPECT_NE(res.out.find("<h2>Error!</h2>"), std::string::npos) << res.out;

  // Options stored and then the request failed: still a failure.
  res = run({"-trace=null", "-request=SERVER=127.0.0.1:" + closedPort + "&URL=/"});
  EXPECT_EQ(res.status, kFailed);
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The option names in `text`: one or two hyphens and letters, after a blank, "[", "(" or "|".
std::vector<std::string> optionNames(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && std::string_view(" \t\n[(|").find(text[i - 1]) ==
                                        std::string_view::npos)) {
      continue;
    }
    std::size_t end = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
    const std::size_t letters = end;
    while (end < text.size() && isLetter(text[end])) ++end;
    if (end > letters) names.push_back(text.substr(i, end - i));
    i = end;
  }
  return names;
}

// The manual page describes every option the usage lists, under the name the usage gives it.
TEST_F(CommandLine, ManualNamesEveryOptionOfTheUsage) {
  const std::filesystem::path manPath =
      std::filesystem::path(vztest::dataDir()).parent_path() / "man" / "vozarudu.8";
  std::ifstream in(manPath);
  ASSERT_TRUE(in.is_open()) << manPath;
  std::stringstream text;
  text << in.rdbuf();
  // roff writes a minus sign as "\\-".
  std::string manual = text.str();
  for (std::size_t at = 0; (at = manual.find("\\-", at)) != std::string::npos;) {
    manual.erase(at, 1);
  }
  const std::vector<std::string> documented = optionNames(manual);

  const vztest::CgiRun help = run({"-help"});
  ASSERT_EQ(help.status, kDone);
  const std::vector<std::string> listed = optionNames(help.out);
  EXPECT_GT(listed.size(), 10u);  // the usage was parsed at all
  for (const std::string& name : listed) {
    EXPECT_NE(std::find(documented.begin(), documented.end(), name), documented.end())
        << name << " is not in " << manPath;
  }
}

// What a person at a terminal does once the program's output shows the prompt.
enum class Answer { kNothing, kType, kSignal };

// A run at a terminal: the exit status (128 + the signal's number when a signal ended it), the
// program's standard output and error together, and what the terminal itself did.
struct TerminalRun {
  vztest::CgiRun run;
  bool promptSeen = false;
  bool echoAtPrompt = true;  // the terminal's ECHO while the prompt waited
  bool echoAfter = false;    // ECHO once the program had ended
  std::string echoed;        // what the terminal echoed of the typed text
};

// Runs the program with a terminal as standard input and standard output and error collected
// through a pipe, the way a person starts it by hand. When the output shows `prompt` (when not
// empty), the person answers as `answer` says: types `typed`, or the program gets SIGTERM.
// Every wait is bounded.
TerminalRun runOnTerminal(const vztest::CgiRequest& req, const std::string& prompt = "",
                          Answer answer = Answer::kNothing, const std::string& typed = "") {
  TerminalRun t;
  vztest::CgiRun& run = t.run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return t;
  const std::string slaveName = ptsname(master);
  // The test's own descriptor of the terminal, to look at its settings.
  const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int outPipe[2];
  if (slave < 0 || pipe2(outPipe, O_CLOEXEC) != 0) return t;

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : req.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {req.program};
  args.insert(args.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return t;
  if (pid == 0) {
    setsid();
    const int tty = open(slaveName.c_str(), O_RDWR);
    if (tty < 0 || chdir(req.cwd.c_str()) != 0) _exit(126);
    dup2(tty, 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  const auto echoOn = [slave] {
    termios tio{};
    return tcgetattr(slave, &tio) == 0 && (tio.c_lflag & ECHO) != 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    if (!prompt.empty() && !t.promptSeen && run.out.find(prompt) != std::string::npos) {
      t.promptSeen = true;
      t.echoAtPrompt = echoOn();
      if (answer == Answer::kType && write(master, typed.data(), typed.size()) < 0) break;
      if (answer == Answer::kSignal) kill(pid, SIGTERM);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    pollfd p{outPipe[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(outPipe[0]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  }
  t.echoAfter = echoOn();
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    t.echoed.append(buf, static_cast<std::size_t>(n));
  }
  close(slave);
  close(master);
  return t;
}

// Every local user can read a process's arguments: the password given on the command line is
// gone from them by the time the program talks to a server. And no core file can hold a secret.
TEST_F(CommandLine, ThePasswordLeavesTheArgumentsAndNoCoreIsDumped) {
  vztest::Listener server;  // takes the connection and never answers
  const std::string secret = "VerySecret42";
  std::vector<std::string> args = {vztest::proxyBinary(), "-proxyId=ADMIN",
                                   "-proxyPassword=" + secret,
                                   "-request=SERVER=127.0.0.1:" + server.portText() + "&URL=/"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : vztest::baseCgiEnv()) envText.push_back(k + "=" + v);
  envText.push_back("VOZARUDU_IO_TIMEOUT=20");
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(work_.path().c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int conn = server.accept(std::chrono::seconds(10));
  const auto readProc = [pid](const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string cmdline = readProc("cmdline");
  const std::string limits = readProc("limits");
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (conn >= 0) close(conn);
  ASSERT_GE(conn, 0) << "the program did not connect";

  EXPECT_NE(cmdline.find("-proxyPassword="), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  const std::size_t core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  std::istringstream row(limits.substr(core + 18, limits.find('\n', core) - core - 18));
  std::string soft, hard;
  row >> soft >> hard;
  EXPECT_EQ(soft, "0") << limits;
  EXPECT_EQ(hard, "0") << limits;
}

// A person who types the bare name gets the usage; a web server that forgot REQUEST_METHOD
// (no terminal) still gets the error page, which the entry tests show.
TEST_F(CommandLine, BareNameOnATerminalPrintsTheUsage) {
  const vztest::CgiRun res = runOnTerminal(vztest::proxyRequest(work_.path())).run;
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.status, kUsageError);
  EXPECT_EQ(res.out, kUsage);
}

// The program's own version wherever it runs; the product file the pages show, beside it.
TEST_F(CommandLine, VersionIsTheProgramsOwnWhereverItRuns) {
  vztest::TempDir elsewhere;
  vztest::CgiRequest req = vztest::proxyRequest(elsewhere.path());
  req.args = {"--version"};
  struct Row {
    const char* name;
    std::function<void()> place;
    std::string out;
  };
  const std::string product = elsewhere.file("prodname.txt");
  const Row rows[] = {
      {"no product file", [] {}, "vozarudu 1.0.0\n"},
      {"another product",
       [&] { elsewhere.write("prodname.txt", "product.name=Other Proxy\nproduct.version=7.1\n"); },
       "vozarudu 1.0.0 (prodname.txt: Other Proxy 7.1)\n"},
      {"a directory in its place",
       [&] {
         std::filesystem::remove(product);
         std::filesystem::create_directory(product);
       },
       "vozarudu 1.0.0 (prodname.txt: cannot be read: Is a directory)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.place();
    const vztest::CgiRun res = vztest::runCgi(req);
    EXPECT_EQ(res.status, kDone);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, "");
  }
}

// -configDir= names the configuration directory as VOZARUDU_CONFIG_DIR does (which the fixture
// sets), and wins over the variable wherever it stands, after -uninstall too.
TEST_F(CommandLine, ConfigDirOptionWinsOverTheVariable) {
  vztest::TempDir other;
  vztest::CgiRun res = run({"-tcps=h", "-configDir=" + other.path()});
  EXPECT_EQ(res.status, kDone) << res.err;
  EXPECT_EQ(res.out, kUpdated + "Written: " + other.file("vozarudu.cfg") + "\n");
  EXPECT_EQ(other.read("vozarudu.cfg"), optionsFile("h", "", "null", ""));
  EXPECT_FALSE(config_.exists("vozarudu.cfg"));

  config_.write("vozarudu.cfg", optionsFile("kept", "", "null", ""));
  res = run({"-uninstall", "-configDir=" + other.path()});
  EXPECT_EQ(res.status, kDone) << res.err;
  EXPECT_EQ(res.out, other.file(".zvtpswd") + " was not there\nRemoved " +
                         other.file("vozarudu.cfg") + "\n");
  EXPECT_EQ(options(), optionsFile("kept", "", "null", ""));
}

// "-proxyPassword=-" takes the password from the first line of standard input, without its line
// feed, so that it is neither in the arguments nor in the shell's history.
TEST_F(CommandLine, PasswordFromStandardInput) {
  const std::string pswdUpdated = kPswdUpdated + written(".zvtpswd");
  const std::string p64(64, 'p');
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string out;
    std::string err;
    std::string stored;  // the password the file holds afterwards; empty: no file
  };
  const Row rows[] = {
      {"one line, more after it", "s3cret\nnot this\n", kDone, pswdUpdated, "", "s3cret"},
      {"no line feed", "s3cret", kDone, pswdUpdated, "", "s3cret"},
      {"blanks kept", " two words \n", kDone, pswdUpdated, "", " two words "},
      {"64 characters", p64 + "\n", kDone, pswdUpdated, "", p64},
      {"65 characters", p64 + "p\n", kUsageError,
       "ERROR: The value of option (-proxyPassword) is too long; at most 64 characters are "
       "allowed.\n" + kUsage,
       "", ""},
      {"nothing", "", kUsageError, kUsage,
       "ERROR: -proxyPassword: standard input held no password; the password file was not "
       "changed.\n",
       ""},
      {"an empty line", "\n", kUsageError, kUsage,
       "ERROR: -proxyId needs -proxyPassword=<password> as well; the password file was not "
       "changed.\n",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(config_.file(".zvtpswd"));
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = {"-proxyId=ADMIN", "-proxyPassword=-"};
    req.stdinData = r.input;
    const vztest::CgiRun res = vztest::runCgi(req);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
    ASSERT_EQ(hasPasswordFile(), !r.stored.empty());
    if (r.stored.empty()) continue;
    PswdCredentials cred;
    ASSERT_EQ(psReadPswdFile(cred.id, cred.password), 0);
    EXPECT_EQ(std::string(cred.id), "ADMIN");
    EXPECT_EQ(std::string(cred.password), r.stored);
  }
}

const std::string kPrompt = "Administrator password: ";

// At a terminal the password is asked for, for "-proxyPassword" without a value and for
// "-proxyPassword=-", and what is typed is not echoed; the terminal echoes again afterwards.
TEST_F(CommandLine, PasswordPromptAtATerminalDoesNotEcho) {
  for (const char* option : {"-proxyPassword", "-proxyPassword=-"}) {
    SCOPED_TRACE(option);
    std::filesystem::remove(config_.file(".zvtpswd"));
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = {"-proxyId=ADMIN", option};
    const TerminalRun t = runOnTerminal(req, kPrompt, Answer::kType, "Typed Secret\n");
    EXPECT_FALSE(t.run.timedOut);
    EXPECT_TRUE(t.promptSeen) << t.run.out;
    EXPECT_FALSE(t.echoAtPrompt);
    EXPECT_TRUE(t.echoAfter);
    EXPECT_EQ(t.echoed.find("Typed"), std::string::npos) << t.echoed;
    EXPECT_EQ(t.run.status, kDone) << t.run.out;
    // The line feed the terminal echoes after the prompt goes to the terminal, not to the pipe.
    EXPECT_EQ(t.run.out, kPrompt + kPswdUpdated + written(".zvtpswd"));
    PswdCredentials cred;
    ASSERT_EQ(psReadPswdFile(cred.id, cred.password), 0);
    EXPECT_EQ(std::string(cred.password), "Typed Secret");
  }
}

// However the prompt ends, by a signal or by a wait that ran out, the terminal echoes again and
// no password file is written.
TEST_F(CommandLine, PasswordPromptGivesTheTerminalBack) {
  struct Row {
    const char* name;
    Answer answer;
    const char* ioTimeout;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"SIGTERM", Answer::kSignal, "60", 128 + SIGTERM, kPrompt},
      {"nothing typed", Answer::kNothing, "1", kUsageError,
       kPrompt + "ERROR: -proxyPassword: no password line came on standard input within 1 "
                 "seconds (VOZARUDU_IO_TIMEOUT); the password file was not changed.\n" + kUsage},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = {"-proxyId=ADMIN", "-proxyPassword"};
    req.env["VOZARUDU_IO_TIMEOUT"] = r.ioTimeout;
    const TerminalRun t = runOnTerminal(req, kPrompt, r.answer);
    EXPECT_FALSE(t.run.timedOut);
    EXPECT_TRUE(t.promptSeen) << t.run.out;
    EXPECT_FALSE(t.echoAtPrompt);
    EXPECT_TRUE(t.echoAfter);
    EXPECT_EQ(t.run.status, r.status);
    EXPECT_EQ(t.run.out, r.out);
    EXPECT_FALSE(hasPasswordFile());
  }
}

std::string ownerText(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "?";
  const passwd* user = getpwuid(st.st_uid);
  const group* grp = getgrgid(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("(owner ") + (user != nullptr ? user->pw_name : "?") + ", group " +
         (grp != nullptr ? grp->gr_name : "?") + ", mode " + mode + ")";
}

// -trace= makes the trace file one the web server's account can append to: a missing file is
// created with mode 0640 and, by root, given to that account; an existing file is only judged,
// never changed, since the name may be any file. Here the account is nobody's.
TEST_F(CommandLine, TraceFileIsMadeForTheWebServersAccount) {
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);  // the account must reach the files
  const bool root = geteuid() == 0;
  const std::string updated = kUpdated + written("vozarudu.cfg");
  const std::string created = work_.file("new.trace");
  const std::string writable = work_.file("open.trace");
  const std::string closed = work_.file("closed.trace");
  const std::string nowhere = work_.file("none/t.trace");
  const std::string link = work_.file("link.trace");
  const std::string unowned = work_.file("unowned.trace");
  work_.write("open.trace", "");
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  work_.write("closed.trace", "kept\n");
  ASSERT_EQ(chmod(closed.c_str(), 0644), 0);
  work_.write("target", "kept\n");
  ASSERT_EQ(symlink(work_.file("target").c_str(), link.c_str()), 0);

  struct Row {
    std::string file;
    std::string account;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {created, "nobody", kDone,
       updated + "Trace file: " + created + (root ? " created for nobody" : " created") +
           " (mode 0640)\n",
       root ? "" : "Note: nobody must own the trace file: chown nobody " + created + "\n"},
      {writable, "nobody", kDone, updated + "Trace file: " + writable + ", which nobody can write\n",
       ""},
      {closed, "nobody", kFailed, updated,
       "ERROR: nobody cannot write the trace file " + closed + " " + ownerText(closed) +
           "; fix it with: chown nobody " + closed + "\n"},
      {nowhere, "nobody", kFailed, updated,
       "ERROR: The trace file " + nowhere + " could not be created: No such file or directory; "
       "create its directory for nobody first.\n"},
      {link, "nobody", kFailed, updated,
       "ERROR: The trace file " + link + " is not a regular file (a symbolic link is not "
       "followed): nothing will be traced; name a regular file.\n"},
      {unowned, "nosuch-vz-account", kDone,
       updated + "Trace file: " + unowned + " created (mode 0640)\n",
       "Note: the web server's account (there is no account nosuch-vz-account here; name it with "
       "-account=) must own the trace file: chown ACCOUNT " + unowned + "\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    std::filesystem::remove(config_.file("vozarudu.cfg"));  // no trace of the run itself
    const vztest::CgiRun res = run({"-trace=" + r.file, "-account=" + r.account});
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(options(), optionsFile("", "", r.file, ""));
  }
  struct stat st;
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, root ? vztest::kNobody : geteuid());
  ASSERT_EQ(stat(unowned.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(work_.read("closed.trace"), "kept\n");
  EXPECT_EQ(work_.read("target"), "kept\n");
}

}  // namespace
