// A temporary directory for one test, removed with everything in it when the test ends, and a
// scoped VOZARUDU_CONFIG_DIR pointing at it so that no test ever touches /etc.
#pragma once

#include <string>

namespace vztest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `contents` to file(name), replacing it.
  void write(const std::string& name, const std::string& contents) const;
  // The whole contents of file(name); empty when it does not exist.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// Sets VOZARUDU_CONFIG_DIR to a fresh TempDir for the lifetime of the object and restores the
// previous value afterwards.
class ConfigDir : public TempDir {
 public:
  ConfigDir();
  ~ConfigDir();

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace vztest
