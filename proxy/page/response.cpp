// The response record and the response writer (module vozarudu).
#include "page/response.h"

#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <unistd.h>

namespace {

CgiResponse fallbackResponse;
CgiResponse* boundResponse = nullptr;

// Bytes that reached standard output's descriptor through pageOut(), in all, and when the
// present response record was bound.
std::uint64_t bytesWritten = 0;
std::uint64_t bytesAtBind = 0;

// Writes all of `size` bytes to standard output however the pipe takes them; returns what was
// written (short only on an error).
std::size_t writeStandardOutput(void*, const char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

ResponseOutput output = writeStandardOutput;
void* outputArg = nullptr;

// The stream's write: hands the bytes on and counts them; a short count makes stdio record the
// error on the stream.
ssize_t countingWrite(void*, const char* buf, std::size_t size) {
  const std::size_t done = output(outputArg, buf, size);
  bytesWritten += done;
  return static_cast<ssize_t>(done);
}

void writeLine(FILE* out, std::string_view name, std::string_view value) {
  std::fwrite(name.data(), 1, name.size(), out);
  std::fwrite(value.data(), 1, value.size(), out);
  std::fputc('\n', out);
}

}  // namespace

CgiResponse& cgiResponse() { return boundResponse != nullptr ? *boundResponse : fallbackResponse; }

void bindResponse(CgiResponse* response) {
  boundResponse = response;
  bytesAtBind = bytesWritten;
}

void noteResponseStatus(int status) {
  CgiResponse& r = cgiResponse();
  if (r.status == 0) r.status = status;
}

const char* httpStatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

void writeCgiHeader(const CgiHeader& header) {
  CgiResponse& r = cgiResponse();
  FILE* out = pageOut();
  const bool first = r.headerSent == 0;
  // A status noted before any page (such as 400 for a server address without a port) wins.
  noteResponseStatus(header.status);
  r.headerSent = 1;
  if (first && r.status != 200) std::fprintf(out, "Status: %d %s\n", r.status, httpStatusText(r.status));
  if (header.allowLine) std::fputs("Allow: GET, POST\n", out);
  if (!header.location.empty()) writeLine(out, "Location: ", header.location);
  std::fputs(kSafetyHeaderLines, out);
  std::fputs("Content-type: text/html\n", out);
  if (!header.proxyVersion.empty()) writeLine(out, "Proxy: VOZARUDU/", header.proxyVersion);
  std::fwrite(header.end.data(), 1, header.end.size(), out);
}

FILE* pageOut() {
  static FILE* stream = [] {
    cookie_io_functions_t io{};
    io.write = countingWrite;
    FILE* counted = fopencookie(nullptr, "w", io);
    // Without the counting stream the response still goes out, uncounted.
    if (counted == nullptr) return stdout;
    // Buffered as stdio buffers standard output itself: by lines on a terminal, else in blocks.
    setvbuf(counted, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    return counted;
  }();
  return stream;
}

void bindResponseOutput(ResponseOutput fn, void* arg) {
  output = fn != nullptr ? fn : writeStandardOutput;
  outputArg = fn != nullptr ? arg : nullptr;
}

std::uint64_t pageBytesWritten() { return bytesWritten - bytesAtBind; }

int flushPage() {
  errno = 0;
  const int rc = std::fflush(pageOut());
  cgiResponse().bytesSent = pageBytesWritten();
  return rc == 0 ? 0 : -1;
}

void discardUnsentPage() {
  __fpurge(pageOut());
  clearerr(pageOut());
}
