#include <gtest/gtest.h>

#include "support/cgi_runner.h"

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

}  // namespace
