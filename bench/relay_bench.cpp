// Relaying a large page: the CGI program run as a web server runs it, against the floor of the
// same work done in-process with the session layer (log on, send the command, receive the page
// in 1 KiB reads and decipher it). Rounds alternate between the two so that both see the same
// machine load; the minimum and the median of each are printed.
//
//   relay_bench PROXY_BIN HOST PORT PAGE_SIZE ROUNDS
//
// VOZARUDU_CONFIG_DIR must name a directory holding the password file, and the working
// directory must hold the shipped data files. scripts/bench-frontend sets all of it up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/password_file.h"
#include "session/command_exchange.h"
#include "session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The session layer alone: returns the page bytes received, or -1.
long fetchInProcess(const std::string& host, const std::string& port, long size) {
  char id[65] = "";
  char password[65] = "";
  if (psReadPswdFile(id, password) != 0) return -1;
  SessionDesc* session = createSession();
  if (session == nullptr) return -1;
  std::string h = host;
  std::string p = port;
  long got = -1;
  if (openSession(session, h.data(), p.data(), id, password) == SM_RC_OK) {
    const std::string line = "HTML /big/" + std::to_string(size) + " PROXYURL=/cgi-bin\n";
    sendCmdToServer(session, line.c_str(), static_cast<int>(line.size()));
    int32_t pageSize = 0;
    if (getCmdReturnCode(session, &pageSize) == 0 && pageSize > 0) {
      auto* page = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(pageSize) + 1, 1));
      if (page != nullptr) got = getCmdOutput(session, page, pageSize);
      std::free(page);
    }
    sendCmdToServer(session, "BYE", 3);
    closeSession(session);
  }
  destroySession(session);
  return got;
}

// The CGI program with its standard output drained as a web server would: returns the bytes
// it wrote, or -1.
long fetchThroughProxy(const std::string& proxy, const std::string& host, const std::string& port,
                       long size) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<std::string> env = {
      "REQUEST_METHOD=GET",
      "QUERY_STRING=SERVER=" + host + ":" + port + "&URL=/big/" + std::to_string(size),
      std::string("VOZARUDU_CONFIG_DIR=") + std::getenv("VOZARUDU_CONFIG_DIR"),
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = proxy;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  long total = 0;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf.data(), buf.size())) > 0;) total += n;
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s min %8.2f ms   median %8.2f ms\n", name, ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::getenv("VOZARUDU_CONFIG_DIR") == nullptr) {
    std::fprintf(stderr, "usage: relay_bench PROXY_BIN HOST PORT PAGE_SIZE ROUNDS\n");
    return 2;
  }
  const std::string proxy = argv[1], host = argv[2], port = argv[3];
  const long size = std::atol(argv[4]);
  const int rounds = std::atoi(argv[5]);
  std::vector<double> floor, relay;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point t0 = Clock::now();
    const long got = fetchInProcess(host, port, size);
    floor.push_back(msSince(t0));
    t0 = Clock::now();
    const long wrote = fetchThroughProxy(proxy, host, port, size);
    relay.push_back(msSince(t0));
    if (got != size || wrote < size) {
      std::fprintf(stderr, "round %d: received %ld, relayed %ld of %ld bytes\n", i, got, wrote,
                   size);
      return 1;
    }
  }
  report("session layer (1 KiB reads + DES)", floor);
  report("relayed by the CGI program", relay);
  std::sort(floor.begin(), floor.end());
  std::sort(relay.begin(), relay.end());
  std::printf("ratio: min %.3f   median %.3f\n", relay.front() / floor.front(),
              relay[relay.size() / 2] / floor[floor.size() / 2]);
  return 0;
}
