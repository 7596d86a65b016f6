// The audit log's sinks (module vozarudu): the file, syslog, and the line of a request that the
// request alarm ends.
#include "audit/audit_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "audit/audit_json.h"
#include "audit/audit_record.h"
#include "base/bounded_copy.h"
#include "base/text.h"
#include "net/io_wait.h"
#include "page/response.h"

namespace {

// The local syslog daemon's socket.
constexpr const char* kSyslogSocket = "/dev/log";

// At most one message per process on standard error (the web server's error log), so that a
// broken log does not flood it; the request itself goes on.
void complain(const char* what, const char* detail) {
  static bool said = false;
  if (said) return;
  said = true;
  // The name comes from the configuration: shown without control characters.
  std::string shown = std::string(what).substr(0, 256);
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
  char out[kSyslogHeadSize + kAuditMaxLine + kAuditTailSize];  // the handler's line
};

OverdueState gOverdue;

constexpr const char* kOverdueReason =
    "the request ran past its deadline (VOZARUDU_REQUEST_TIMEOUT); the process was ended";

void prepareOverdueLine() {
  if (!gOverdue.enabled) return;
  const int next = 1 - gOverdue.active;
  PreparedLine& line = gOverdue.lines[next];
  const std::string prefix = formatAuditPrefix(auditRecord());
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
  const AuditRecord& record = auditRecord();
  const AuditTail tail{response.headerSent != 0 ? response.status : 504,
                       pageBytesWritten(),
                       record.sessionRc,
                       record.termReason,
                       true,
                       auditMillisecondsSince(record.startMono),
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
  const std::size_t length = line.prefixLength + formatAuditTail(text + line.prefixLength, tail);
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

// Readies the alarm's line when the audit log is on, for the request now starting.
void enableOverdueLine() {
  gOverdue.enabled = false;
  gOverdue.logPath[0] = '\0';
  gOverdue.facility = -1;
  gOverdue.lines[0].prefixLength = 0;
  gOverdue.lines[1].prefixLength = 0;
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

}  // namespace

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


AuditLineWriter::AuditLineWriter() {
  setAuditRecordListener(prepareOverdueLine);
  enableOverdueLine();
}

AuditLineWriter::~AuditLineWriter() {
  // From here on the line below is the one written; the alarm must not add a second.
  setOverdueHook(nullptr);
  setAuditRecordListener(nullptr);
  flushPage();

  const char* path = std::getenv("VOZARUDU_AUDIT_LOG");
  const char* facility = std::getenv("VOZARUDU_AUDIT_SYSLOG");
  const bool toFile = path != nullptr && path[0] != '\0';
  const bool toSyslog = facility != nullptr && facility[0] != '\0';
  if (!toFile && !toSyslog) return;

  const AuditRecord& record = auditRecord();
  const CgiResponse& response = cgiResponse();
  // A CGI request that wrote no error page was answered with 200; a command line without a
  // page has no HTTP status.
  const int status = response.status != 0 ? response.status : (record.commandLine ? 0 : 200);
  const AuditTail tail{status,
                       response.bytesSent,
                       record.sessionRc,
                       record.termReason,
                       ioTimedOut() != 0,
                       auditMillisecondsSince(record.startMono),
                       nullptr};
  char text[kAuditTailSize];
  std::string line = formatAuditPrefix(record);
  line.append(text, formatAuditTail(text, tail));
  if (toFile) writeToFile(path, line);
  if (toSyslog) writeToSyslog(facility, line);
}
