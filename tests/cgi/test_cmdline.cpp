/*
 * Checks what the program prints and stores when it is started from a shell with options instead
 * of by a web server. Each run goes through a fixture that copies the data files into a fresh work
 * directory and launches the program with the given arguments. After each run the test compares
 * the program's standard output, the options file in the configuration directory, and whether the
 * password file exists. Trace lines are read back from the work directory or from standard output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgi/capture.h"

namespace {

// The usage text the program prints. In the rows below it follows each refused option, and it
// appears alone when -proxyId comes without -proxyPassword.
const std::string kUsage =
    "\n"
    "vozarudu web administration proxy\n"
    "Installation, removal and test of the proxy from a shell\n"
    "\n"
    "Copyright (c) 2026 the vozarudu developers.\n"
    "All rights reserved.\n"
    "\n"
    "Run without arguments by a web server, the program serves one request;\n"
    "run from a shell, it takes the options below.\n"
    "\n"
    "Usage for zvtproxy: \n"
    "   -proxyId=<id>\n\tAdministrator id on the server\n\n"
    "   -proxyPassword=<password>\n\tAdministrator password on the server\n\n"
    "   -cgiUrl=<URL>\n\tURL to cgi-bin directory\n\n"
    "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n"
    "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\n"
    "   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n\n"
    "   [-request=<request>]\n\tGet or post request in the following format\n"
    "   \tSERVER=<http://adminhost.example.com:1500>&URL=<url> where <> denotes input\n"
    "\tinformation\n"
    "   -uninstall\n\tUninstall the web proxy.\n\n";

// Printed once per run that wrote the options file, even when an earlier option in the same run
// was reported as invalid.
const char kUpdated[] = "Default options have been updated.\n";
const char kPswdUpdated[] = "Password file has been updated\n";

// Options file contents with the four keys in the order the program writes them.
std::string optionsFile(const std::string& server, const std::string& port,
                        const std::string& trace, const std::string& cgiUrl) {
  // Every key line ends in a newline, and an empty value still gives its line. For example ("h",
  // "", "null", "") becomes
  // "DEFAULTSERVERADDRESS=h\nDEFAULTSERVERPORT=\nTRACEFILE=null\nCGIURL=\n".
  return "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" + port +
         "\nTRACEFILE=" + trace + "\nCGIURL=" + cgiUrl + "\n";
}

// SetUp fills work_ before every test. The options and password files live in config_, apart from
// the work directory the program runs in.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { vztest::copyDataFiles(work_); }

  // The request is rooted at the work directory, and setting args makes the program take its shell
  // path rather than serve a request.
  vztest::CgiRun run(const std::vector<std::string>& args) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.args = args;
    return vztest::runCgi(req);
  }

  // "" when the file does not exist.
  std::string options() const { return config_.read("vozarudu.cfg"); }
  bool hasPasswordFile() const { return config_.exists(".zvtpswd"); }

  vztest::ConfigDir config_;
  vztest::TempDir work_;
};

// Table-driven: each row starts from a known options file and no password file, so the rows do not
// depend on each other.
TEST_F(CommandLine, OptionRows) {
  const std::string v64(64, 'a');
  const std::string v65(65, 'a');
  struct Row {
    std::vector<std::string> args;
    std::string before;  // options file before the run; empty: none
    std::string out;
    std::string after;   // options file after the run; empty: none
    bool passwordFile;
  };
  // The rows show that a valueless option among others (-bar) is reported and skipped while the
  // rest still apply, whereas a lone bad option ends in the usage text with nothing written. When
  // no options file existed, an unnamed trace is stored as "null" and the other unnamed keys as
  // empty. Values of 64 characters are stored, but 65 are refused. The request is capped at 4999
  // characters, so 5000 fails.
  const Row rows[] = {
      {{"-tcps=adminhost.example.com", "-tcpp=1500"}, "", kUpdated,
       optionsFile("adminhost.example.com", "1500", "null", ""), false},
      // Stored values the arguments do not name are written back unchanged.
      {{"-tcpp=1600"}, optionsFile("h", "1500", "/tmp/t", "/c"), kUpdated,
       optionsFile("h", "1600", "/tmp/t", "/c"), false},
      {{"-cgiUrl=/cgi-bin", "-trace=/tmp/x"}, "", kUpdated, optionsFile("", "", "/tmp/x", "/cgi-bin"),
       false},
      {{"-proxyId=admin", "-proxyPassword=secret"}, "", kPswdUpdated, "", true},
      {{"-proxyId=admin"}, "", kUsage, "", false},
      {{"-trace"}, "", "ERROR: Invalid option entered (-trace), no value specified.\n" + kUsage,
       "", false},
      {{"-foo=1"}, "", "ERROR: Invalid option entered (-foo=1).\n" + kUsage, "", false},
      {{"-tcpp=1500", "-bar", "-tcps=h"}, "",
       std::string("ERROR: Invalid option entered (-bar), no value specified.\n") + kUpdated,
       optionsFile("h", "1500", "null", ""), false},
      // The fields hold 64 characters; a longer value is refused, never stored cut.
      {{"-tcps=" + v64}, "", kUpdated, optionsFile(v64, "", "null", ""), false},
      {{"-tcps=" + v65}, "",
       "ERROR: The value of option (-tcps) is too long; at most 64 characters are allowed.\n" +
           kUsage,
       "", false},
      {{"-proxyId=admin", "-proxyPassword=" + v65}, "",
       "ERROR: The value of option (-proxyPassword) is too long; at most 64 characters are "
       "allowed.\n" +
           kUsage,
       "", false},
      {{"-request=" + std::string(5000, 'r')}, "",
       "ERROR: The value of option (-request) is too long; at most 4999 characters are "
       "allowed.\n" +
           kUsage,
       "", false},
      // A line break would split the options file; it is refused and the old file kept.
      {{"-tcps=a\nDEFAULTSERVERPORT=1"}, optionsFile("h", "1", "null", ""),
       "An error occured while updating the default options.\n", optionsFile("h", "1", "null", ""),
       false},
  };
  // SCOPED_TRACE names the first argument of the row, so a failure can be told apart by row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    // An empty 'before' is written and then deleted, so that "empty" in a row means the file is
    // absent. options() reads back "" for an absent file, which is how 'after' uses the same
    // convention.
    config_.write("vozarudu.cfg", r.before);
    if (r.before.empty()) std::filesystem::remove(config_.file("vozarudu.cfg"));
    // Removed each time so that hasPasswordFile reports only what this row's run created.
    std::filesystem::remove(config_.file(".zvtpswd"));
    const vztest::CgiRun res = run(r.args);
    // The exit status is 0 even for refused options; only the output tells success from refusal.
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(options(), r.after);
    EXPECT_EQ(hasPasswordFile(), r.passwordFile);
  }
}

// Each case first stores both files with a setup run. In the first case the option before
// -uninstall prints nothing. In the second case the bad option after it raises no error, because
// the scan ends at -uninstall.
TEST_F(CommandLine, UninstallDeletesBothFilesAndStopsTheScan) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-tcpp=1500", "-uninstall"},
        std::vector<std::string>{"-uninstall", "-tcpp=1500", "-foo=1"}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_EQ(run({"-tcps=h", "-proxyId=admin", "-proxyPassword=secret"}).status, 0);
    ASSERT_TRUE(hasPasswordFile());
    ASSERT_NE(options(), "");
    const vztest::CgiRun res = run(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(config_.exists("vozarudu.cfg"));
    EXPECT_FALSE(hasPasswordFile());
  }
}

// The trace file name is relative, so the trace lands in the run's working directory, and that is
// where it is read from.
TEST_F(CommandLine, OptionTraceLinesHideThePassword) {
  config_.write("vozarudu.cfg", "TRACEFILE=trace.txt\n");
  const vztest::CgiRun res = run({"-proxyId=admin", "-proxyPassword=s3cret", "-uninstall"});
  EXPECT_EQ(res.out, "");
  const std::string trace = work_.read("trace.txt");
  // Options are counted from 1, and the six-character password is shown as eight asterisks, so the
  // mask does not reveal its length.
  EXPECT_NE(trace.find("Processing command option (-proxyId=admin) i = 1\n"
                       "Processing command option (-proxyPassword=********) i = 2\n"
                       "Processing command option (-uninstall) i = 3\n"
                       "(vozarudu, "),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(") Uninstalling the web proxy."), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos);
}

// A test request: its page and the trace lines both go to standard output.
TEST_F(CommandLine, TestRequestRunsWithTraceOnStandardOutput) {
  const vztest::CgiRun res = run({"-request=URL=/"});
  EXPECT_EQ(res.status, 0);
  // rfind(x, 0) returns 0 only when the output starts with x. This line expects the output not to
  // start with an option trace, because a request has no shell options.
  EXPECT_EQ(res.out.rfind("Processing command option", 0), std::string::npos);  // no trace yet
  EXPECT_EQ(res.out.rfind("Processing request (URL=/)\n(vozarudu, ", 0), 0u) << res.out;
  EXPECT_NE(res.out.find(") In doGetRequest\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Content-type: text/html\n\n<!DOCTYPE html>\n"), std::string::npos);
  // A request alone leaves no options file, and options() gives "" for an absent file.
  EXPECT_EQ(options(), "");  // nothing configured by a request alone
}

}  // namespace
