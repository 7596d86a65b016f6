# shellcheck shell=bash
# vz_devserver_port LOG [PID]: the port of a started vozarudu-devserver whose standard error goes
# to the file LOG. The stand-in names it on a line of its own, "listening on 127.0.0.1:PORT" (or
# "listening on [::1]:PORT"); this waits up to 5 seconds for that line, less when the process
# PID has ended. Prints the port; returns 1 without it. Every script and test that starts the
# stand-in learns its port here (the C++ tests through tests/support/devserver_port.h).

vz_devserver_port() {
  local log=$1 pid=${2:-} i lines port
  for i in $(seq 1 100); do
    # Complete lines only: one still being written could show half a port.
    lines=$(wc -l < "$log" 2>/dev/null || echo 0)
    port=$(head -n "$lines" "$log" 2>/dev/null |
           sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' | head -n 1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.05
  done
  return 1
}
