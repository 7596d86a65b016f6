// The audit line (module vozarudu): one JSON object (JSON Lines) per request, made from the
// audit record and the response, never longer than kAuditMaxLine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "audit/audit_record.h"

// Longest audit line in bytes, the line feed included. Values that would make a line longer are
// cut and end with kAuditCutMarker, so a line is always whole JSON.
inline constexpr std::size_t kAuditMaxLine = 8192;
inline constexpr const char* kAuditCutMarker = "...[cut]";

// What is kept of one value from outside before it is escaped: far more than any line shows,
// little enough that a stranger's text never sizes anything; and how many names a list keeps.
inline constexpr std::size_t kAuditMaxKeptValue = 2048;
inline constexpr std::size_t kAuditMaxKeptNames = 64;

// Appends `value` to `out` as a JSON string, quotes included: quote, backslash and control
// characters escaped, valid UTF-8 kept, every byte that is not part of valid UTF-8 written as
// \u00XX. When the quoted string would be longer than `maxBytes` (at least 16), it is cut
// between characters and ends with kAuditCutMarker inside the quotes.
void auditJsonString(std::string& out, std::string_view value, std::size_t maxBytes);

// The line up to and including "credentials": what the record says.
std::string formatAuditPrefix(const AuditRecord& r);

// The rest of the line: how the request ended.
struct AuditTail {
  int status;           // HTTP status; 0 writes null
  std::uint64_t bytes;
  int sessionRc;
  int termReason;
  bool timedOut;
  long long durationMs;
  const char* abort;    // why the process was ended before the request was done (a fixed text
                        // with nothing to escape); null when it was not
};

// Most bytes formatAuditTail writes.
inline constexpr std::size_t kAuditTailSize = 512;

// Writes the tail, its line feed included, into `out` (kAuditTailSize bytes) with plain byte
// copies only, so that a signal handler may call it; returns the bytes written.
std::size_t formatAuditTail(char* out, const AuditTail& tail);

// Milliseconds since `start` (a CLOCK_MONOTONIC time); async-signal-safe.
long long auditMillisecondsSince(const timespec& start);
