// Stopping a server process cleanly on a signal, with no signal lost between a look at the stop
// flag and the next wait.
#pragma once

#include <signal.h>

#include <initializer_list>

// Installs `handler` for `signals` and ignores SIGPIPE, then blocks `signals` in the calling
// thread (threads it starts later inherit that) and returns the mask to wait with (ppoll): the
// signals are then taken only during that wait, which they end.
sigset_t takeStopSignalsOnlyWhileWaiting(void (*handler)(int), std::initializer_list<int> signals);
