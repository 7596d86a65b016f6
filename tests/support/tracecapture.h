// Captures the trace lines written while the object lives, for comparison with expected text.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include "base/trace.h"

namespace vztest {

class TraceCapture {
 public:
  TraceCapture() : stream_(std::tmpfile()) {
    if (stream_ != nullptr) traceToStream(stream_);
  }
  ~TraceCapture() {
    stopTracing();
    if (stream_ != nullptr) std::fclose(stream_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Ends the capture and says whether `line` (line numbers written as N) was traced.
  bool has(const std::string& line) { return text().find(line) != std::string::npos; }

  // Ends the capture and returns what was written, with every line number of a
  // "(module, 123) " prefix replaced by N, so that expectations do not depend on where the
  // lines sit in the source.
  std::string text() {
    stopTracing();
    if (stream_ == nullptr) return "<no trace stream>";
    std::rewind(stream_);
    std::string written;
    char buf[512];
    while (std::fgets(buf, sizeof buf, stream_) != nullptr) written += buf;
    for (std::size_t at = written.find(", "); at != std::string::npos;
         at = written.find(", ", at + 1)) {
      const std::size_t digits = at + 2;
      std::size_t end = digits;
      while (end < written.size() && std::isdigit(static_cast<unsigned char>(written[end]))) ++end;
      if (end > digits && end < written.size() && written[end] == ')') {
        written.replace(digits, end - digits, "N");
      }
    }
    return written;
  }

 private:
  std::FILE* stream_;
};

}  // namespace vztest
