// Replacing the password file (module pxyutils).

#include "config/password_file.h"

// One replacement, not a removal followed by a write: a request that reads the file meanwhile
// finds the old credentials or the new ones, and a failed write keeps the old file.
int utilUpdatePasswordFile(const char* id, const char* password) {
  return psWritePswdFile(id, password);
}
