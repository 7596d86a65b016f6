// Where the configuration files live and how they are replaced safely.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <sys/types.h>

// The configuration directory: $VOZARUDU_CONFIG_DIR when set and not empty, else "/etc".
std::string configDir();

// configDir() + "/" + name.
std::string configPath(const char* name);

// Opens `path` for reading and takes a shared lock on it, so that a rewrite in place (below) is
// never seen half-done. Returns null when the file cannot be opened or is not a regular file.
// The caller closes the stream with std::fclose, which releases the lock.
FILE* openConfigForRead(const std::string& path);

// Replaces the contents of `path` with `bytes` so that a reader sees either the old file or the
// new one whole: a temporary file in the same directory, flushed to disk and renamed over the
// old one. A new file gets `newFileMode`; an existing one keeps its mode, owner and group. Where
// the directory is not writable but the file is, the file is rewritten in place under an
// exclusive lock. Returns 0, or -1 when anything failed (the old file then stays as it was).
int replaceConfigFile(const std::string& path, std::span<const unsigned char> bytes,
                      mode_t newFileMode);

// Removes `path`. Returns 0 when it is gone (a missing file included), -1 otherwise.
int removeConfigFile(const std::string& path);
