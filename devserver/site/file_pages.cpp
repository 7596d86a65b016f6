#include "devserver/site/file_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "devserver/site/html.h"

namespace {

// Opens the file for the decoded segments under the pages directory. Every segment must be a
// plain name (no "." or "..", no hidden names, no "/" that came from %2F) and nothing on the way
// may be a symbolic link, so the path cannot leave the directory. -1 when there is no such file.
int openPageFile(int dirFd, const std::vector<std::string>& segments) {
  int current = dup(dirFd);
  if (current < 0) return -1;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;  // "a//b" is "a/b"
    if (segment[0] == '.' || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      close(current);
      return -1;
    }
    const int next = openat(current, segment.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(current);
    if (next < 0) return -1;
    current = next;
  }
  struct stat st{};
  if (fstat(current, &st) != 0) {
    close(current);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    const int index = openat(current, "index.html", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(current);
    if (index < 0 || fstat(index, &st) != 0) {
      if (index >= 0) close(index);
      return -1;
    }
    current = index;
  }
  if (!S_ISREG(st.st_mode)) {
    close(current);
    return -1;
  }
  return current;
}

}  // namespace

bool filePage(int dirFd, const std::vector<std::string>& segments, std::string* page) {
  const int fd = openPageFile(dirFd, segments);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= kMaxPageSize;
  std::string body;
  if (ok) {
    body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < body.size()) {
      const ssize_t n = read(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;  // the file shrank or failed under us
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
  }
  close(fd);
  if (!ok) return false;
  if (body.starts_with("HTTP/")) {
    *page = std::move(body);
  } else if (body.size() + kPageHeader.size() <= kMaxPageSize) {
    page->reserve(body.size() + kPageHeader.size());
    page->assign(kPageHeader).append(body);
  } else {
    return false;
  }
  return true;
}
