// The audit log: the request's record, filled in while the request runs and written once as a
// JSON line when it ends.
#include "cgi/audit.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "cgi/allow_list.h"
#include "cgi/relay.h"
#include "cgi/response.h"
#include "net/io_wait.h"
#include "net/tcp_stream.h"

namespace {

// What is kept of one value from outside before it is escaped: far more than any line shows,
// little enough that a stranger's text never sizes anything.
constexpr std::size_t kMaxKeptValue = 2048;
// Names kept per list; a POST body yields at most kMaxQueryPieces pairs anyway.
constexpr std::size_t kMaxKeptNames = 64;

// Budgets of the escaped values, quotes included. Their sum with the fixed text and the numbers
// stays below kAuditMaxLine, so a line never needs cutting as a whole.
constexpr std::size_t kUserBudget = 512;
constexpr std::size_t kAddrBudget = 128;
constexpr std::size_t kMethodBudget = 64;
constexpr std::size_t kKindBudget = 32;
constexpr std::size_t kServerBudget = 640;
constexpr std::size_t kAddressBudget = 128;     // "[v6 address]:port"
constexpr std::size_t kPathBudget = 1536;
constexpr std::size_t kNameBudget = 256;        // one name of a list
constexpr std::size_t kFieldsBudget = 2048;     // the whole "fields" array
constexpr std::size_t kSettingsBudget = 256;    // at most five short names
constexpr std::size_t kOptionsBudget = 1024;
constexpr std::size_t kFixedBudget = 512;       // field names, punctuation, time and numbers
static_assert(kUserBudget + kAddrBudget + kMethodBudget + kKindBudget + kServerBudget +
                  kAddressBudget + kPathBudget + kFieldsBudget + kSettingsBudget + kOptionsBudget + kFixedBudget <
              kAuditMaxLine);

// The local syslog daemon's socket.
constexpr const char* kSyslogSocket = "/dev/log";

struct AuditRecord {
  timespec startReal{};
  timespec startMono{};
  bool commandLine = false;
  std::optional<std::string> user;
  std::optional<std::string> addr;
  std::optional<std::string> method;
  std::string kind;  // empty until a page or main decides
  std::optional<std::string> server;
  std::optional<std::string> address;  // the address the connection reached
  std::optional<std::string> path;
  std::vector<std::string> fields;
  std::vector<std::string> settings;
  std::vector<std::string> options;
};

AuditRecord& record() {
  static AuditRecord r;
  return r;
}

std::string keep(std::string_view value) {
  return std::string(value.substr(0, kMaxKeptValue));
}

void addName(std::vector<std::string>& names, const char* name) {
  if (name == nullptr || names.size() >= kMaxKeptNames) return;
  names.push_back(keep(name));
}

// An environment variable; absent and empty both count as not given.
std::optional<std::string> envText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return keep(value);
}

