#include "support/cgi_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/resident_process.h"

namespace vztest {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// With VZ_PROXY_MODE=fastcgi, the program's web requests go to a resident instance instead; its
// command-line runs and other programs still run as CGI.
bool runsResident(const CgiRequest& request) {
  const char* mode = std::getenv("VZ_PROXY_MODE");
  return mode != nullptr && std::strcmp(mode, "fastcgi") == 0 && !request.program.empty() &&
         request.program == proxyBinary() && request.args.empty() &&
         request.env.count("REQUEST_METHOD") != 0;
}

// One request through a fresh resident instance of the program. The request's environment
// becomes the request's parameters; the process itself gets only the search path, the
// configuration directory and the sanitizer settings. The process's own standard error comes
// before what the request sent as STDERR.
CgiRun runResident(const CgiRequest& request) {
  std::map<std::string, std::string> processEnv;
  for (const char* name :
       {"PATH", "VOZARUDU_CONFIG_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const auto it = request.env.find(name);
    if (it != request.env.end()) processEnv.insert(*it);
  }
  ResidentProcess process(request.program, processEnv, request.cwd);
  FcgiRequestOptions options;
  options.timeoutMs = request.timeoutMs;
  const FcgiRun answer = process.request(request.env, request.stdinData, options);
  const ResidentStop stopped = process.stop();

  CgiRun run;
  run.timedOut = answer.timedOut;
  run.out = answer.out;
  run.err = stopped.err + answer.err;
  run.writeCalls = -1;
  run.status = answer.status;
  // A request without a proper end, or a process that does not end cleanly on SIGTERM (a crash,
  // a sanitizer's report at exit), must not pass for a good run.
  if (!answer.complete) {
    run.status = -1;
    run.err += "[fastcgi: " + answer.protocolError + "]\n";
  }
  if (stopped.status != 0) {
    run.status = -1;
    run.err += "[fastcgi: the program " +
               (stopped.killed ? std::string("did not end on SIGTERM and was killed")
                               : "ended with status " + std::to_string(stopped.status)) +
               "]\n";
  }
  return run;
}

}  // namespace

std::map<std::string, std::string> baseCgiEnv() {
  std::map<std::string, std::string> env;
  env["PATH"] = envOr("PATH", "/usr/bin:/bin");
  if (const char* dir = std::getenv("VOZARUDU_CONFIG_DIR")) env["VOZARUDU_CONFIG_DIR"] = dir;
  // Sanitizer builds: keep reports readable and make them fail the run.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

std::string proxyBinary() { return envOr("VZ_PROXY_BIN", ""); }
std::string devserverBinary() { return envOr("VZ_DEVSERVER_BIN", ""); }
std::string dataDir() { return envOr("VZ_DATA_DIR", ""); }

CgiRun runCgi(const CgiRequest& request) {
  if (runsResident(request)) return runResident(request);
  CgiRun run;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return run;

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : request.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{request.program};
  argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
    execve(request.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  // Feed standard input and drain both outputs without blocking on any one of them.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (request.stdinData.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeoutMs);
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, request.stdinData.data() + written,
                                request.stdinData.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == request.stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outFd ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  // The child's count of write calls, read from /proc while it is still there to be reaped.
  siginfo_t ended{};
  if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) == 0) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line)) {
      if (line.rfind("syscw: ", 0) == 0) run.writeCalls = std::stol(line.substr(7));
    }
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  }
  return run;
}

}  // namespace vztest
