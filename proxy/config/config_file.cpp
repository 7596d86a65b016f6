// Location of the configuration files, and reading and replacing them so that no reader ever
// sees a missing, empty or half-written file, whatever point a writer is killed at.
//
// A rewrite normally builds the new contents in an unnamed temporary file next to the old one,
// flushes it, gives it a name and renames it over the old file: readers that opened the old file
// keep reading it, readers that open later see the new one, and a failure or a kill before the
// rename leaves the old file as it was. An unnamed file vanishes with its writer; a named one
// carries the writer's process ID, so that the next writer can tell a leftover from a file in
// use. Where the directory is not writable, no temporary file can be made; the file is then
// rewritten in place under the writers' lock, which readers take shared.
//
// No name is ever resolved through a symbolic link: whoever may write the directory could plant
// one, and root would then read or overwrite the file it points to. Locks live on a file of
// their own that only the configuration's accounts can open: a flock needs nothing but a
// descriptor open for reading, so a lock on the configuration files or on the directory could be
// held by any local account.
#include "config/config_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "base/owners.h"
#include "base/secret.h"

namespace {

// A named temporary file whose writer still runs is removed only after this long: a writer
// spends milliseconds between naming the file and renaming it.
constexpr std::time_t kStaleAfterSeconds = 60;

// Characters of the random part of a temporary name, as mkostemp makes it.
constexpr std::size_t kRandomChars = 6;

// Takes a flock (`how` LOCK_SH or LOCK_EX), polling so that the wait has a bound: 0 once held;
// -1 with errno EWOULDBLOCK when it was still taken after `waitMs`, or with the error of flock
// when the file system refuses locks.
int lockWithin(int fd, int how, int waitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  long pauseNs = 200'000;
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return -1;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    const long leftNs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
    const timespec pause{0, std::min(pauseNs, leftNs)};
    (void)::nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, 10'000'000L);
  }
}

// The writers' locks this process holds, by the lock file's identity: a reader or an in-place
// rewrite inside a cycle of this process must not wait for its own lock.
struct HeldLock {
  dev_t dev;
  ino_t ino;
};
constexpr std::size_t kMaxHeldLocks = 4;
HeldLock heldLocks[kMaxHeldLocks];
std::size_t heldLockCount = 0;

bool heldByThisProcess(const struct stat& st) {
  for (std::size_t i = 0; i < heldLockCount; ++i) {
    if (heldLocks[i].dev == st.st_dev && heldLocks[i].ino == st.st_ino) return true;
  }
  return false;
}

// Opens the writers' lock file of `dir` as a reader: no creation, no link, no waiting for a FIFO;
// -1 when it cannot be opened or is not a regular file.
int openLockForReading(const std::string& dir, struct stat& st) {
  const std::string path = dir + "/" + kConfigLockName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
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

// Fills `out` from the start of an open file; 0, or -1 when the file is shorter or unreadable.
int readAll(int fd, std::span<unsigned char> out) {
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

// Flushes a directory, which makes a rename in it durable. File systems that cannot flush a
// directory say EINVAL; that is no failure of ours.
int syncDirectory(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return -1;
  if (::fsync(d.get()) == 0 || errno == EINVAL) return 0;
  return -1;
}

// The beginning every temporary name of ours for `base` shares: ".<base>.<pid>."
std::string temporaryPrefix(const std::string& base) { return "." + base + "."; }

bool isRandomPart(std::string_view s) {
  return s.size() == kRandomChars && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// The writer's process ID when `name` is a temporary name of ours for `base`
// (".<base>.<pid>.XXXXXX"), else 0.
pid_t temporaryOwner(std::string_view name, const std::string& base) {
  const std::string prefix = temporaryPrefix(base);
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot > 9 || dot == std::string_view::npos || !isRandomPart(name.substr(dot + 1))) {
    return 0;
  }
  pid_t pid = 0;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the temporary files of ours for `base` in `dir` that writers killed before their
// rename left behind: those of processes that are gone at once (this process has none in flight
// when it calls this), the others once they are older than a minute.
void removeStaleTemporaries(const std::string& dir, const std::string& base) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return;
  const std::time_t now = std::time(nullptr);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d.get())) {
    const pid_t owner = temporaryOwner(e->d_name, base);
    if (owner == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool ownerGone = owner == self || (::kill(owner, 0) != 0 && errno == ESRCH);
    if (ownerGone || now - st.st_mtime > kStaleAfterSeconds) {
      (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
  }
}

// A fresh name for a temporary file of `base`: ".<base>.<pid>.XXXXXX" with random characters.
std::string temporaryName(const std::string& dir, const std::string& base) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<unsigned char, kRandomChars> random{};
  if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(random.size())) {
    // Without random bytes the clock still varies the name; a taken name is simply tried again.
    const auto t = static_cast<unsigned long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < random.size(); ++i) {
      random[i] = static_cast<unsigned char>(t >> (8 * i));
    }
  }
  std::string name = dir + "/" + temporaryPrefix(base) + std::to_string(::getpid()) + ".";
  for (const unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
  return name;
}

// Gives the unnamed temporary file `fd` a fresh temporary name in `dir`; 0, or -1.
int nameTemporary(int fd, const std::string& dir, const std::string& base, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporaryName(dir, base);
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // AT_EMPTY_PATH needs a capability that an ordinary account lacks; the descriptor's entry in
    // /proc names the same file.
    if (errno == ENOENT || errno == EPERM) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
      }
    }
    if (errno != EEXIST) break;
  }
  name.clear();
  return -1;
}