// A copy of a value as the browser encoded it, decoded (plus signs and percent escapes).
std::string decoded(const char* value) {
  std::string text = keep(value);
  CleanURL(text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

// "host:port" with an IPv6 address in brackets, as a URL writes it; a scheme in front is kept.
std::string bracketed(std::string target) {
  const std::size_t slashes = target.find("//");
  const std::size_t hostAt = slashes == std::string::npos ? 0 : slashes + 2;
  const std::string_view rest = std::string_view(target).substr(hostAt);
  if (rest.find('[') != std::string_view::npos) return target;
  const std::size_t first = rest.find(':');
  const std::size_t last = rest.rfind(':');
  if (first == std::string_view::npos || first == last) return target;
  std::string out = target.substr(0, hostAt);
  out += '[';
  out += rest.substr(0, last);
  out += ']';
  out += rest.substr(last);
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The JSON form of the character at the start of `s` into `piece`; returns the bytes of `s` it
// stands for.
std::size_t escapeOne(std::string_view s, std::string& piece) {
  piece.clear();
  const unsigned char c = static_cast<unsigned char>(s[0]);
  switch (c) {
    case '"': piece = "\\\""; return 1;
    case '\\': piece = "\\\\"; return 1;
    case '\n': piece = "\\n"; return 1;
    case '\r': piece = "\\r"; return 1;
    case '\t': piece = "\\t"; return 1;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    appendHexEscape(piece, c);
    return 1;
  }
  const std::size_t n = utf8Length(s);
  if (n == 0) {
    appendHexEscape(piece, c);
    return 1;
  }
  piece.assign(s.substr(0, n));
  return n;
}

void appendJsonOrNull(std::string& out, const std::optional<std::string>& value,
                      std::size_t budget) {
  if (value) {
    auditJsonString(out, *value, budget);
  } else {
    out += "null";
  }
}

// A JSON array of strings, each within `itemBudget`, the whole within `budget`; names that do
// not fit are left out and a last item kAuditCutMarker says so.
void appendJsonArray(std::string& out, const std::vector<std::string>& items,
                     std::size_t itemBudget, std::size_t budget) {
  const std::size_t markerSize = std::strlen(kAuditCutMarker) + 3;  // quotes and comma
  const std::size_t start = out.size();
  out += '[';
  std::string item;
  for (std::size_t i = 0; i < items.size(); ++i) {
    item.clear();
    auditJsonString(item, items[i], itemBudget);
    if (out.size() - start + item.size() + 1 + markerSize + 1 > budget) {
      if (i > 0) out += ',';
      auditJsonString(out, kAuditCutMarker, markerSize);
      break;
    }
    if (i > 0) out += ',';
    out += item;
  }
  out += ']';
}

// The kind when no page set one: from the request method, or the command line.
std::string resolvedKind(const AuditRecord& r) {
  // A test request from a shell is a command-line action, whatever page it shows.
  if (r.commandLine) return "cmdline";
  if (!r.kind.empty()) return r.kind;
  if (r.method == "GET") return "get";
  if (r.method == "POST") return "post";
  return "other";
}

std::string formatTime(const timespec& t) {
  struct tm utc {};
  gmtime_r(&t.tv_sec, &utc);
  char text[64];
  boundedFormat(text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t.tv_nsec / 1000000L);
  return text;
}

long long millisecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// The line up to and including the "options" array: what the record says.
std::string formatPrefix(const AuditRecord& r) {
  std::string line;
  line.reserve(1024);
  line += "{\"time\":";
  auditJsonString(line, formatTime(r.startReal), 64);
  line += ",\"user\":";
  appendJsonOrNull(line, r.user, kUserBudget);
  line += ",\"addr\":";
  appendJsonOrNull(line, r.addr, kAddrBudget);
  line += ",\"method\":";
  appendJsonOrNull(line, r.method, kMethodBudget);
  line += ",\"kind\":";
  auditJsonString(line, resolvedKind(r), kKindBudget);
  line += ",\"server\":";
  appendJsonOrNull(line, r.server, kServerBudget);
  line += ",\"address\":";
  appendJsonOrNull(line, r.address, kAddressBudget);
  line += ",\"path\":";
  appendJsonOrNull(line, r.path, kPathBudget);
  line += ",\"fields\":";
  appendJsonArray(line, r.fields, kNameBudget, kFieldsBudget);
  line += ",\"settings\":";
  appendJsonArray(line, r.settings, kNameBudget, kSettingsBudget);
  line += ",\"options\":";
  appendJsonArray(line, r.options, kNameBudget, kOptionsBudget);
  return line;
}

// The rest of the line: how the request ended. Written with plain byte copies into a fixed
// buffer, because the alarm's signal handler writes it too.
struct AuditTail {
  int status;          // HTTP status; 0 writes null
  std::uint64_t bytes;
  int sessionRc;
  int termReason;
  bool timedOut;
  long long durationMs;
  const char* abort;   // why the process was ended before the request was done; null if it was not
};

class FixedWriter {
 public:
  FixedWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void text(const char* t) {
    while (*t != '\0' && used_ < size_) buffer_[used_++] = *t++;
  }
  void number(long long value) {
    char digits[24];
    std::size_t n = 0;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative && used_ < size_) buffer_[used_++] = '-';
    while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
  }
  std::size_t used() const { return used_; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// At most this many bytes; the abort reasons are fixed texts without characters to escape.
constexpr std::size_t kTailSize = 512;

std::size_t formatTail(char* out, const AuditTail& t) {
  FixedWriter w(out, kTailSize);
  w.text(",\"status\":");
  if (t.status != 0) {
    w.number(t.status);
  } else {
    w.text("null");
  }
  w.text(",\"bytes\":");
  w.number(static_cast<long long>(t.bytes));
  w.text(",\"session_rc\":");
  w.number(t.sessionRc);
  w.text(",\"term_reason\":");
  w.number(t.termReason);
  w.text(",\"timed_out\":");
  w.text(t.timedOut ? "true" : "false");
  w.text(",\"duration_ms\":");
  w.number(t.durationMs);
  w.text(",\"abort\":");
  if (t.abort != nullptr) {
    w.text("\"");
    w.text(t.abort);
    w.text("\"");
  } else {
    w.text("null");
  }
  w.text("}\n");
  return w.used();
}

std::string formatLine(const AuditRecord& r, const CgiResponse& response) {
  // A CGI request that wrote no error page was answered with 200; a command line without a
  // page has no HTTP status.
  const int status = response.status != 0 ? response.status : (r.commandLine ? 0 : 200);
  const AuditTail tail{status,           response.bytesSent,   response.sessionRc,
                       response.termReason, response.timedOut != 0, millisecondsSince(r.startMono),
                       nullptr};
  char text[kTailSize];
  std::string line = formatPrefix(r);
  line.append(text, formatTail(text, tail));
  return line;
}

// At most one message per process on standard error (the web server's error log), so that a
// broken log does not flood it; the request itself goes on.
void complain(const char* what, const char* detail) {
  static bool said = false;
  if (said) return;
  said = true;
  // The name comes from the configuration: shown without control characters.
  std::string shown = keep(what).substr(0, 256);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  std::fprintf(stderr, "vozarudu: audit log %s: %s\n", shown.c_str(), detail);
}

// Opens the log for appending. A new file is created with mode 0640 whatever the umask; an
// existing one keeps its mode. Not opened in blocking mode, so that a FIFO in its place cannot
// hold the request; anything but a regular file is refused, a symbolic link included (errno
// ELOOP): whoever may write the log's directory could point one at a file of root's.
int openLog(const char* path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path, kFlags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
      if (fchmod(fd, 0640) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path, kFlags);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
      }
      return fd;
    }
    if (errno != ENOENT) return -1;  // removed between the two opens: try again
  }
  return -1;
}

// One write() of the whole line on an O_APPEND descriptor: the kernel places it at the end in
// one piece, so lines of simultaneous requests never interleave.
void writeToFile(const char* path, const std::string& line) {
  const int fd = openLog(path);
  if (fd < 0) {
    complain(path, errno == EINVAL  ? "not a regular file"
                   : errno == ELOOP ? "a symbolic link, which is not followed"
                                    : std::strerror(errno));
    return;
  }
  ssize_t n = -1;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int writeErrno = errno;
  if (close(fd) != 0 && n >= 0) n = -1;
  if (n < 0) {
    complain(path, std::strerror(writeErrno));
  } else if (static_cast<std::size_t>(n) != line.size()) {
    complain(path, "line written only in part (file system full?)");
  }
}

// Facility named by VOZARUDU_AUDIT_SYSLOG, or -1 when it names none.
int syslogFacility(const char* name) {
  if (strcasecmp(name, "authpriv") == 0) return LOG_AUTHPRIV;
  if (strcasecmp(name, "daemon") == 0) return LOG_DAEMON;
  return -1;
}

void writeToSyslog(const char* facilityName, const std::string& line) {
  const int facility = syslogFacility(facilityName);
  if (facility < 0) {
    complain("VOZARUDU_AUDIT_SYSLOG", "the facility must be authpriv or daemon");
    return;
  }
  // The wait for a daemon that is behind comes out of the request's own time.
  const int waitMs = static_cast<int>(std::min<std::int64_t>(kSyslogWaitMs, requestMillisLeft()));
  if (auditSendSyslog(kSyslogSocket, facility, line, waitMs) != 0) {
    complain(kSyslogSocket, std::strerror(errno));
  }
}

// The syslog socket's address; false (errno ENAMETOOLONG) when the path does not fit.
bool syslogAddress(const char* socketPath, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (!fitsField(address->sun_path, socketPath)) {
    errno = ENAMETOOLONG;
    return false;
  }
  boundedCopy(address->sun_path, socketPath);
  return true;
}

constexpr std::size_t kSyslogHeadSize = 96;

// "<priority>Mmm dd hh:mm:ss vozarudu[pid]: ", the head of a message as the local syslog daemon
// takes it.
void syslogHead(char (&head)[kSyslogHeadSize], int facility) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32] = "";
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  boundedFormat(head, "<%d>%s vozarudu[%ld]: ", facility | LOG_INFO, stamp,
                static_cast<long>(getpid()));
}

