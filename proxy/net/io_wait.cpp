// Bounds on the waits of the process (module tcpcomm).
#include "net/io_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "tcpcomm";

namespace {

using Clock = std::chrono::steady_clock;

IoState fallbackState;
IoState* boundState = nullptr;

IoState& state() { return boundState != nullptr ? *boundState : fallbackState; }

// Decimal digits only, 1 to kMaxTimeoutSeconds; anything else gives the default and, when
// `trace` is set, a trace line.
int readSeconds(const char* name, int fallback, bool trace = true) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  long value = 0;
  bool ok = text[0] != '\0';
  for (const char* p = text; ok && *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      ok = false;
    } else {
      value = value * 10 + (*p - '0');
      if (value > kMaxTimeoutSeconds) ok = false;
    }
  }
  if (!ok || value < 1) {
    if (trace) VZ_TRACE("%s=\"%.40s\" is not a number of seconds from 1 to %d; using %d.\n", name, text,
             kMaxTimeoutSeconds, fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

// Records the first wait that ran out and traces every one, saying which bound it was.
void noteIoTimeout(const char* what, int seconds, bool requestDeadline, const char* setting) {
  IoState& s = state();
  if (requestDeadline) {
    VZ_TRACE("Timed out waiting %s: the request took longer than %d s.\n", what, seconds);
  } else {
    VZ_TRACE("Timed out waiting %s: nothing moved for %d s.\n", what, seconds);
  }
  if (s.timedOut) return;
  s.timedOut = 1;
  boundedCopy(s.timedOutWait, what);
  s.timedOutSetting = requestDeadline ? kRequestTimeoutSetting : setting;
  s.timedOutSeconds = seconds;
}

}  // namespace

void startRequestClock() {
  IoState& s = state();
  if (s.clockStarted) return;
  s.clockStarted = true;
  s.start = Clock::now();
}

const IoSettings& ioSettings() {
  IoState& s = state();
  startRequestClock();
  if (!s.loaded) {
    s.loaded = true;
    s.settings.connectSeconds = readSeconds(kConnectTimeoutSetting, kDefaultConnectSeconds);
    s.settings.ioSeconds = readSeconds(kIoTimeoutSetting, kDefaultIoSeconds);
    s.settings.requestSeconds = readSeconds(kRequestTimeoutSetting, kDefaultRequestSeconds);
  }
  return s.settings;
}

namespace {

volatile OverdueHook overdueHook = nullptr;

// The process ends with an exit status and a line in the web server's error log rather than by
// the signal itself. Only async-signal-safe calls here.
extern "C" void endOverdueRequest(int) {
  static const char kMessage[] =
      "vozarudu: the request ran past its deadline (VOZARUDU_REQUEST_TIMEOUT); ended\n";
  const ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  if (OverdueHook hook = overdueHook) hook();
  _exit(1);
}

}  // namespace

void setOverdueHook(OverdueHook hook) { overdueHook = hook; }

void armRequestAlarm() {
  struct sigaction action {};
  action.sa_handler = endOverdueRequest;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  IoState& s = state();
  startRequestClock();
  // Armed before anything else is read, so the settings may not be loaded yet: the deadline is
  // read quietly here, and traced (when refused) by the first ioSettings() call.
  const int requestSeconds =
      s.loaded ? s.settings.requestSeconds
               : readSeconds(kRequestTimeoutSetting, kDefaultRequestSeconds, false);
  const auto deadline = s.start + std::chrono::seconds(requestSeconds);
  const std::int64_t leftMs = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  const std::int64_t left = (leftMs + 999) / 1000;
  // The grace lets the waits that watch the deadline themselves end first with their own page;
  // a short deadline gets a short grace.
  const int grace = std::min(requestSeconds, kAlarmGraceSeconds);
  alarm(static_cast<unsigned>(left + grace));
}

void disarmRequestAlarm() { alarm(0); }

void noteIdleBoundRanOut(const char* what) {
  noteIoTimeout(what, ioSettings().ioSeconds, false, kIoTimeoutSetting);
}

void resetIoSettings() { state() = IoState{}; }

void bindIoState(IoState* s) { boundState = s; }

std::int64_t requestMillisLeft() {
  const IoSettings& settings = ioSettings();
  const auto deadline = state().start + std::chrono::seconds(settings.requestSeconds);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

IoBound ioBoundFromNow(int seconds, const char* setting) {
  return IoBound{Clock::now() + std::chrono::seconds(seconds), seconds, setting};
}

int ioWaitAny(pollfd* fds, std::size_t count, const IoBound& bound, std::int64_t pauseMillis,
              const char* what) {
  const IoSettings& settings = ioSettings();
  const bool paused = pauseMillis >= 0;
  const auto pauseEnd = Clock::now() + std::chrono::milliseconds(paused ? pauseMillis : 0);
  for (;;) {
    const std::int64_t requestLeft = requestMillisLeft();
    const std::int64_t boundLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(bound.end - Clock::now()).count();
    const bool requestFirst = requestLeft <= boundLeft;
    std::int64_t left = requestFirst ? requestLeft : boundLeft;
    if (left <= 0) {
      noteIoTimeout(what, requestFirst ? settings.requestSeconds : bound.seconds, requestFirst,
                    bound.setting);
      return 0;
    }
    if (paused) {
      const std::int64_t pauseLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(pauseEnd - Clock::now()).count();
      if (pauseLeft <= 0) return kIoWaitPaused;
      if (pauseLeft < left) left = pauseLeft;
    }
    for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int rc = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left));
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
    // rc 0 or EINTR: the loop works out which bound or pause is left, or that one ran out.
  }
}

int ioWait(int fd, short events, int idleSeconds, const char* what) {
  pollfd p{fd, events, 0};
  const int rc = ioWaitAny(&p, 1, ioBoundFromNow(idleSeconds, kIoTimeoutSetting), -1, what);
  return rc > 0 ? 1 : rc;
}

int ioTimedOut() { return state().timedOut; }

const char* ioTimeoutWait() { return state().timedOutWait; }

const char* ioTimeoutSetting() { return state().timedOutSetting; }

int ioTimeoutSeconds() { return state().timedOutSeconds; }
