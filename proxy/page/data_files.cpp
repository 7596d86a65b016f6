// The program's own data files (module vozarudu).
#include "page/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Templates and the product file are small; anything larger is not one of ours.
constexpr off_t kMaxDataFileSize = 1024 * 1024;

}  // namespace

FILE* openDataFile(const char* name, int* err) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDataFileSize) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : EFBIG;
    close(fd);
    return nullptr;
  }
  FILE* in = fdopen(fd, "r");
  if (in == nullptr) {
    *err = errno;
    close(fd);
  }
  return in;
}

void readLine(FILE* stream, char* buffer, int size) {
  if (size <= 0) return;
  int used = 0;
  int c = std::fgetc(stream);
  while (c != EOF && c != '\n') {
    if (c != '\r' && used < size - 1) buffer[used++] = static_cast<char>(c);
    c = std::fgetc(stream);
  }
  buffer[used] = '\0';
}