// Sends `length` bytes of `message`, which is followed by a NUL byte, to the syslog socket: as
// one datagram where the daemon listens on a datagram socket (most do), else on a stream socket
// with that NUL byte ending the message, as the C library's own syslog sends it there. A daemon
// whose queue is full is waited for at most `waitMs` milliseconds (0: not at all). Only
// async-signal-safe calls: the alarm's handler sends through it too.
int sendSyslogMessage(const sockaddr_un& address, const char* message, std::size_t length,
                      int waitMs) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int connectErrno = errno;
      close(fd);
      errno = connectErrno;
      if (errno == EPROTOTYPE) continue;  // the other kind of socket
      return -1;
    }
    const std::size_t size = type == SOCK_STREAM ? length + 1 : length;
    ssize_t n = -1;
    bool waited = false;
    for (;;) {
      n = send(fd, message, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited || waitMs <= 0) break;
      // The daemon is behind: give it a moment, once, then let the line go.
      waited = true;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, waitMs) <= 0) {
        errno = EAGAIN;
        break;
      }
    }
    const int sendErrno = errno;
    close(fd);
    errno = sendErrno;
    if (n >= 0 && static_cast<std::size_t>(n) != size) errno = EAGAIN;  // cut short
    return n >= 0 && static_cast<std::size_t>(n) == size ? 0 : -1;
  }
  return -1;
}

