// The options record and the default-options file (module psopts).
#pragma once

#include <cstddef>

// Size of every fixed text field: 64 characters and the terminator.
inline constexpr std::size_t kFieldSize = 65;

// The four settings that hold between requests.
struct ProxyOptions {
  char server[kFieldSize];     // default server: host name or dotted address
  char port[kFieldSize];       // default server's port, as decimal text
  char traceFile[kFieldSize];  // trace file; empty or "null..." means no tracing
  char cgiUrl[kFieldSize];     // URL path under which browsers reach the proxy program
};

// The process's one options record (allocated zero-filled by the program entry).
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

// Removes the options file; a missing file is not a failure.
void psDeleteDefaultFile();
