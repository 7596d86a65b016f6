// Bounds on every wait of the process (module tcpcomm): connecting to the server, each read and
// write of the server connection and of standard input, and the request as a whole.
//
// One process serves one request, so the bounds and the request's deadline are process-wide.
// The three settings come from the environment the web server gives the CGI program:
//   VOZARUDU_CONNECT_TIMEOUT  seconds for the connect, all of the server's addresses together,
//                             default 60
//   VOZARUDU_IO_TIMEOUT       seconds a single read or write may wait for progress, default 60
//   VOZARUDU_REQUEST_TIMEOUT  seconds from the start of the process to the end of every wait,
//                             default 240; it also ends a server that drips a byte at a time
// A value is a whole number of seconds from 1 to 86400 in decimal digits; anything else is
// ignored in favour of the default, with a trace line saying so.
#pragma once

#include <chrono>
#include <cstddef>
#include <chrono>
#include <cstdint>

struct pollfd;

struct IoSettings {
  int connectSeconds;
  int ioSeconds;
  int requestSeconds;
};

// The settings' names, as the environment and the pages for a wait that ran out name them.
inline constexpr const char* kConnectTimeoutSetting = "VOZARUDU_CONNECT_TIMEOUT";
inline constexpr const char* kIoTimeoutSetting = "VOZARUDU_IO_TIMEOUT";
inline constexpr const char* kRequestTimeoutSetting = "VOZARUDU_REQUEST_TIMEOUT";

inline constexpr int kDefaultConnectSeconds = 60;
inline constexpr int kDefaultIoSeconds = 60;
inline constexpr int kDefaultRequestSeconds = 240;
inline constexpr int kMaxTimeoutSeconds = 86400;

// The waits' state of a request: the bounds as read, the request's clock, and the one record of
// a wait that ran out.
struct IoState {
  bool loaded = false;
  IoSettings settings{kDefaultConnectSeconds, kDefaultIoSeconds, kDefaultRequestSeconds};
  bool clockStarted = false;
  std::chrono::steady_clock::time_point start{};
  int timedOut = 0;
  char timedOutWait[96] = "";
  const char* timedOutSetting = "";  // the setting that bounded it (one of the k...Setting names)
  int timedOutSeconds = 0;           // and its value
};

// Makes `state` the one the functions below use: the request context binds its own when a
// request begins (a null `state`: the process's own).
void bindIoState(IoState* state);

// The bounds, read from the environment on the first call (tracing, when it is on, records a
// value that was refused). The request clock starts at the first call of this or of
// startRequestClock, whichever comes first.
const IoSettings& ioSettings();

// Starts the request's clock now, if it has not started. main calls it first thing.
void startRequestClock();

// Last-resort bound for waits that cannot go through poll (a web server that stops reading
// standard output, a slow name lookup, a file that will not open): a grace period after the
// request's deadline (as long as the deadline itself, at most kAlarmGraceSeconds) an alarm writes
// one line to standard error, runs the overdue hook and ends the process with status 1. The CGI entry arms it first thing, once per request; the deadline
// is read from the environment then without a trace line (ioSettings traces a refused value
// later, once tracing has started).
void armRequestAlarm();
inline constexpr int kAlarmGraceSeconds = 30;

// Cancels the alarm: a resident process calls it when a request is answered, before it waits
// for the next one.
void disarmRequestAlarm();

// Run by the alarm just before the process ends; it runs inside a signal handler, so it may use
// only async-signal-safe calls (write, open, clock_gettime, ...). Null: none.
using OverdueHook = void (*)();
void setOverdueHook(OverdueHook hook);

// Forgets the settings, the clock and any recorded timeout, so that the next ioSettings() reads
// the environment again and restarts the clock. For tests that run many requests in one process.
void resetIoSettings();

// Milliseconds left before the request's deadline (0 when it has passed).
std::int64_t requestMillisLeft();

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), for at most `idleSeconds` (the idle
// bound, VOZARUDU_IO_TIMEOUT's) and never
// past the request's deadline. Returns 1 when ready (an error or hang-up on the descriptor counts
// as ready: the read or write that follows reports it), 0 when a bound ran out, -1 when poll
// failed. A bound that runs out is recorded (ioTimedOut) and traced with `what`, the wait's name
// ("for the server's reply", ...).
int ioWait(int fd, short events, int idleSeconds, const char* what);

// A bound set once and shared by several waits: the connect of tcpOpen keeps one for all the
// addresses it tries.
struct IoBound {
  std::chrono::steady_clock::time_point end;
  int seconds;          // its length, for the trace line when it runs out
  const char* setting;  // the setting it comes from, recorded when it runs out
};

// A bound of `seconds` from now, set by `setting`.
IoBound ioBoundFromNow(int seconds, const char* setting);

// What ioWaitAny returns when its pause ended before anything was ready and before a bound ran
// out.
inline constexpr int kIoWaitPaused = -2;

// Waits until one of the `count` descriptors of `fds` is ready for its events (revents set as
// poll sets them), for at most `pauseMillis` (negative: no pause), never past `bound` nor the
// request's deadline. Returns the number of descriptors ready (an error or hang-up counts as
// ready), kIoWaitPaused when the pause ended first, 0 when a bound ran out (recorded and traced
// as ioWait does), -1 when poll failed. The bounds are checked before the pause, so a caller that
// starts something after a pause never starts it once a bound has run out; with `count` 0 it only
// checks them and waits out the pause. ioWait is this on one descriptor with a bound from now.
int ioWaitAny(pollfd* fds, std::size_t count, const IoBound& bound, std::int64_t pauseMillis,
              const char* what);

// Records that a wait made elsewhere (by a library, bounded by a socket's receive timeout set to
// the idle bound) ran out, as ioWait records its own: traced with `what`, the wait's name.
void noteIdleBoundRanOut(const char* what);

// 1 once a wait of this process ran out, else 0; the name of the first such wait, or ""; the
// setting whose bound it was (kConnectTimeoutSetting, kIoTimeoutSetting or
// kRequestTimeoutSetting; "" before), and that bound in seconds.
int ioTimedOut();
const char* ioTimeoutWait();
const char* ioTimeoutSetting();
int ioTimeoutSeconds();
