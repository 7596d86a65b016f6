// Where the configuration files live and how they are replaced safely.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <sys/types.h>

// How long the program waits for the writers' lock of the configuration directory before it
// gives up (writers) or reads the file as it is (readers) (milliseconds).
inline constexpr int kConfigLockWaitMs = 10000;

// Largest file rewritten in place (bytes, old and new contents alike): one write of at most this
// size at offset 0 cannot be cut short by a kill, which keeps an in-place rewrite all-or-nothing.
inline constexpr std::size_t kMaxInPlaceSize = 4096;

// Most bytes of a configuration file a reader takes in; anything after them is ignored. Both
// files are far smaller.
inline constexpr std::size_t kMaxConfigReadSize = 65536;

// Longest file name replaceConfigFile can replace: its temporary file is named
// ".<name>.<pid>.XXXXXX", which must itself fit the file system's NAME_MAX (255).
inline constexpr std::size_t kTemporaryNameExtra = 1 + 1 + 10 + 1 + 6;
inline constexpr std::size_t kMaxReplaceableName = 255 - kTemporaryNameExtra;

// The writers' lock file, in the configuration directory. Only the accounts that may change the
// configuration can open it (mode 0600, or 0660 for the directory's group), so that no other
// account can hold its lock.
inline constexpr const char* kConfigLockName = ".vozarudu.lock";

// The configuration directory: $VOZARUDU_CONFIG_DIR when set and not empty, else "/etc".
std::string configDir();

// configDir() + "/" + name.
std::string configPath(const char* name);

// The directory of the second documented layout, the one the setup form can write: an
// administrator who made it but runs a command without naming it changes the files in /etc,
// which the web server then does not read.
inline constexpr const char* kSetupFormConfigDir = "/etc/vozarudu";

// True when the directory `other` exists and is another directory than `inUse` (compared by
// device and inode, so a trailing "/" or a link to it count as the same).
bool isOtherDirectory(const std::string& inUse, const std::string& other);

// Opens the configuration file `path` for reading: never through a symbolic link (errno ELOOP),
// never waiting for a FIFO or device to open, and only a regular file (errno EISDIR otherwise).
// Its contents (at most kMaxConfigReadSize bytes) are read at once into memory under a shared
// lock on the writers' lock file of its directory, so that a rewrite in place (below) is never
// seen half-done; the lock is skipped where this account cannot open that file (no such file,
// or an account the configuration is not shared with), and after kConfigLockWaitMs the file is
// read as it is. No lock is ever taken on the file itself or on the directory, which any
// account may open. Returns null when the file cannot be opened or read, with errno set.
// The caller closes the stream with std::fclose.
FILE* openConfigForRead(const std::string& path);

// Replaces the contents of `path` with `bytes` so that a reader, and the file left behind by a
// writer killed at any point, holds either the old file or the new one whole:
//  - where the directory is writable: an unnamed temporary file in the same directory (a named
//    one ".<name>.<pid>.XXXXXX" where the file system has none), written, flushed to disk, given
//    a name, renamed over the old file, and the directory flushed. Temporary files of this naming
//    left by writers that were killed are removed on the way (at once when their process is
//    gone, else after a minute).
//  - where the directory is not writable but the file is: rewritten in place, at most
//    kMaxInPlaceSize bytes, under the writers' lock (taken here unless this process holds it
//    already; when the lock file cannot be opened or created, nothing is written and errno is
//    ENOLCK). A writer killed half-way may leave line feeds after the old or the new contents;
//    the readers of both configuration files ignore them, and the next rewrite drops them.
// Links are never followed: a symbolic link in the file's place is replaced by the new regular
// file (its target is left alone), or refused (errno ELOOP) where the directory is not writable.
// A new file gets `newFileMode` whatever the umask; an existing one keeps its mode, owner and
// group. Anything else than a regular file or a link in the file's place is refused.
// Returns 0 once the new contents and their name are on disk. Returns -1 when anything failed:
// the old file then stays as it was and no temporary file is left, except when only the final
// flush of the directory failed, in which case the new file is in place but may not survive a
// crash.
int replaceConfigFile(const std::string& path, std::span<const unsigned char> bytes,
                      mode_t newFileMode);

// Removes `path`. Returns 0 when it is gone (a missing file included), -1 otherwise.
int removeConfigFile(const std::string& path);

// The writers' lock of a configuration directory, held from construction to destruction: it
// serialises read-change-write cycles of the files in it between processes (and between two
// holders in one process), and keeps readers out while a file is rewritten in place. It is a
// flock on kConfigLockName in `dir`, opened without following a link, which a writer creates
// when it is missing: owned by the writer, with the directory's group and mode 0660 when that
// group is not the writer's own (the group the configuration is shared with), else mode 0600.
class ConfigLock {
 public:
  // Waits at most `waitMs` milliseconds for the lock.
  ConfigLock(const std::string& dir, int waitMs);
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // True while the lock is held; also true where the file system offers no locks at all (the
  // cycle then runs unserialised). False when the lock did not come within the wait (errno
  // EWOULDBLOCK), when the directory cannot be examined (errno of stat), or when the lock file
  // could not be opened or created or is not a regular file (errno ENOLCK).
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool registered_ = false;
};
