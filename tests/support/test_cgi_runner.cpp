#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cgi_runner.h"
#include "support/tempdir.h"

namespace {

// The runner itself: environment, standard input, output and status reach the child and back.
TEST(CgiRunner, PassesEnvironmentAndInput) {
  vztest::CgiRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "printf '%s|' \"$REQUEST_METHOD\"; cat; echo oops >&2; exit 3"};
  req.env = vztest::baseCgiEnv();
  req.env["REQUEST_METHOD"] = "POST";
  req.stdinData = std::string(200000, 'x');  // larger than a pipe holds
  const vztest::CgiRun run = vztest::runCgi(req);
  EXPECT_EQ(run.status, 3);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, "POST|" + std::string(200000, 'x'));
  EXPECT_EQ(run.err, "oops\n");
}

TEST(CgiRunner, KillsARunawayChild) {
  vztest::CgiRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  req.env = vztest::baseCgiEnv();
  req.timeoutMs = 200;
  const vztest::CgiRun run = vztest::runCgi(req);
  EXPECT_TRUE(run.timedOut);
}

// With VZ_PROXY_MODE=fastcgi a web request of the program goes to a resident instance: the request's
// environment arrives as parameters, the body as STDIN, and the output and status come back as a
// CGI run's. fcgiwrap stands in for the program here.
TEST(CgiRunner, ResidentModeRoutesWebRequestsOfTheProgram) {
  const char* fcgiwrap = "/usr/sbin/fcgiwrap";
  if (access(fcgiwrap, X_OK) != 0) GTEST_SKIP() << "fcgiwrap is not installed";
  vztest::TempDir dir;
  // The script's parent is the resident process: its working directory and the names in its
  // environment show how it was started.
  dir.write("cgi.sh",
            "#!/bin/sh\n"
            "body=$(cat)\n"
            "names=$(tr '\\0' '\\n' </proc/$PPID/environ | cut -d= -f1 | tr '\\n' ,)\n"
            "printf 'Status: 200 OK\\r\\n\\r\\n%s|%s|%s|%s' \"$REQUEST_METHOD\" "
            "\"$(readlink /proc/$PPID/cwd)\" \"$names\" \"$body\"\n"
            "echo to-stderr >&2\n");
  vztest::TempDir cwd;
  chmod(dir.file("cgi.sh").c_str(), 0755);
  const std::string before = vztest::proxyBinary();
  setenv("VZ_PROXY_BIN", fcgiwrap, 1);
  setenv("VZ_PROXY_MODE", "fastcgi", 1);

  vztest::CgiRequest req;
  req.program = fcgiwrap;
  req.env = vztest::baseCgiEnv();
  req.env["REQUEST_METHOD"] = "POST";
  req.env["CONTENT_LENGTH"] = "4";
  req.env["SCRIPT_FILENAME"] = dir.file("cgi.sh");
  req.cwd = cwd.path();
  req.stdinData = "body";
  const vztest::CgiRun web = vztest::runCgi(req);
  // The same request with an argument is a command-line run, which stays a CGI run.
  req.args = {"-h"};
  const vztest::CgiRun commandLine = vztest::runCgi(req);

  unsetenv("VZ_PROXY_MODE");
  setenv("VZ_PROXY_BIN", before.c_str(), 1);
  EXPECT_EQ(web.status, 0) << web.err;
  EXPECT_FALSE(web.timedOut);
  EXPECT_EQ(web.out.rfind("Status: 200 OK\r\n\r\nPOST|" + cwd.path() + "|", 0), 0u) << web.out;
  EXPECT_NE(web.out.find("PATH,"), std::string::npos) << web.out;
  EXPECT_EQ(web.out.find("SCRIPT_FILENAME,"), std::string::npos) << web.out;
  EXPECT_TRUE(web.out.ends_with("|body")) << web.out;
  EXPECT_NE(web.err.find("to-stderr"), std::string::npos) << web.err;
  EXPECT_EQ(web.writeCalls, -1);
  EXPECT_EQ(commandLine.out.find("Status:"), std::string::npos) << commandLine.out;
}

}  // namespace
