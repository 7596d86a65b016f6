// Location of the configuration files, and reading and replacing them so that no reader ever
// sees a missing, empty or half-written file.
//
// A rewrite normally builds the new contents in a temporary file next to the old one and renames
// it over the old one: readers that opened the old file keep reading it, readers that open later
// see the new one, and a failure before the rename leaves the old file as it was. Where the
// directory is not writable, a temporary file cannot be made; the file is then rewritten in
// place under an exclusive flock, which openConfigForRead waits for with a shared one.
#include "config/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger files are not rewritten in place: their old contents are kept in memory to put them
// back should the rewrite fail, and a configuration file of ours is a few hundred bytes.
constexpr off_t kMaxInPlaceSize = 1 << 20;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int lockFd(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes all of `bytes` at `offset`; 0, or -1 on the first failed or empty write.
int writeAllAt(int fd, std::span<const unsigned char> bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads the whole of an open file of `size` bytes into `out`; 0, or -1.
int readAll(int fd, off_t size, std::vector<unsigned char>& out) {
  out.assign(static_cast<std::size_t>(size), 0);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the rename itself durable; a failure here does not undo a completed replacement.
void syncDirectory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

// The file a rewrite of `path` must replace: the target of a symbolic link rather than the
// link, so that a configuration file linked from elsewhere stays linked.
std::string resolveTarget(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// Rewrites an existing file in place under an exclusive lock. The new bytes go over the old ones
// before the file is cut to its new length; on a failure the old bytes are put back.
int rewriteInPlace(const std::string& path, std::span<const unsigned char> bytes) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return -1;
  if (lockFd(fd.get(), LOCK_EX) != 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInPlaceSize) {
    return -1;
  }
  std::vector<unsigned char> old;
  if (readAll(fd.get(), st.st_size, old) != 0) return -1;
  if (writeAllAt(fd.get(), bytes, 0) == 0 &&
      ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd.get()) == 0) {
    // Closing releases the lock; a close failure after a successful fsync loses nothing.
    return ::close(fd.release()) == 0 ? 0 : -1;
  }
  // Put the old contents back: the reader that waits for our lock must find the old file whole.
  (void)writeAllAt(fd.get(), old, 0);
  (void)::ftruncate(fd.get(), st.st_size);
  (void)::fsync(fd.get());
  return -1;
}

}  // namespace

std::string configDir() {
  const char* dir = std::getenv("VOZARUDU_CONFIG_DIR");
  return (dir != nullptr && dir[0] != '\0') ? std::string(dir) : std::string("/etc");
}

std::string configPath(const char* name) { return configDir() + "/" + name; }

FILE* openConfigForRead(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // A directory opens for reading too, but holds no settings.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Where locks are not supported the file is still read: a replacement by rename needs none.
  (void)lockFd(fd.get(), LOCK_SH);
  FILE* f = ::fdopen(fd.get(), "r");
  if (f != nullptr) fd.release();
  return f;
}

int replaceConfigFile(const std::string& requested, std::span<const unsigned char> bytes,
                      mode_t newFileMode) {
  const std::string path = resolveTarget(requested);
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return -1;
  if (exists && !S_ISREG(old.st_mode)) return -1;

  const std::string dir = directoryOf(path);
  std::string tmp = dir + "/." + baseNameOf(path) + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    if (exists && (errno == EACCES || errno == EPERM)) return rewriteInPlace(path, bytes);
    return -1;
  }

  bool ok = writeAllAt(fd.get(), bytes, 0) == 0;
  if (ok && exists) {
    // Keep the old owner and group where we may; a caller who is not the owner cannot give the
    // file away, but may still keep the group when it belongs to it.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno == EPERM) {
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // fchmod is not subject to the umask, so a new secret file is never created wider than asked.
  // It comes after fchown, which may clear set-ID bits.
  if (ok) ok = ::fchmod(fd.get(), exists ? (old.st_mode & 07777) : newFileMode) == 0;
  if (ok) ok = ::fsync(fd.get()) == 0;
  if (ok) ok = ::close(fd.release()) == 0;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    fd.reset();
    (void)::unlink(tmp.c_str());
    return -1;
  }
  syncDirectory(dir);
  return 0;
}

int removeConfigFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}
