// Stopping a server process cleanly on a signal.
#include "base/stop_signals.h"

#include <pthread.h>

sigset_t takeStopSignalsOnlyWhileWaiting(void (*handler)(int), std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : signals) {
    sigaction(sig, &action, nullptr);
    sigaddset(&stops, sig);
  }
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t waitMask;
  // The old mask comes back in waitMask, so the wait mask is the caller's old mask without the
  // stop signals.
  pthread_sigmask(SIG_BLOCK, &stops, &waitMask);
  for (const int sig : signals) sigdelset(&waitMask, sig);
  return waitMask;
}
