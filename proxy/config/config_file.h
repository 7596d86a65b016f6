// Where the configuration files live and how they are replaced safely.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <sys/types.h>

// How long the program waits for a lock on a configuration file or on the configuration
// directory before it gives up (milliseconds).
inline constexpr int kConfigLockWaitMs = 10000;

// Largest file rewritten in place (bytes, old and new contents alike): one write of at most this
// size at offset 0 cannot be cut short by a kill, which keeps an in-place rewrite all-or-nothing.
inline constexpr std::size_t kMaxInPlaceSize = 4096;

// The configuration directory: $VOZARUDU_CONFIG_DIR when set and not empty, else "/etc".
std::string configDir();

// configDir() + "/" + name.
std::string configPath(const char* name);

// Opens `path` for reading, without ever waiting for a FIFO or device to open, and takes a shared
// lock on it (waiting at most kConfigLockWaitMs), so
// that a rewrite in place (below) is never seen half-done. Returns null when the file cannot be
// opened, is not a regular file or stays locked; errno then says why (EWOULDBLOCK for the lock).
// The caller closes the stream with std::fclose, which releases the lock.
FILE* openConfigForRead(const std::string& path);

// Replaces the contents of `path` with `bytes` so that a reader, and the file left behind by a
// writer killed at any point, holds either the old file or the new one whole:
//  - where the directory is writable: an unnamed temporary file in the same directory (a named
//    one ".<name>.<pid>.XXXXXX" where the file system has none), written, flushed to disk, given
//    a name, renamed over the old file, and the directory flushed. Temporary files of this naming
//    left by writers that were killed are removed on the way (at once when their process is
//    gone, else after a minute).
//  - where the directory is not writable but the file is: rewritten in place under an exclusive
//    lock, at most kMaxInPlaceSize bytes. A writer killed half-way may leave line feeds after the
//    old or the new contents; the readers of both configuration files ignore them, and the next
//    rewrite drops them.
// A new file gets `newFileMode` whatever the umask; an existing one keeps its mode, owner and
// group. A symbolic link is followed and stays a link.
// Returns 0 once the new contents and their name are on disk. Returns -1 when anything failed:
// the old file then stays as it was and no temporary file is left, except when only the final
// flush of the directory failed, in which case the new file is in place but may not survive a
// crash.
int replaceConfigFile(const std::string& path, std::span<const unsigned char> bytes,
                      mode_t newFileMode);

// Removes `path`. Returns 0 when it is gone (a missing file included), -1 otherwise.
int removeConfigFile(const std::string& path);

// An exclusive lock on a directory, held from construction to destruction: it serialises
// read-change-write cycles of the files in it between processes without creating any file. It
// does not stop readers, nor writers that do not take it.
class DirectoryLock {
 public:
  // Waits at most `waitMs` milliseconds for the lock.
  DirectoryLock(const std::string& dir, int waitMs);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // True while the lock is held. Also true where the file system offers no locks at all (the
  // cycle then runs unserialised, as it would have without the lock).
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};
