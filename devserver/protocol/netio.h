// Socket reads and writes of the stand-in server, each with a deadline so that a silent or
// stalled peer can never hold a connection thread for ever.
#pragma once

#include <cstddef>
#include <span>

// Results of the reads below (a positive count otherwise).
inline constexpr int kIoClosed = 0;     // the peer closed (or reset) the connection
inline constexpr int kIoError = -1;     // the socket failed
inline constexpr int kIoTimeout = -2;   // nothing arrived in time

// Waits up to timeoutMs (0: just looks) for bytes or end of stream. 1 readable, 0 not, -1 error.
int waitReadable(int fd, int timeoutMs);

// One read of at most buffer.size() bytes after waiting up to timeoutMs: the count, kIoClosed,
// kIoError or kIoTimeout.
int readSome(int fd, std::span<unsigned char> buffer, int timeoutMs);

// Reads exactly buffer.size() bytes, each wait bounded by timeoutMs: buffer.size(), or
// kIoClosed (end of stream before the last byte), kIoError or kIoTimeout.
int readExact(int fd, std::span<unsigned char> buffer, int timeoutMs);

// Writes all of the parts in order, as one gathered write where the socket takes it. 0, or -1
// when the socket failed or the peer stopped reading for longer than the send timeout.
int writeAll(int fd, std::span<const std::span<const unsigned char>> parts);
