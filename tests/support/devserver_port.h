// Where a started vozarudu-devserver listens. Its first line on standard error says so:
// "listening on 127.0.0.1:PORT" (or "listening on [::1]:PORT"); every test and benchmark that
// starts the stand-in learns its port here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vztest {

// The port named by the first complete "listening on HOST:PORT" line of `log` (the stand-in's
// standard error so far), or 0 when there is no such line yet. `address`, when given, receives
// HOST:PORT as written there.
int devserverPort(std::string_view log, std::string* address = nullptr);

// Reads the stand-in's standard error from `fd` into *log until devserverPort finds the line,
// the stream ends or `timeout` has passed; returns the port, or 0.
int awaitDevserverPort(int fd, std::chrono::milliseconds timeout, std::string* log,
                       std::string* address = nullptr);

}  // namespace vztest
