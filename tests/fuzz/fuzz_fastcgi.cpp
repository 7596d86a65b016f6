// A resident process's reading of one FastCGI request: the web server's bytes, whatever they
// are (records cut anywhere, lengths that announce more than comes, unknown record types, a
// request that never ends its parameters), are read by libfcgi from a connection, made the
// request's environment, and the body read as a POST's would be. The oracles: no crash, no
// sanitizer report, every wait ends (the input's end closes the connection), a request that was
// read has REQUEST_METHOD exactly as its parameters gave it, and the body never exceeds what
// was asked for.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/request_context.h"
#include "app/request_environment.h"
#include "app/resident.h"
#include "fuzz_check.h"
#include "request/request_body.h"

namespace {

// The largest input written in one go: the socket's buffer takes it whole, so the writer never
// waits for the reader.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  setenv("VOZARUDU_IO_TIMEOUT", "1", 1);
  setenv("VOZARUDU_REQUEST_TIMEOUT", "2", 1);
  FUZZ_CHECK(FCGX_Init() == 0, "libfcgi did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sendBuffer = static_cast<int>(kMaxInput * 2);
  (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(fds[0], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The web server's side says no more: every read past the input ends.
  shutdown(fds[0], SHUT_WR);

  beginRequest();
  FCGX_Request request;
  FCGX_InitRequest(&request, -1, 0);
  if (readFastCgiRequest(request, fds[1])) {
    const char* given = FCGX_GetParam("REQUEST_METHOD", request.envp);
    const std::string method = given != nullptr ? given : "";
    {
      RequestEnvironment environment;
      environment.begin(request.envp);
      const char* seen = std::getenv("REQUEST_METHOD");
      FUZZ_CHECK((given == nullptr && seen == nullptr) ||
                     (given != nullptr && seen != nullptr && method == seen),
                 "REQUEST_METHOD was '%s' in the parameters and '%s' in the environment",
                 method.c_str(), seen != nullptr ? seen : "(none)");
      bindFastCgiRequestIo(&request);
      char body[4097];
      std::memset(body, 0, sizeof body);
      (void)readRequestBody(body, sizeof body - 1);
      FUZZ_CHECK(body[sizeof body - 1] == '\0', "the body overran what was asked for");
      bindFastCgiRequestIo(nullptr);
      environment.end();
    }
    FCGX_Finish_r(&request);
    if (request.ipcFd >= 0) close(request.ipcFd);
  }
  close(fds[0]);
  return 0;
}