// The temporary file a replacement writes: unnamed while it is written where the file system
// offers that, so that a killed writer leaves nothing behind.
struct Temporary {
  UniqueFd fd;
  std::string name;  // empty while the file has no name
};

// Creates the temporary file in `dir`; false with errno set when none could be made.
bool createTemporary(const std::string& dir, const std::string& base, Temporary& tmp) {
  tmp.fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (tmp.fd.get() >= 0) return true;
  // Kernels and file systems without unnamed files answer with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  std::string name = dir + "/" + temporaryPrefix(base) + std::to_string(::getpid()) + ".XXXXXX";
  tmp.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (tmp.fd.get() < 0) return false;
  tmp.name = name;
  return true;
}

// Rewrites an existing file in place under the writers' lock, so that the file holds the old
// or the new contents whole after a kill at any point:
//  1. a longer new text first grows the file with line feeds (old contents, then blank lines);
//  2. one write at offset 0 puts the new text, padded with line feeds to the current length,
//     over the old one; a write of one page is never cut short by a kill;
//  3. the file is cut to the new length, dropping the padding.
// On a failure the old contents are put back.
//
// Readers hold the writers' lock shared while they read, and they need to: the write of step 2
// is one pwrite of at most a page, which no kill can cut, but a read running at the same time is
// not ordered against it. The kernel copies a page into and out of the page cache without a
// lock between the two on some file systems (tmpfs and ext4 among them), so a reader can get the
// start of one version and the rest of the other, or the new text cut at the old length when it
// took the file's size before step 1. A reader therefore either holds the lock or cannot open
// the lock file at all, and then is no account of the configuration's.
int rewriteInPlace(const std::string& path, std::span<const unsigned char> bytes) {
  if (bytes.size() > kMaxInPlaceSize) return -1;
  // Not opened in blocking mode, so that a FIFO in the file's place cannot hold the writer; a
  // link is refused, as no temporary file can replace it here.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // The lock of a cycle this process runs covers the rewrite; otherwise it is taken here.
  std::unique_ptr<ConfigLock> lock;
  struct stat lockSt;
  const int own = openLockForReading(directoryOf(path), lockSt);
  if (own < 0 || !heldByThisProcess(lockSt)) {
    lock = std::make_unique<ConfigLock>(directoryOf(path), kConfigLockWaitMs);
  }
  if (own >= 0) ::close(own);
  if (lock && !lock->held()) return -1;
  if (::fstat(fd.get(), &st) != 0 || st.st_size > static_cast<off_t>(kMaxInPlaceSize)) return -1;
  // The password file's block lives in these: wipe them on every way out.
  struct Buffers {
    std::array<unsigned char, kMaxInPlaceSize> old;
    std::array<unsigned char, kMaxInPlaceSize> padded;
  };
  auto wiped = std::make_unique<Wiped<Buffers>>();
  Buffers* buf = &**wiped;
  const std::size_t oldSize = static_cast<std::size_t>(st.st_size);
  const std::size_t length = std::max(oldSize, bytes.size());
  if (readAll(fd.get(), std::span(buf->old).first(oldSize)) != 0) return -1;
  std::fill(buf->old.begin() + static_cast<std::ptrdiff_t>(oldSize), buf->old.end(), '\n');
  std::copy(bytes.begin(), bytes.end(), buf->padded.begin());
  std::fill(buf->padded.begin() + static_cast<std::ptrdiff_t>(bytes.size()), buf->padded.end(),
            '\n');

  const auto putOldBack = [&] {
    // Best effort: the caller reports the failure either way. Should the truncation fail, the
    // old text is followed by the line feeds it was padded with.
    (void)writeAllAt(fd.get(), std::span(buf->old).first(length), 0);
    [[maybe_unused]] const int truncated = ::ftruncate(fd.get(), st.st_size);
    (void)::fsync(fd.get());
    return -1;
  };
  if (length > oldSize &&
      writeAllAt(fd.get(), std::span(buf->old).subspan(oldSize, length - oldSize),
                 st.st_size) != 0) {
    return putOldBack();
  }
  ssize_t n;
  do {
    n = ::pwrite(fd.get(), buf->padded.data(), length, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(length) ||
      ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0) {
    return putOldBack();
  }
  // A close failure after a successful fsync loses nothing.
  return ::close(fd.release()) == 0 ? 0 : -1;
}

}  // namespace

