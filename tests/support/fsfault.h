// Helpers for tests of file rewrites: write failures that also stop root, a writer process that
// cannot create files in a directory, and what a directory holds.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vztest {

// Limits the size of files this process may write (RLIMIT_FSIZE) for the lifetime of the object,
// so that a write past `bytes` fails with EFBIG instead of raising SIGXFSZ. Unlike permission
// bits, this stops root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// The user a writer without rights to a root-owned directory runs as.
inline constexpr uid_t kNobody = 65534;

// Makes `dir` a directory in which the writer process of runWriter(..., true) cannot create
// files while it can still rewrite `file`: as root the directory stays root's and the file is
// given to kNobody; otherwise the directory loses its write bits. Every directory above `dir`
// and `top` are opened for traversal. False when the rights could not be set.
inline bool denyCreateIn(const std::string& top, const std::string& dir, const std::string& file) {
  if (geteuid() == 0) {
    return chmod(top.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0 &&
           chown(file.c_str(), kNobody, kNobody) == 0;
  }
  return chmod(dir.c_str(), 0555) == 0;
}

// Runs `body` in a child process (as kNobody when `unprivileged` and we are root) and calls
// `meanwhile` in this process until the child has ended. Returns true when `body` returned true.
inline bool runWriter(bool unprivileged, const std::function<bool()>& body,
                      const std::function<void()>& meanwhile = {}) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (unprivileged && geteuid() == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    }
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, meanwhile ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) return false;
    if (meanwhile) meanwhile();
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Permission bits of `path`, or -1 when it cannot be examined.
inline int fileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names of the entries of `dir`, sorted.
inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vztest
