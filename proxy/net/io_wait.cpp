// Bounds on the waits of the process (module tcpcomm).
#include "net/io_wait.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "tcpcomm";

namespace {

using Clock = std::chrono::steady_clock;

struct IoState {
  bool loaded = false;
  IoSettings settings{kDefaultConnectSeconds, kDefaultIoSeconds, kDefaultRequestSeconds};
  bool clockStarted = false;
  Clock::time_point start{};
  int timedOut = 0;
  char timedOutWait[96] = "";
};

IoState& state() {
  static IoState s;
  return s;
}

// Decimal digits only, 1 to kMaxTimeoutSeconds; anything else gives the default and a trace line.
int readSeconds(const char* name, int fallback) {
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
    VZ_TRACE("%s=\"%.40s\" is not a number of seconds from 1 to %d; using %d.\n", name, text,
             kMaxTimeoutSeconds, fallback);
    return fallback;
  }
  return static_cast<int>(value);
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
    s.settings.connectSeconds = readSeconds("VOZARUDU_CONNECT_TIMEOUT", kDefaultConnectSeconds);
    s.settings.ioSeconds = readSeconds("VOZARUDU_IO_TIMEOUT", kDefaultIoSeconds);
    s.settings.requestSeconds = readSeconds("VOZARUDU_REQUEST_TIMEOUT", kDefaultRequestSeconds);
  }
  return s.settings;
}

void armRequestAlarm() {
  const std::int64_t left = (requestMillisLeft() + 999) / 1000;
  alarm(static_cast<unsigned>(left + kAlarmGraceSeconds));
}

void resetIoSettings() { state() = IoState{}; }

std::int64_t requestMillisLeft() {
  const IoSettings& settings = ioSettings();
  const auto deadline = state().start + std::chrono::seconds(settings.requestSeconds);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

void noteIoTimeout(const char* what, int seconds, bool requestDeadline) {
  IoState& s = state();
  if (requestDeadline) {
    VZ_TRACE("Timed out waiting %s: the request took longer than %d s.\n", what, seconds);
  } else {
    VZ_TRACE("Timed out waiting %s: nothing moved for %d s.\n", what, seconds);
  }
  if (s.timedOut) return;
  s.timedOut = 1;
  boundedCopy(s.timedOutWait, what);
}

int ioWait(int fd, short events, int idleSeconds, const char* what) {
  const IoSettings& settings = ioSettings();
  const auto idleEnd = Clock::now() + std::chrono::seconds(idleSeconds);
  for (;;) {
    const std::int64_t requestLeft = requestMillisLeft();
    const std::int64_t idleLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(idleEnd - Clock::now()).count();
    const bool requestFirst = requestLeft <= idleLeft;
    const std::int64_t left = requestFirst ? requestLeft : idleLeft;
    if (left <= 0) {
      noteIoTimeout(what, requestFirst ? settings.requestSeconds : idleSeconds, requestFirst);
      return 0;
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
    // rc 0 or EINTR: the loop works out which bound is left, or that one ran out.
  }
}

int ioTimedOut() { return state().timedOut; }

const char* ioTimeoutWait() { return state().timedOutWait; }
