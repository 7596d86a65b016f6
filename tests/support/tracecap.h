// Captures the trace lines a test provokes.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

#include "common/trace.h"

namespace vztest {

// Makes a temporary file the trace stream while it lives. text() gives what was traced with the
// "(module, <line>) " prefixes of `module` taken out, since line numbers follow the source.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& module)
      : file_(std::tmpfile()), prefix_("\\(" + module + R"(, \d+\) )") {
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
    return std::regex_replace(all, prefix_, "");
  }

 private:
  FILE* file_;
  std::regex prefix_;
};

}  // namespace vztest
