// The options record and the default-options file (module psopts).
#pragma once

#include <cstddef>

#include "config/config_file.h"

// Size of every fixed text field: 64 characters and the terminator.
inline constexpr std::size_t kFieldSize = 65;

// The four settings that hold between requests.
struct ProxyOptions {
  char server[kFieldSize];     // default server: host name or dotted address
  char port[kFieldSize];       // default server's port, as decimal text
  char traceFile[kFieldSize];  // trace file; empty or "null..." means no tracing
  char cgiUrl[kFieldSize];     // URL path under which browsers reach the proxy program
};

// The request's options record: the request context's (app/request_context.h) once a request
// has begun; null before.
extern ProxyOptions* optsP;

// File name of the default-options file inside the configuration directory.
inline constexpr const char* kOptionsFileName = "vozarudu.cfg";

// Fills the fields whose keys appear in the options file, leaving the others as they were.
// Keys are matched without regard to case, values are kept as they stand (cut to 64
// characters). Returns 0 when the file was opened, -1 when it could not be.
int psReadDefaultFile(ProxyOptions* opts);

// Writes the four "KEY=value" lines so that a reader sees the old or the new file whole (a new
// file gets mode 0644, an existing one keeps its mode). Returns 0; -1 when a value holds a
// carriage return or a line feed or lacks its terminator (nothing is written), or when the file
// could not be written (the old file is kept).
int psWriteDefaultFile(const ProxyOptions* opts);

// One read-change-write cycle of the options file, serialised with every other cycle of any
// process: construction takes the configuration directory's writers' lock (ConfigLock, waiting
// at most `waitMs`) and reads the options file as it is now into options(); the caller changes
// fields and calls write(); destruction releases the lock. A cycle never undoes what another cycle
// wrote, because it starts from the file that cycle left.
class OptionsFileUpdate {
 public:
  explicit OptionsFileUpdate(int waitMs = kConfigLockWaitMs);
  OptionsFileUpdate(const OptionsFileUpdate&) = delete;
  OptionsFileUpdate& operator=(const OptionsFileUpdate&) = delete;

  // 0 when the lock is held and options() holds the file (all fields empty when there is no
  // file); -1 when the lock did not come within the wait or the file could not be read.
  int status() const { return status_; }
  ProxyOptions& options() { return options_; }
  // psWriteDefaultFile(&options()); -1 without writing when status() is not 0.
  int write();

 private:
  ConfigLock lock_;
  ProxyOptions options_;
  int status_ = -1;
};

// Stores the fields in which `*changed` differs from `*base` (the record as it was before the
// caller changed it) over the options file as it is now, in one OptionsFileUpdate cycle, so
// that a change another process stored meanwhile to other fields is kept. On success returns 0
// and sets `*changed` to the record written; on failure returns -1 and changes neither the file
// nor `*changed`.
int psUpdateDefaultFile(const ProxyOptions* base, ProxyOptions* changed,
                        int waitMs = kConfigLockWaitMs);

// Removes the options file; a missing file is not a failure. When the file could not be
// removed, errno says why.
void psDeleteDefaultFile();