std::string configDir() {
  const char* dir = std::getenv("VOZARUDU_CONFIG_DIR");
  return (dir != nullptr && dir[0] != '\0') ? std::string(dir) : std::string("/etc");
}

std::string configPath(const char* name) { return configDir() + "/" + name; }

bool isOtherDirectory(const std::string& inUse, const std::string& other) {
  struct stat otherSt;
  if (::stat(other.c_str(), &otherSt) != 0 || !S_ISDIR(otherSt.st_mode)) return false;
  struct stat inUseSt;
  if (::stat(inUse.c_str(), &inUseSt) != 0) return true;
  return inUseSt.st_dev != otherSt.st_dev || inUseSt.st_ino != otherSt.st_ino;
}

FILE* openConfigForRead(const std::string& path) {
  // Opened without blocking, so that a FIFO in the file's place cannot hold the request (a
  // blocking open of a FIFO waits for a writer), and never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return nullptr;
  // A directory or a FIFO opens for reading too, but holds no settings.
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  // The shared lock keeps a rewrite in place out while the file is read. Only the accounts of
  // the configuration can open the lock file, so only they can make a reader wait, and none for
  // longer than the bound: the file is then read as it is, since running without its settings
  // would be worse than the rare torn read. Within a cycle of this process the lock is ours.
  struct stat lockSt;
  UniqueFd lock(openLockForReading(directoryOf(path), lockSt));
  if (lock.get() >= 0 && !heldByThisProcess(lockSt)) {
    (void)lockWithin(lock.get(), LOCK_SH, kConfigLockWaitMs);
  }
  // Read whole now, so that the lock is released before the caller parses the text. The
  // password file's block passes through this buffer: it is wiped on the way out.
  struct Text {
    std::vector<char> bytes;
    ~Text() { secureZero(bytes.data(), bytes.size()); }
  } text;
  const auto size = static_cast<std::size_t>(st.st_size);
  text.bytes.resize(std::min(kMaxConfigReadSize, size + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == text.bytes.size()) {
      // The file grew since it was examined (a rewrite in place we did not wait out).
      if (got == kMaxConfigReadSize) break;
      Text bigger;
      bigger.bytes.resize(std::min(kMaxConfigReadSize, 2 * got));
      std::copy_n(text.bytes.begin(), got, bigger.bytes.begin());
      std::swap(text.bytes, bigger.bytes);
    }
    const ssize_t n = ::read(fd.get(), text.bytes.data() + got, text.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  lock.reset();
  // A stream over a buffer of its own, which fclose frees. Written streams keep one byte for a
  // terminating NUL, which reading stops before.
  FILE* f = ::fmemopen(nullptr, got + 1, "w+");
  if (f == nullptr) return nullptr;
  if (std::fwrite(text.bytes.data(), 1, got, f) != got || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    errno = EIO;
    return nullptr;
  }
  return f;
}

int replaceConfigFile(const std::string& path, std::span<const unsigned char> bytes,
                      mode_t newFileMode) {
  // The directory entry is what gets replaced: a link in the file's place is replaced like a
  // missing file, and what it points to is never opened.
  struct stat old;
  const bool entry = ::lstat(path.c_str(), &old) == 0;
  if (!entry && errno != ENOENT) return -1;
  if (entry && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return -1;
  const bool exists = entry && S_ISREG(old.st_mode);

  const std::string dir = directoryOf(path);
  const std::string base = baseNameOf(path);
  removeStaleTemporaries(dir, base);
  Temporary tmp;
  if (!createTemporary(dir, base, tmp)) {
    if (entry && (errno == EACCES || errno == EPERM)) return rewriteInPlace(path, bytes);
    return -1;
  }

  bool ok = writeAllAt(tmp.fd.get(), bytes, 0) == 0;
  if (ok && exists) {
    // Keep the old owner and group where we may; a caller who is not the owner cannot give the
    // file away, but may still keep the group when it belongs to it.
    if (::fchown(tmp.fd.get(), old.st_uid, old.st_gid) != 0 && errno == EPERM) {
      [[maybe_unused]] const int groupKept =
          ::fchown(tmp.fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // fchmod is not subject to the umask, so a new secret file is never created wider than asked.
  // It comes after fchown, which may clear set-ID bits.
  if (ok) ok = ::fchmod(tmp.fd.get(), exists ? (old.st_mode & 07777) : newFileMode) == 0;
  if (ok) ok = ::fsync(tmp.fd.get()) == 0;
  if (ok && tmp.name.empty()) ok = nameTemporary(tmp.fd.get(), dir, base, tmp.name) == 0;
  if (ok) ok = ::close(tmp.fd.release()) == 0;
  if (ok) ok = ::rename(tmp.name.c_str(), path.c_str()) == 0;
  if (!ok) {
    tmp.fd.reset();
    if (!tmp.name.empty()) (void)::unlink(tmp.name.c_str());
    return -1;
  }
  return syncDirectory(dir);
}

int removeConfigFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

ConfigLock::ConfigLock(const std::string& dir, int waitMs) {
  struct stat dirSt;
  if (::stat(dir.c_str(), &dirSt) != 0) return;  // errno says why: no such directory, say
  const std::string path = dir + "/" + kConfigLockName;
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Creating with O_EXCL tells a lock file of ours from one that was there; a file removed
  // between the two opens is created in the next round.
  bool created = false;
  for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
    fd_ = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), kFlags);
      if (fd_ < 0 && errno != ENOENT) break;
    } else {
      break;
    }
  }
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOLCK;
    return;
  }
  if (created) {
    // The directory's group, when it is not the writer's own, is the group the configuration is
    // shared with (the web server's, beside root): it may take the lock too. Nobody else may
    // open the file, whatever the umask.
    bool shared = false;
    if (dirSt.st_gid != ::getegid()) {
      shared = st.st_gid == dirSt.st_gid ||
               ::fchown(fd_, static_cast<uid_t>(-1), dirSt.st_gid) == 0;
    }
    (void)::fchmod(fd_, shared ? 0660 : 0600);
  }
  if (lockWithin(fd_, LOCK_EX, waitMs) != 0) {
    // A file system without locks runs the cycle unserialised rather than failing every update.
    held_ = errno != EWOULDBLOCK;
    return;
  }
  held_ = true;
  if (heldLockCount < kMaxHeldLocks) {
    heldLocks[heldLockCount++] = {st.st_dev, st.st_ino};
    registered_ = true;
  }
}

ConfigLock::~ConfigLock() {
  if (registered_) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) {
      for (std::size_t i = 0; i < heldLockCount; ++i) {
        if (heldLocks[i].dev == st.st_dev && heldLocks[i].ino == st.st_ino) {
          heldLocks[i] = heldLocks[--heldLockCount];
          break;
        }
      }
    }
  }
  if (fd_ >= 0) ::close(fd_);
}
