#include "devserver/protocol/netio.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

int waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of stream and errors also count as readable: the read that follows reports them.
    return n > 0 ? 1 : 0;
  }
}

int readSome(int fd, std::span<unsigned char> buffer, int timeoutMs) {
  const int ready = waitReadable(fd, timeoutMs);
  if (ready < 0) return kIoError;
  if (ready == 0) return kIoTimeout;
  const std::size_t want = buffer.size() > INT_MAX ? INT_MAX : buffer.size();
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // A reset is how a peer that closed with our reply still unread goes away.
    if (n < 0 && errno == ECONNRESET) return kIoClosed;
    if (n < 0) return kIoError;
    return static_cast<int>(n);
  }
}

int readExact(int fd, std::span<unsigned char> buffer, int timeoutMs) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const int n = readSome(fd, buffer.subspan(done), timeoutMs);
    if (n <= 0) return n;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int>(buffer.size());
}

int writeAll(int fd, std::span<const std::span<const unsigned char>> parts) {
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) return -1;
  std::array<iovec, kMaxParts> iov{};
  std::size_t count = 0;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    iov[count].iov_base = const_cast<unsigned char*>(part.data());
    iov[count].iov_len = part.size();
    ++count;
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE for the process.
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;  // EAGAIN here means SO_SNDTIMEO ran out
    std::size_t sent = static_cast<std::size_t>(n);
    while (first < count && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<unsigned char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return 0;
}