// Standard output through a counting layer: every byte the browser receives passes here.
struct OutputCounter {
  int fd = STDOUT_FILENO;
  std::uint64_t bytes = 0;
};

OutputCounter gOutput;

// Writes all of `size` bytes however the pipe takes them; returns what was written (short
// only on an error, which stdio then records on the stream).
ssize_t countingWrite(void* cookie, const char* buf, std::size_t size) {
  auto* counter = static_cast<OutputCounter*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(counter->fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      counter->bytes += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return static_cast<ssize_t>(done);
}

void countStandardOutput() {
  cookie_io_functions_t io{};
  io.write = countingWrite;
  FILE* counted = fopencookie(&gOutput, "w", io);
  if (counted == nullptr) return;  // the output goes on uncounted
  // Buffered as stdio buffers standard output itself: by lines on a terminal, else in blocks.
  setvbuf(counted, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  std::fflush(stdout);
  stdout = counted;
}

// The line for a request that the alarm ends (net/io_wait.h): no destructor runs then, so the
// line is prepared while the request runs and written by the signal handler with one write.
// What the record says is formatted in advance, into the buffer that is not in use, each time it
// changes; the handler adds how the request ended (status, bytes, times) with plain byte copies.
struct PreparedLine {
  char prefix[kAuditMaxLine];
  std::size_t prefixLength = 0;
  char syslogHead[kSyslogHeadSize] = "";
};

struct OverdueState {
  bool enabled = false;
  char logPath[4096] = "";  // VOZARUDU_AUDIT_LOG, when it fits
  int facility = -1;        // syslog facility, or -1
  sockaddr_un syslog{};
  PreparedLine lines[2];
  volatile sig_atomic_t active = 0;  // the line the handler may read
  char out[kAuditMaxLine + 1024];    // the handler's line
};

OverdueState gOverdue;

constexpr const char* kOverdueReason =
    "the request ran past its deadline (VOZARUDU_REQUEST_TIMEOUT); the process was ended";

void prepareOverdueLine() {
  if (!gOverdue.enabled) return;
  const int next = 1 - gOverdue.active;
  PreparedLine& line = gOverdue.lines[next];
  const std::string prefix = formatPrefix(record());
  // The budgets keep the prefix well below the buffer; a cut line would not be JSON.
  if (prefix.size() >= sizeof line.prefix) return;
  std::memcpy(line.prefix, prefix.data(), prefix.size());
  line.prefixLength = prefix.size();
  if (gOverdue.facility >= 0) syslogHead(line.syslogHead, gOverdue.facility);
  gOverdue.active = next;
}

// The alarm's hook: async-signal-safe calls only.
void writeOverdueLine() {
  const PreparedLine& line = gOverdue.lines[gOverdue.active];
  if (line.prefixLength == 0) return;
  const CgiResponse& response = cgiResponse();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec& start = record().startMono;
  const AuditTail tail{
      response.headerSent != 0 ? response.status : 504,
      gOutput.bytes,
      response.sessionRc,
      response.termReason,
      true,
      static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
          (now.tv_nsec - start.tv_nsec) / 1000000L,
      kOverdueReason};
  // The syslog head goes in front, the file line starts after it.
  char* out = gOverdue.out;
  std::size_t head = 0;
  while (line.syslogHead[head] != '\0') {
    out[head] = line.syslogHead[head];
    ++head;
  }
  char* text = out + head;
  std::memcpy(text, line.prefix, line.prefixLength);
  const std::size_t length = line.prefixLength + formatTail(text + line.prefixLength, tail);
  if (gOverdue.logPath[0] != '\0') {
    const int fd = openLog(gOverdue.logPath);
    if (fd >= 0) {
      const ssize_t n = write(fd, text, length);
      (void)n;
      close(fd);
    }
  }
  if (gOverdue.facility >= 0) {
    // Without its line feed, and followed by the NUL byte a stream socket needs.
    text[length - 1] = '\0';
    (void)sendSyslogMessage(gOverdue.syslog, out, head + length - 1, 0);
  }
}

// Readies the alarm's line when the audit log is on.
void enableOverdueLine() {
  const char* path = std::getenv("VOZARUDU_AUDIT_LOG");
  const char* facility = std::getenv("VOZARUDU_AUDIT_SYSLOG");
  if (path != nullptr && path[0] != '\0') boundedCopy(gOverdue.logPath, path);
  if (facility != nullptr && facility[0] != '\0' &&
      syslogAddress(kSyslogSocket, &gOverdue.syslog)) {
    gOverdue.facility = syslogFacility(facility);
  }
  if (gOverdue.logPath[0] == '\0' && gOverdue.facility < 0) return;
  gOverdue.enabled = true;
  prepareOverdueLine();
  setOverdueHook(writeOverdueLine);
}

struct CommandLineOption {
  const char* prefix;  // as the option scan compares it
  const char* shown;
};

// Only the names of recognised options are logged: an argument that is not one of them could
// be a password typed apart from its option.
constexpr CommandLineOption kCommandLineOptions[] = {
    {"-uninstall", "-uninstall"}, {"-post", "-post"},         {"-tcps", "-tcps"},
    {"-tcpp", "-tcpp"},           {"-cgiUrl", "-cgiUrl"},     {"-trace", "-trace"},
    {"-proxyI", "-proxyId"},      {"-proxyP", "-proxyPassword"}, {"-request", "-request"},
    {"--help", "--help"},         {"-help", "-help"},         {"--version", "--version"},
    {"-version", "-version"},
};

const char* optionName(const char* arg) {
  for (const CommandLineOption& o : kCommandLineOptions) {
    if (std::strncmp(arg, o.prefix, std::strlen(o.prefix)) == 0) return o.shown;
  }
  return "(other)";
}

}  // namespace

void auditJsonString(std::string& out, std::string_view value, std::size_t maxBytes) {
  const std::size_t markerSize = std::strlen(kAuditCutMarker);
  const std::size_t start = out.size();
  out += '"';
  std::string piece;
  std::size_t i = 0;
  // First try the whole value within the budget; cut it only when it does not fit.
  while (i < value.size()) {
    i += escapeOne(value.substr(i), piece);
    out += piece;
  }
  if (out.size() - start + 1 <= maxBytes) {
    out += '"';
    return;
  }
  out.resize(start + 1);
  const std::size_t room = maxBytes > markerSize + 2 ? maxBytes - markerSize - 2 : 0;
  for (i = 0; i < value.size();) {
    const std::size_t used = escapeOne(value.substr(i), piece);
    if (out.size() - start - 1 + piece.size() > room) break;
    out += piece;
    i += used;
  }
  out += kAuditCutMarker;
  out += '"';
}

int auditSendSyslog(const char* socketPath, int facility, std::string_view line, int waitMs) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);  // syslog ends it itself
  sockaddr_un address{};
  if (!syslogAddress(socketPath, &address)) return -1;
  char head[kSyslogHeadSize];
  syslogHead(head, facility);
  std::string message = head;
  message.append(line);
  return sendSyslogMessage(address, message.c_str(), message.size(), waitMs);
}

