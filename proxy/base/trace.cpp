// Tracing: the trace stream and its helpers (module vozarudu).
#include "base/trace.h"

#include <cstdarg>
#include <ctime>

FILE* debug = nullptr;

namespace {
// True while `debug` is a file that startTracing opened and stopTracing must close.
bool ownStream = false;

void vtrace(const char* prefixFmt, const char* module, int line, const char* fmt, va_list ap) {
  if (debug == nullptr) return;
  if (prefixFmt != nullptr) std::fprintf(debug, prefixFmt, module, line);
  std::vfprintf(debug, fmt, ap);
}
}  // namespace

void startTracing(const char* name) {
  if (name == nullptr || name[0] == '\0' || debug != nullptr) return;
  FILE* f = std::fopen(name, "a");
  if (f == nullptr) return;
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
  if (debug == nullptr) return;
  if (ownStream) {
    std::fclose(debug);
  } else {
    std::fflush(debug);
  }
  debug = nullptr;
  ownStream = false;
}

void traceLine(const char* module, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace("(%s, %i) ", module, line, fmt, ap);
  va_end(ap);
}

void traceLineTight(const char* module, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace("(%s,%i) ", module, line, fmt, ap);
  va_end(ap);
}

void traceRaw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace(nullptr, nullptr, 0, fmt, ap);
  va_end(ap);
}
