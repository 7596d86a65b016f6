// Owners of what the C-shaped interfaces hand around: a file descriptor, and memory from
// std::malloc, plain or holding a secret. Each releases what it holds however its scope ends, so
// that every early return releases in one place.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "base/bounded_copy.h"

// A file descriptor, closed when the owner goes (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A std::malloc'd buffer, released with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A std::malloc'd buffer of `size` bytes that may hold a secret (a form's password): wiped, then
// released with std::free.
struct WipeFreeDeleter {
  std::size_t size = 0;
  void operator()(void* p) const {
    if (p != nullptr) secureZero(p, size);
    std::free(p);
  }
};
template <typename T>
using WipedMallocPtr = std::unique_ptr<T, WipeFreeDeleter>;
