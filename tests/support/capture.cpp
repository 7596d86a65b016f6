/*
 * Helpers for the front-end tests. captureStdout forks, points the child's standard output at a
 * pipe and runs the callback there, so any global state it changes dies with the child. The parent
 * drains the pipe, reaps the child and fails the test on a timeout or a non-zero exit. The other
 * functions build CGI requests for the built program and the exact text expected from the proxy's
 * error pages.
 */
#include "support/capture.h"

#include "page/product.h"
#include "page/response.h"
#include "request/cgi_url.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vztest {

std::string captureStdout(const std::function<void()>& fn, const std::string& cwd) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Flushing before fork keeps any output already buffered in the parent from being written a
  // second time through the child's copy of the buffer.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    // Exit code 126 on a failed chdir makes the status check in the parent fail the test.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    // _exit does not flush stdio buffers, so flushPage and fflush run first to get every byte into
    // the pipe.
    flushPage();
    std::fflush(stdout);
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child, the only writer left,
  // has exited.
  close(fds[1]);
  std::string out;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The 10-second limit applies to each wait for data, not to the whole run: a child that writes
    // something every 9 seconds is never killed.
    const int ready = poll(&p, 1, 10000);
    if (ready == 0) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    // A return of 0 is end of stream; an error also ends the loop with what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The child is reaped even after SIGKILL, so no zombie is left behind.
  waitpid(pid, &status, 0);
  EXPECT_FALSE(timedOut) << "child did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

void copyDataFiles(const TempDir& dir) {
  for (const char* name : {"pxyjump.html", "pxycfgform.html", "prodname.txt"}) {
    std::filesystem::copy_file(std::filesystem::path(dataDir()) / name, dir.file(name),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

CgiRequest proxyRequest(const std::string& cwd) {
  CgiRequest req;
  req.program = proxyBinary();
  req.env = baseCgiEnv();
  req.cwd = cwd;
  return req;
}

void setMethodAndInput(CgiRequest& req, const std::string& method, const std::string& input) {
  req.env["REQUEST_METHOD"] = method;
  if (method == "POST") {
    req.env["CONTENT_LENGTH"] = std::to_string(input.size());
    req.stdinData = input;
  } else {
    req.env["QUERY_STRING"] = input;
  }
}

std::string helpLinks(const std::string& proxyUrl) {
  return "<p><a href=\"" + proxyUrl + "?JUMP=1\">Choose another server</a>\n<br><a href=\"" +
         proxyUrl + "?CONFIG=1\">Change the proxy setup</a></p>\n";
}

std::string statusLine(int status) {
  switch (status) {
    case 0: return "";
    case 400: return "Status: 400 Bad Request\n";
    case 403: return "Status: 403 Forbidden\n";
    case 404: return "Status: 404 Not Found\n";
    // A 405 also names the allowed methods on a second header line.
    case 405: return "Status: 405 Method Not Allowed\nAllow: GET, POST\n";
    case 500: return "Status: 500 Internal Server Error\n";
    case 502: return "Status: 502 Bad Gateway\n";
    case 504: return "Status: 504 Gateway Timeout\n";
    // Codes not listed get a "?" as their reason text.
    default: return "Status: " + std::to_string(status) + " ?\n";
  }
}

std::string errorPage(const std::string& reasonText, const std::string& table,
                      const std::string& name, const std::string& ver, int status,
                      const std::string& proxyUrl) {
  // The content-type line here ends in "\n\r\n", unlike the "\n\n" of kPageHeader.
  return statusLine(status) + kSafetyHeaders + "Content-type: text/html\n\r\n"
         "<HEAD><TITLE>Error!</TITLE></HEAD><BODY BGCOLOR=white>"
         "<table><tr><td width=800 bgcolor=#6699CC><FONT FACE=ARIAL SIZE=+3 COLOR=white>" +
         name + "</font></td></tr></table><P><BR><h2>Error!</h2>" + reasonText + table +
         helpLinks(proxyUrl) + "<br>" + name + " Version " + ver + "\n<br><i>" + kCopyrightNotice + "</i>\n";
}

}  // namespace vztest
