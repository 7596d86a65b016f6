// Captures the trace lines a test provokes.
#pragma once

#include <cstdio>
#include <string>

#include "common/trace.h"

namespace vztest {

// Makes a temporary file the trace stream while it lives. text() gives what was traced with the
// "(module, <line>) " prefixes of `module` taken out, since line numbers follow the source.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& module)
      : file_(std::tmpfile()), prefix_("(" + module + ", ") {
    traceToStream(file_);
  }
  ~TraceCapture() {
    stopTracing();
    if (file_ != nullptr) std::fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string text() {
    if (file_ == nullptr) return "<no trace file>";
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    std::string out;
    for (std::size_t i = 0; i < all.size();) {
      if (all.compare(i, prefix_.size(), prefix_) == 0) {
        std::size_t j = i + prefix_.size();
        while (j < all.size() && all[j] >= '0' && all[j] <= '9') ++j;
        if (j > i + prefix_.size() && all.compare(j, 2, ") ") == 0) {
          i = j + 2;
          continue;
        }
      }
      out += all[i++];
    }
    return out;
  }

 private:
  FILE* file_;
  std::string prefix_;
};

}  // namespace vztest
