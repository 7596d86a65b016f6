// The process-wide trace stream and the trace-line helpers every module uses.
//
// Tracing is on while `debug` is set. A module writes its lines through the macros below after
// naming itself once per source file:
//
//   static constexpr const char* kTraceModule = "psopts";
//   VZ_TRACE("Unable to open options file %s", path);         // "(psopts, 42) Unable to ..."
//   VZ_TRACE_TIGHT("Unable to allocate memory for verb buffer!\n");  // "(psopts,42) ..."
//   VZ_TRACE_RAW("Processing command option (%s) i = %i\n", a, i);  // no prefix
//   VZ_TRACE_RAW("(%s, %i)recieved %i\n", kTraceModule, __LINE__, n);  // any other prefix form
//
// Nothing is written while `debug` is null. Trace lines never carry a password, a password key
// or a session key.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The trace stream: an open output stream, or null while tracing is off.
extern FILE* debug;

// Opens `name` for appending and makes it the trace stream, then writes the trace-entry header.
// A new file is created with mode 0640 whatever the umask; an existing one keeps its mode.
// Only a regular file is appended to: a symbolic link in its place is not followed.
// Does nothing when `name` is null or empty or tracing is already on; a file that cannot be
// opened leaves tracing off and writes one line to standard error (the web server's error log)
// naming the file, the reason and the account the program runs as.
void startTracing(const char* name);

// Makes `stream` the trace stream (standard output for a command-line test request), closing a
// trace file that was open. The stream is not closed by stopTracing.
void traceToStream(FILE* stream);

// Closes the trace stream if it is a file of ours, and turns tracing off. The entry calls it
// when the request ends.
void stopTracing();

// Turns tracing off for the rest of the request (after a page that could not be received); the
// stream stays open until stopTracing closes it.
void suspendTracing();

// Writes "(module, line) " and then the formatted message. Call through VZ_TRACE.
void traceLine(const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the prefix "(module,line) " (no blank after the comma).
void traceLineTight(const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes the formatted message without a prefix.
void traceRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A value from outside (a query, its names and values, a page path, a server address, a
// server's reply, a stored setting) as a trace line shows it: every control byte is spelled out
// as \n, \r, \t or \xNN, so that no value can end a trace line early and write lines of its
// own into the file. Everything else, bytes from 0x80 on included, is kept as it is, so ordinary
// values trace byte for byte as before. With `keepFinalNewline` a line feed that ends the text
// stays (a request line ends in one). Use it at each call site that traces such a value:
//   VZ_TRACE("Server URL is (%s)\n", traceSafe(target).c_str());
std::string traceSafe(std::string_view text, bool keepFinalNewline = false);

#define VZ_TRACE(...)                                         \
  do {                                                        \
    if (debug != nullptr) traceLine(kTraceModule, __LINE__, __VA_ARGS__); \
  } while (0)
#define VZ_TRACE_TIGHT(...)                                   \
  do {                                                        \
    if (debug != nullptr) traceLineTight(kTraceModule, __LINE__, __VA_ARGS__); \
  } while (0)
#define VZ_TRACE_RAW(...)                                     \
  do {                                                        \
    if (debug != nullptr) traceRaw(__VA_ARGS__);              \
  } while (0)
