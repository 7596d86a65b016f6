// The password file (module pssec): the proxy administrator's ID in plain text and the password
// enciphered under a key derived from the ID and the host name.
#pragma once

#include "cipher/des.h"
#include "config/config_file.h"

#include "base/bounded_copy.h"
#include "config/options_file.h"

// The ID and password buffers that psReadPswdFile fills, wiped however their holder's scope
// ends.
struct PswdCredentials {
  char id[kFieldSize] = "";
  char password[kFieldSize] = "";
  PswdCredentials() = default;
  PswdCredentials(const PswdCredentials&) = delete;
  PswdCredentials& operator=(const PswdCredentials&) = delete;
  ~PswdCredentials() {
    secureZero(id, sizeof id);
    secureZero(password, sizeof password);
  }
};

// File name of the password file inside the configuration directory.
inline constexpr const char* kPasswordFileName = ".zvtpswd";

// Reads the ID and password into buffers of at least 65 bytes each. An ID line longer than 64
// characters is cut to 64; the password block starts after its line feed.
// 0: both delivered. 1: an ID line without a password block; the ID is delivered.
// -1: the file could not be opened or is empty (neither buffer written), or the key could not be
// set up (the ID was delivered).
int psReadPswdFile(char* id, char* password);

// What psCheckPswdFile found.
inline constexpr int kPswdFileGood = 0;        // an ID, and a password that deciphers here
inline constexpr int kPswdFileUnreadable = -1;  // not opened or not read (errno says why)
inline constexpr int kPswdFileEmpty = 1;        // no byte at all
inline constexpr int kPswdFileNoPassword = 2;   // an ID line without a password block, or
                                                // with an empty password
inline constexpr int kPswdFileCut = 3;          // a password block shorter than its 64 bytes
inline constexpr int kPswdFileForeign = 4;      // the block does not decipher to a password:
                                                // written on another host, under another host
                                                // name or for another ID, or changed since

// Reads the password file as psReadPswdFile does and says whether its password deciphers on
// this host: a password is written as printable text padded with zero bytes, which a block
// enciphered under another key almost never deciphers to. `id` (at least 65 bytes) receives
// the ID when there is one. The password itself is wiped before it returns.
int psCheckPswdFile(char* id);
// The same for a password file of the same format at `path` (a web user's own).
int psCheckPswdFileAt(const std::string& path, char* id);

// Writes the password file (mode 0640 when new; an existing file keeps owner, group and mode)
// so that a reader sees the old or the new file whole. Returns 0, or -1 on any failure: an ID
// with a line feed or carriage return, an ID or password longer than 64 characters, a failed
// write. Nothing is left half-written.
int psWritePswdFile(const char* id, const char* password);

// Replaces the password file with `id` and `password` so that a reader sees either the old or
// the new file whole (module pxyutils). Returns 0, or -1 on any failure (the old file is then
// kept).
int utilUpdatePasswordFile(const char* id, const char* password);

// Stores the parts of the credentials that the caller changed (`id` where it differs from
// `baseId`, `password` where it differs from `basePassword`, the values the caller read before
// changing them) over the password file as it is now, under the same writers' lock of the
// configuration directory (ConfigLock) that options updates take (waiting at most `waitMs`).
// Two setups that change the ID and the password at once thus keep both changes. Returns 0, or
// -1 when the lock did not come or the file could not be written (it is then unchanged).
int psUpdatePswdFile(const char* baseId, const char* basePassword, const char* id,
                     const char* password, int waitMs = kConfigLockWaitMs);

// The same three for a password file of the same format at `path` (a web user's own, see
// config/user_credentials.h); the calls above use the shared file in the configuration
// directory. psUpdatePswdFileAt takes the writers' lock of the directory `path` is in.
int psReadPswdFileAt(const std::string& path, char* id, char* password);
int psWritePswdFileAt(const std::string& path, const char* id, const char* password);
int psUpdatePswdFileAt(const std::string& path, const char* baseId, const char* basePassword,
                       const char* id, const char* password, int waitMs = kConfigLockWaitMs);

// Removes the password file; a missing file is not a failure. When the file could not be
// removed, errno says why.
void psDeletePswdFile();

// The password key for `id` on this host: desEncodeKey of "id@hostname". All zero bytes when the
// derivation fails.
void SetUpDesKey(DesKey* key, const char* id);
