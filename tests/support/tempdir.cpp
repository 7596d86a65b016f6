/*
 * Makes a uniquely named directory under the system temporary directory with mkdtemp, offers
 * helpers that write, read and test files in it, and removes it recursively on destruction.
 * ConfigDir, built on TempDir, saves any existing VOZARUDU_CONFIG_DIR, points the variable at its
 * own path, and on destruction restores or unsets it.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vztest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vztest-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable buffer;
  // failure throws rather than leaving an empty path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made it or a subdirectory read-only; make them removable again first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The error_code overloads keep permission and removal failures from throwing out of the
  // destructor.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& contents) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const {
  return std::filesystem::exists(file(name));
}

ConfigDir::ConfigDir() {
  if (const char* old = std::getenv("VOZARUDU_CONFIG_DIR")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  // path() is already valid here because the TempDir base is constructed first.
  setenv("VOZARUDU_CONFIG_DIR", path().c_str(), 1);
}

ConfigDir::~ConfigDir() {
  if (hadPrevious_) {
    setenv("VOZARUDU_CONFIG_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("VOZARUDU_CONFIG_DIR");
  }
}

}  // namespace vztest
