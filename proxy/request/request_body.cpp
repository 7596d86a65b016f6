// The request body of a POST (module vozarudu).
#include "request/request_body.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "net/io_wait.h"

namespace {

// Standard input, however the pipe hands it over, each wait bounded.
bool readStandardInput(void*, char* body, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    if (ioWait(STDIN_FILENO, POLLIN, ioSettings().ioSeconds, "for the request body") == 0) {
      return false;
    }
    const ssize_t n = read(STDIN_FILENO, body + got, length - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      break;
    }
  }
  return true;
}

RequestBodyReader reader = readStandardInput;
void* readerArg = nullptr;

}  // namespace

bool readRequestBody(char* body, std::size_t length) { return reader(readerArg, body, length); }

void bindRequestBodyReader(RequestBodyReader fn, void* arg) {
  reader = fn != nullptr ? fn : readStandardInput;
  readerArg = fn != nullptr ? arg : nullptr;
}