void auditSetKind(const char* kind) {
  AuditRecord& r = record();
  if (r.kind.empty() && kind != nullptr) {
    r.kind = keep(kind);
    prepareOverdueLine();
  }
}

void auditNoteCommand(const char* commandName) {
  if (commandName == nullptr) return;
  if (std::strcmp(commandName, "JUMP") == 0) auditSetKind("jump");
  if (std::strcmp(commandName, "SETUP") == 0) auditSetKind("setup");
  if (std::strcmp(commandName, "CONFIG") == 0) auditSetKind("config");
}

void auditSetRelay(const char* server, const QueryPair* list, bool percentEncoded) {
  AuditRecord& r = record();
  if (server != nullptr) r.server = bracketed(percentEncoded ? decoded(server) : keep(server));
  if (list == nullptr) {
    r.path = "/";
    prepareOverdueLine();
    return;
  }
  QueryPair* head = const_cast<QueryPair*>(list);
  const QueryPair* serverPair = findServerPair(head);
  const QueryPair* urlPair = findUrlPair(head);
  if (urlPair != nullptr) {
    r.path = percentEncoded ? decoded(urlPair->value) : keep(urlPair->value);
  }
  r.fields.clear();
  for (const QueryPair* p = list; p != nullptr; p = p->next) {
    if (p != serverPair && p != urlPair) addName(r.fields, p->name);
  }
  prepareOverdueLine();
}

