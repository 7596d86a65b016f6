// Tracing: the trace stream and its helpers (module vozarudu).
#include "base/trace.h"

#include "base/error_log.h"
#include "base/text.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* debug = nullptr;

namespace {
// True while the trace stream is a file that startTracing opened and stopTracing must close.
bool ownStream = false;
// The trace stream while suspendTracing has turned tracing off.
FILE* suspendedStream = nullptr;

// The line's prefix: none, "(module, line) " or "(module,line) ".
enum class Prefix { kNone, kSpaced, kTight };

__attribute__((format(printf, 4, 0))) void vtrace(Prefix prefix, const char* module, int line,
                                                  const char* fmt, va_list ap) {
  if (debug == nullptr) return;
  if (prefix != Prefix::kNone) {
    std::fprintf(debug, prefix == Prefix::kTight ? "(%s,%i) " : "(%s, %i) ", module, line);
  }
  std::vfprintf(debug, fmt, ap);
}

// Mode of a new trace file: it holds whole relayed pages, so it is no one else's to read,
// whatever the umask says. An existing file keeps the mode its owner gave it.
constexpr mode_t kNewTraceFileMode = 0640;

// Opens `name` for appending, creating it with kNewTraceFileMode; null when it cannot be opened
// or is not a regular file (*err then says why: an errno value, or 0 for a file that is not a
// regular one). Never opened in blocking mode: a FIFO in the trace file's place would otherwise
// hold the request until some reader came. Never through a symbolic link: root traces too, and
// whoever may write the trace file's directory could point a link at any file.
FILE* openTraceFile(const char* name, int* err) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int fd = -1;
  // Creating with O_EXCL tells a file of ours from an existing one; should the existing file
  // vanish between the two opens, the next round creates it.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(name, kFlags | O_CREAT | O_EXCL, kNewTraceFileMode);
    if (fd >= 0) {
      // open applies the umask; fchmod does not.
      (void)::fchmod(fd, kNewTraceFileMode);
      break;
    }
    if (errno != EEXIST) {
      *err = errno;
      return nullptr;
    }
    fd = ::open(name, kFlags);
    if (fd < 0 && errno != ENOENT) {
      *err = errno;
      return nullptr;
    }
  }
  if (fd < 0) {
    *err = ENOENT;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = 0;
    ::close(fd);
    return nullptr;
  }
  // Appends to a regular file never wait; the flag is cleared so stdio sees an ordinary file.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    *err = errno;
    ::close(fd);
  }
  return f;
}

// One line for the web server's error log: which trace file could not be opened (a relative
// name with the working directory it is in), why, and the account that tried.
void logTraceFileNotOpened(const char* name, int err) {
  std::string where;
  if (name[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) where = std::string(" in ") + cwd;
    for (char& c : where) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
  }
  // A FIFO without a reader (ENXIO) is refused by the open itself.
  const char* why = err == 0 || err == ENXIO ? "not a regular file"
                    : err == ELOOP           ? "a symbolic link, which is not followed"
                                             : std::strerror(err);
  logProblem("cannot open the trace file %s%s: %s (running as user %s); nothing is traced",
             logSafe(name).c_str(), where.c_str(), why, processUser().c_str());
}
}  // namespace

void startTracing(const char* name) {
  if (name == nullptr || name[0] == '\0' || debug != nullptr || suspendedStream != nullptr) return;
  int err = 0;
  FILE* f = openTraceFile(name, &err);
  if (f == nullptr) {
    logTraceFileNotOpened(name, err);
    return;
  }
  debug = f;
  ownStream = true;
  const std::time_t now = std::time(nullptr);
  char when[64] = "";
  // ctime's 26-character form, newline included, without ctime's static buffer.
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  std::fprintf(debug, "<---------------------------------------------------->\n");
  std::fprintf(debug, "Trace file entry generated at: %s\n", when);
}

void traceToStream(FILE* stream) {
  stopTracing();
  debug = stream;
  ownStream = false;
}

void stopTracing() {
  FILE* stream = debug != nullptr ? debug : suspendedStream;
  debug = nullptr;
  suspendedStream = nullptr;
  if (stream == nullptr) return;
  if (ownStream) {
    std::fclose(stream);
  } else {
    std::fflush(stream);
  }
  ownStream = false;
}

void suspendTracing() {
  if (debug == nullptr) return;
  std::fflush(debug);
  suspendedStream = debug;
  debug = nullptr;
}

void traceLine(const char* module, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace(Prefix::kSpaced, module, line, fmt, ap);
  va_end(ap);
}

void traceLineTight(const char* module, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace(Prefix::kTight, module, line, fmt, ap);
  va_end(ap);
}

void traceRaw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace(Prefix::kNone, nullptr, 0, fmt, ap);
  va_end(ap);
}

std::string traceSafe(std::string_view text, bool keepFinalNewline) {
  const bool finalNewline = keepFinalNewline && text.ends_with('\n');
  if (finalNewline) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      appendHexByte(out, b);
    }
  }
  if (finalNewline) out += '\n';
  return out;
}
