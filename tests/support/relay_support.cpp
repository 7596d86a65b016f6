/*
 * Implements the relay tests' helpers: builders for the expected options table and error page, a
 * trace normaliser, a server child process whose port is read from its standard error and whose
 * log is collected when it stops, a scripted-peer conversation, and a fixture that runs the built
 * program as a CGI GET or POST. SetUp must run before get or post, since both use the working
 * directory it fills and the password file it writes. setOptions writes the options file into the
 * fixture's configuration directory before a request.
 */
#include "support/relay_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/password_file.h"
#include "support/devserver_port.h"

// Declared so that posix_spawn can hand the server this test process's own environment.
extern char** environ;

namespace vztest {

std::string optionsTable(const std::string& cgiUrl, const std::string& server,
                         const std::string& port) {
  return "<table>\n<tr>\n<td>\n<form action=\"" + cgiUrl +
         "/vozarudu\" method=get>\n<input type=hidden name=SERVER value=\"" + server + ":" + port +
         "\">\n<input type=hidden name=URL value=\"/\">\n"
         "<input type=submit value=\"Return to Default Server\">\n</form></td>\n</tr>\n</table>\n";
}

std::string shippedErrorPage(const std::string& reasonText, const std::string& table, int status,
                             const std::string& proxyUrl) {
  // Name and version are fixed here to what the shipped product file holds, so a change there must
  // be made here too.
  return errorPage(reasonText, table, "vozarudu", "1.0.0", status, proxyUrl);
}

std::string normalizeTrace(const std::string& text) {
  const std::string prefix = "(vozarudu, ";
  std::string out;
  std::size_t pos = 0;
  // Each occurrence of the prefix is replaced only when at least one digit follows and then ')':
  // "a (vozarudu, 123) b" becomes "a (vozarudu, N) b", while "(vozarudu, )" or a trailing
  // "(vozarudu, 12" is copied unchanged.
  for (std::size_t at; (at = text.find(prefix, pos)) != std::string::npos;) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // No match: the scanned text, digits included, is copied and the search resumes after it, so
    // the same prefix is never found again.
    if (end == at + prefix.size() || end >= text.size() || text[end] != ')') {
      out.append(text, pos, end - pos);
      pos = end;
      continue;
    }
    out.append(text, pos, at - pos);
    out += "(vozarudu, N)";
    pos = end + 1;
  }
  // Appends whatever follows the last replaced or copied piece.
  out.append(text, pos, std::string::npos);
  return out;
}

DevServer::DevServer(const std::vector<std::string>& extraArgs) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child; the dup2 file action gives the write end to the
  // child as descriptor 2 without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // Port 0 lets the server pick a free port, which it reports on standard error.
  std::vector<std::string> args = {devserverBinary(), "--listen", "127.0.0.1:0", "--account",
                                   kAdminId + ":" + kAdminPassword, "--idle-timeout", "10"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // argv points into `args`, so `args` must stay alive until posix_spawn has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that reading the pipe sees end of file once the server has
  // exited.
  close(fds[1]);
  errFd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0];
    return;
  }
  std::string err;
  // The text read while waiting starts the log, so stop() returns it together with the rest.
  port_ = awaitDevserverPort(errFd_, std::chrono::seconds(10), &err);
  log_ = err;
  // A failed start still leaves a usable object: running() reports false and stop() only reaps and
  // reads.
  if (port_ <= 0) {
    ADD_FAILURE() << "the stand-in server did not start: " << err;
  }
}

DevServer::~DevServer() { stop(); }

// SIGTERM first, then up to 100 polls 20 ms apart (two seconds) before SIGKILL and a blocking
// wait. Because pid_ and errFd_ are reset, a second call, such as the destructor's after an
// explicit stop, only returns the same log.
std::string DevServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (errFd_ >= 0) {
    // The server has ended: the pipe gives the rest of its lines, then its end.
    char buffer[4096];
    ssize_t n;
    while ((n = read(errFd_, buffer, sizeof buffer)) > 0) log_.append(buffer, static_cast<std::size_t>(n));
    close(errFd_);
    errFd_ = -1;
  }
  return log_;
}

std::vector<Step> relayScript(const std::string& expectedLine, const std::string& rcText,
                              const std::string& page, bool bye) {
  step::AuthServer auth;
  auth.password = kAdminPassword;
  std::vector<Step> script = step::openToReady(auth);
  script.push_back(step::command(expectedLine, rcText, bytesOf(page)));
  // With `bye` false the script expects the connection to end without the farewell.
  if (bye) script.push_back(step::bye());
  script.push_back(step::expectEof());
  return script;
}

void RelayTest::SetUp() {
  copyDataFiles(work_);
  // A nonzero result ends the test here, before any request runs without credentials.
  ASSERT_EQ(psWritePswdFile(kAdminId.c_str(), kAdminPassword.c_str()), 0);
}

void RelayTest::setOptions(const std::string& server, const std::string& port,
                           const std::string& cgiUrl, const std::string& traceFile) {
  // An empty traceFile writes "TRACEFILE=" with no value.
  config_.write("vozarudu.cfg", "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" + port +
                                    "\nTRACEFILE=" + traceFile + "\nCGIURL=" + cgiUrl + "\n");
}

CgiRun RelayTest::get(const std::string& query) {
  CgiRequest req = proxyRequest(work_.path());
  req.env["REQUEST_METHOD"] = "GET";
  req.env["QUERY_STRING"] = query;
  return runCgi(req);
}

CgiRun RelayTest::post(const std::string& body) {
  // Uses the body's byte count, e.g. "a=1" sends CONTENT_LENGTH "3".
  return post(body, std::to_string(body.size()));
}

CgiRun RelayTest::post(const std::string& body, std::optional<std::string> contentLength) {
  CgiRequest req = proxyRequest(work_.path());
  req.env["REQUEST_METHOD"] = "POST";
  // nullopt leaves CONTENT_LENGTH out of the environment entirely.
  if (contentLength) req.env["CONTENT_LENGTH"] = *contentLength;
  req.stdinData = body;
  return runCgi(req);
}

}  // namespace vztest
