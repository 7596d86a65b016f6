// Replacing the password file (module pxyutils).

#include "config/password_file.h"

#include <cstring>
#include <string>

#include "base/bounded_copy.h"
#include "config/config_file.h"

// One replacement, not a removal followed by a write: a request that reads the file meanwhile
// finds the old credentials or the new ones, and a failed write keeps the old file. Taken in
// turns with the web setups' read-change-write cycles, so that neither half-overwrites the other.
int utilUpdatePasswordFile(const char* id, const char* password) {
  const ConfigLock lock(configDir(), kConfigLockWaitMs);
  if (!lock.held()) return -1;
  return psWritePswdFile(id, password);
}

int psUpdatePswdFile(const char* baseId, const char* basePassword, const char* id,
                     const char* password, int waitMs) {
  return psUpdatePswdFileAt(configPath(kPasswordFileName), baseId, basePassword, id, password,
                            waitMs);
}

int psUpdatePswdFileAt(const std::string& path, const char* baseId, const char* basePassword,
                       const char* id, const char* password, int waitMs) {
  if (baseId == nullptr || basePassword == nullptr || id == nullptr || password == nullptr) {
    return -1;
  }
  // The lock of the file's own directory: the configuration directory for the shared file.
  const std::size_t slash = path.rfind('/');
  const ConfigLock lock(slash == std::string::npos ? std::string(".") : path.substr(0, slash),
                        waitMs);
  if (!lock.held()) return -1;
  // What the file holds now; no file (or no password block) starts from empty values.
  PswdCredentials now;
  const int rc = psReadPswdFileAt(path, now.id, now.password);
  if (rc != 0 && rc != 1) {
    secureZero(now.id, sizeof now.id);
    secureZero(now.password, sizeof now.password);
  }
  if (std::strcmp(baseId, id) != 0 && boundedCopy(now.id, id) != kCopyWhole) return -1;
  if (std::strcmp(basePassword, password) != 0 && boundedCopy(now.password, password) != kCopyWhole) {
    return -1;
  }
  return psWritePswdFileAt(path, now.id, now.password);
}
