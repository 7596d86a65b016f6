// Helpers for tests of file rewrites: write failures that also stop root, chosen system calls
// that fail, a writer process that cannot create files in a directory, and what a directory
// holds.
//
// FailingCall needs the stand-ins for the system calls it fails. Exactly one source file of a
// test program defines them, by defining VZTEST_DEFINE_FAILING_CALLS before including this
// header; they replace the C library's functions for the whole program and pass every call
// through to them while no FailingCall is armed.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <chrono>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vztest {

// The steps of a file replacement that FailingCall can make fail.
enum class FsCall {
  kOpenTmpfile,  // open(dir, O_TMPFILE ...): an unnamed temporary file
  kFchmod,
  kFsyncFile,    // fsync of anything but a directory
  kLinkat,
  kRename,
  kFsyncDir,     // fsync of a directory
};

namespace detail {
inline bool failing[6] = {};
inline int failingErrno[6] = {};
inline bool fails(FsCall call) { return failing[static_cast<int>(call)]; }
}  // namespace detail

// While the object lives, every call of `call` fails with `error` in this process (and in
// children it forks meanwhile).
class FailingCall {
 public:
  FailingCall(FsCall call, int error) : index_(static_cast<int>(call)) {
    detail::failing[index_] = true;
    detail::failingErrno[index_] = error;
  }
  ~FailingCall() { detail::failing[index_] = false; }
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;

 private:
  int index_;
};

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

// Name of the writers' lock file in a configuration directory (kConfigLockName).
inline constexpr const char* kLockFileName = ".vozarudu.lock";

// Makes `dir` a directory in which the writer process of runWriter(..., true) cannot create
// files while it can still rewrite `file`, and puts there the writers' lock file that such a
// rewrite in place needs (as root's first configuration of a shared directory does): as root
// the directory stays root's, the file is given to kNobody and the lock is root's with kNobody's
// group, mode 0660; otherwise the directory loses its write bits after the lock is made. Every
// directory above `dir` and `top` are opened for traversal. False when the rights could not be
// set.
inline bool denyCreateIn(const std::string& top, const std::string& dir, const std::string& file) {
  const std::string lock = dir + "/" + kLockFileName;
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  if (geteuid() == 0) {
    return chmod(top.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0 &&
           chown(file.c_str(), kNobody, kNobody) == 0 && chown(lock.c_str(), 0, kNobody) == 0 &&
           chmod(lock.c_str(), 0660) == 0;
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

// How a writer run by runKilledAtSyscall ended.
struct KilledRun {
  bool traced = false;     // the child was started and traced
  bool killed = false;     // killed at the entry of the chosen system call
  bool succeeded = false;  // ran to its end and `body` returned true
};

// Runs `body` in a child process (as kNobody when `unprivileged` and we are root) under ptrace
// and kills it with SIGKILL as it enters its `n`th system call counted from the start of
// `body` (1 = the first), before the call takes effect. A body that makes fewer calls runs to
// its end. The child is killed anyway after `limitMs`.
inline KilledRun runKilledAtSyscall(int n, bool unprivileged, const std::function<bool()>& body,
                                    int limitMs = 10000) {
  KilledRun run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    if (unprivileged && geteuid() == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);
    _exit(body() ? 0 : 1);
  }
  const auto end = [&](bool killIt) {
    if (killIt) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
      // Killed while stopped: the next report is its death.
    }
    return status;
  };
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    end(true);
    return run;
  }
  run.traced = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int entered = 0;
  int passOn = 0;  // a signal to deliver when the child goes on
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, passOn) != 0 || waitpid(pid, &status, 0) != pid) {
      run.traced = false;
      end(true);
      return run;
    }
    passOn = 0;
    if (WIFEXITED(status)) {
      run.succeeded = WEXITSTATUS(status) == 0;
      return run;
    }
    if (WIFSIGNALED(status)) return run;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && ++entered == n) {
        end(true);
        run.killed = true;
        return run;
      }
    } else if (WSTOPSIG(status) != SIGSTOP) {
      passOn = WSTOPSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      run.traced = false;
      end(true);
      return run;
    }
  }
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

#ifdef VZTEST_DEFINE_FAILING_CALLS
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

namespace vztest::detail {
template <typename F>
F realCall(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
inline int failWith(FsCall call) {
  errno = failingErrno[static_cast<int>(call)];
  return -1;
}
}  // namespace vztest::detail

extern "C" {
int open(const char* file, int flags, ...) {
  static const auto real = vztest::detail::realCall<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, unsigned int));
    va_end(ap);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && vztest::detail::fails(vztest::FsCall::kOpenTmpfile)) {
    return vztest::detail::failWith(vztest::FsCall::kOpenTmpfile);
  }
  return real(file, flags, mode);
}

int fchmod(int fd, mode_t mode) noexcept {
  static const auto real = vztest::detail::realCall<int (*)(int, mode_t)>("fchmod");
  if (vztest::detail::fails(vztest::FsCall::kFchmod)) {
    return vztest::detail::failWith(vztest::FsCall::kFchmod);
  }
  return real(fd, mode);
}

int fsync(int fd) {
  static const auto real = vztest::detail::realCall<int (*)(int)>("fsync");
  struct stat st;
  const vztest::FsCall call = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)
                                  ? vztest::FsCall::kFsyncDir
                                  : vztest::FsCall::kFsyncFile;
  if (vztest::detail::fails(call)) return vztest::detail::failWith(call);
  return real(fd);
}

int linkat(int fromFd, const char* from, int toFd, const char* to, int flags) noexcept {
  static const auto real =
      vztest::detail::realCall<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (vztest::detail::fails(vztest::FsCall::kLinkat)) {
    return vztest::detail::failWith(vztest::FsCall::kLinkat);
  }
  return real(fromFd, from, toFd, to, flags);
}

int rename(const char* from, const char* to) noexcept {
  static const auto real = vztest::detail::realCall<int (*)(const char*, const char*)>("rename");
  if (vztest::detail::fails(vztest::FsCall::kRename)) {
    return vztest::detail::failWith(vztest::FsCall::kRename);
  }
  return real(from, to);
}
}  // extern "C"
#endif  // VZTEST_DEFINE_FAILING_CALLS
