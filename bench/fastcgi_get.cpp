// A FastCGI client for the resident-mode benchmarks: sends COUNT GET requests with the given
// query string to a resident program listening on an AF_UNIX socket, one after the other, each
// on a connection of its own as a web server does, and prints each one's latency in ms (from
// connect to END_REQUEST) on a line of its own.
//
//   fastcgi_get [-o FILE] SOCKET COUNT QUERY_STRING [NAME=VALUE...]
//       -o FILE: the last answer's STDOUT content is written to FILE (to check what was relayed)
//       NAME=VALUE: more parameters of every request (REQUEST_METHOD=GET and QUERY_STRING are
//       always sent).
//
// Exits 1 at the first request whose answer is incomplete, has an application status other
// than 0 or no STDOUT content, with a line on standard error saying which; the latencies of the
// requests before it are printed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fastcgi_client.h"

namespace {

int connectUnix(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request; an empty string when it succeeded, else why not. `out` receives the STDOUT
// content.
std::string exchange(const char* path, const std::string& encoded, std::string& out) {
  int fd = connectUnix(path);
  if (fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
  std::string why;
  if (!writeAll(fd, encoded)) why = std::string("cannot write: ") + std::strerror(errno);
  vztest::FcgiResponseDecoder decoder;
  char buffer[16384];
  while (why.empty() && decoder.state() == vztest::FcgiResponseDecoder::State::More) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
    } else if (n == 0) {
      decoder.finish();
    } else {
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(fd);
  if (!why.empty()) return why;
  const vztest::FcgiResponse& response = decoder.response();
  out = response.out;
  if (!response.complete) return "incomplete answer: " + response.error;
  if (response.appStatus != 0) return "application status " + std::to_string(response.appStatus);
  if (response.out.empty()) return "no output";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* outPath = nullptr;
  if (argc >= 3 && std::strcmp(argv[1], "-o") == 0) {
    outPath = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: fastcgi_get [-o FILE] SOCKET COUNT QUERY_STRING [NAME=VALUE...]\n");
    return 2;
  }
  const char* path = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  vztest::FcgiParams params = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", argv[3]}};
  for (int i = 4; i < argc; ++i) {
    std::string_view pair = argv[i];
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "fastcgi_get: not NAME=VALUE: %s\n", argv[i]);
      return 2;
    }
    params.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  const std::string encoded = vztest::encodeFcgiRequest(params, "");
  std::string out;
  for (long i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string why = exchange(path, encoded, out);
    auto t1 = std::chrono::steady_clock::now();
    if (!why.empty()) {
      std::fprintf(stderr, "fastcgi_get: request %ld: %s\n", i + 1, why.c_str());
      return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (outPath != nullptr) {
    std::FILE* file = std::fopen(outPath, "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
        std::fclose(file) != 0) {
      std::fprintf(stderr, "fastcgi_get: cannot write %s\n", outPath);
      return 1;
    }
  }
  return 0;
}
