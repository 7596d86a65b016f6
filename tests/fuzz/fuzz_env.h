// The surroundings of a CGI process for in-process fuzz targets: a scratch working directory
// holding the shipped templates, a scratch configuration directory (VOZARUDU_CONFIG_DIR), and
// standard output collected in memory. Made once per fuzzing process; nothing touches /etc.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "page/response.h"

namespace vzfuzz {

inline std::string makeTempDir(const char* what) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vzfuzz-").string() + what + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

inline void writeFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Scratch directories, removed when the fuzzing process ends normally.
struct Dirs {
  std::string work = makeTempDir("work");
  std::string config = makeTempDir("config");
  Dirs() {
    setenv("VOZARUDU_CONFIG_DIR", config.c_str(), 1);
    for (const char* name : {"pxyjump.html", "pxycfgform.html", "prodname.txt"}) {
      std::filesystem::copy_file(std::string(VZ_SOURCE_DATA_DIR) + "/" + name, work + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  ~Dirs() {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    std::filesystem::remove_all(config, ec);
  }
  std::string configFile(const char* name) const { return config + "/" + name; }
};

// Makes the scratch working directory current while it lives (the program reads its templates
// from there); the fuzzer's own paths, relative to where it was started, keep working between
// inputs.
class InWorkDir {
 public:
  explicit InWorkDir(const Dirs& dirs) : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || chdir(dirs.work.c_str()) != 0) std::abort();
  }
  ~InWorkDir() {
    if (fchdir(previous_) != 0) std::abort();
    close(previous_);
  }
  InWorkDir(const InWorkDir&) = delete;
  InWorkDir& operator=(const InWorkDir&) = delete;

 private:
  int previous_;
};

// Standard output goes to an in-memory file for the life of the process; take() returns what
// was written since the last take().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    const int fd = memfd_create("vzfuzz-stdout", 0);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) std::abort();
    close(fd);
  }
  std::string take() {
    flushPage();
    std::fflush(stdout);
    std::string out;
    char buf[8192];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
    std::rewind(stdout);
    return out;
  }
};

}  // namespace vzfuzz