void auditSetServer(const char* host, const char* port) {
  if (host == nullptr || port == nullptr) return;
  record().server = keep(serverAddressText(host, port));
  prepareOverdueLine();
}

void auditNoteSession(const SessionDesc* session, int rc) {
  CgiResponse& response = cgiResponse();
  // A server refused before any connection (bad port, allow-list) had no session: its status
  // says what happened.
  if (rc == kTargetRefused) return;
  if (response.sessionRc == 0) response.sessionRc = rc;
  if (response.termReason == 0 && session != nullptr) response.termReason = session->termReason;
  if (session != nullptr && session->link.connection != nullptr) {
    char host[64] = "";
    char port[6] = "";
    tcpQueryAddress(session->link.connection, host, sizeof host, port);
    if (host[0] != '\0') {
      record().address = serverAddressText(host, port);
      prepareOverdueLine();
    }
  }
}

AuditSetupWatch::AuditSetupWatch(const char* id, const char* password, const ProxyOptions& options)
    : id_(id), password_(password), options_(options), oldOptions_(options) {
  boundedCopy(oldId_, id);
  boundedCopy(oldPassword_, password);
}

AuditSetupWatch::~AuditSetupWatch() {
  secureZero(oldId_, sizeof oldId_);
  secureZero(oldPassword_, sizeof oldPassword_);
}

void AuditSetupWatch::record() const {
  std::vector<std::string>& settings = ::record().settings;
  settings.clear();
  if (std::strcmp(oldId_, id_) != 0) settings.emplace_back("ID");
  if (std::strcmp(oldPassword_, password_) != 0) settings.emplace_back("PSWD");
  if (std::strcmp(oldOptions_.cgiUrl, options_.cgiUrl) != 0) settings.emplace_back("CGIURL");
  if (std::strcmp(oldOptions_.server, options_.server) != 0) settings.emplace_back("DADDRESS");
  if (std::strcmp(oldOptions_.port, options_.port) != 0) settings.emplace_back("DPORT");
  prepareOverdueLine();
}

AuditRequest::AuditRequest(int argc, char** argv) {
  AuditRecord& r = record();
  clock_gettime(CLOCK_REALTIME, &r.startReal);
  clock_gettime(CLOCK_MONOTONIC, &r.startMono);
  r.user = envText("REMOTE_USER");
  r.addr = envText("REMOTE_ADDR");
  r.method = envText("REQUEST_METHOD");
  if (std::getenv("REQUEST_METHOD") == nullptr) {
    r.commandLine = true;
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
      addName(r.options, optionName(argv[i]));
    }
  }
  countStandardOutput();
  enableOverdueLine();
}

AuditRequest::~AuditRequest() {
  // From here on the line below is the one written; the alarm must not add a second.
  setOverdueHook(nullptr);
  std::fflush(stdout);
  CgiResponse& response = cgiResponse();
  response.bytesSent = gOutput.bytes;

  const char* path = std::getenv("VOZARUDU_AUDIT_LOG");
  const char* facility = std::getenv("VOZARUDU_AUDIT_SYSLOG");
  const bool toFile = path != nullptr && path[0] != '\0';
  const bool toSyslog = facility != nullptr && facility[0] != '\0';
  if (!toFile && !toSyslog) return;

  const std::string line = formatLine(record(), response);
  if (toFile) writeToFile(path, line);
  if (toSyslog) writeToSyslog(facility, line);
}
