// Credentials of a web user's own (module pssec): with VOZARUDU_USER_CREDENTIALS set to prefer
// or require, a person who passed the web server's login logs on to the servers with an
// administrator ID of their own instead of the shared one, and only the web users named in
// VOZARUDU_ADMIN_USERS change the shared settings.
//
// Each web user's credentials are a password file of the shared file's format (same host
// binding, mode, replacement, lock and wiping) in the directory kUsersDirName of the
// configuration directory. Its name is REMOTE_USER with every byte outside [A-Za-z0-9_-]
// percent-encoded, so that no name leaves that directory ("..", "/"), hides itself or meets the
// lock file (a leading dot) or carries control bytes; the encoding is reversed for listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The directory of the web users' password files, inside the configuration directory.
inline constexpr const char* kUsersDirName = "vozarudu.users";

enum class UserCredentialsMode { kOff, kPrefer, kRequire };

// VOZARUDU_USER_CREDENTIALS: unset or empty is kOff; "off", "prefer", "require" (exactly).
// False for any other value, which must be refused rather than taken as off.
bool userCredentialsMode(UserCredentialsMode* mode);

// True when `webUser` is listed in VOZARUDU_ADMIN_USERS (web user names separated by commas;
// blanks around a name are ignored; compared exactly).
bool isAdminWebUser(const char* webUser);

// The file name a web user's credentials are stored under. Empty for an empty name.
std::string encodeWebUserName(std::string_view webUser);

// The web user name a file name stands for; false when `fileName` is not one encodeWebUserName
// makes.
bool decodeWebUserName(std::string_view fileName, std::string* webUser);

// Results of userPasswordPath.
inline constexpr int kUserPathOk = 0;
inline constexpr int kUserPathEmpty = -1;    // no web user name
// The encoded name is longer than a file the configuration's replacement can write
// (kMaxReplaceableName: 236 bytes, the file system's 255 less the temporary name's extra).
inline constexpr int kUserPathTooLong = -2;

// The path of `webUser`'s password file into *path.
int userPasswordPath(const char* webUser, std::string* path);

// Reads `webUser`'s own ID and password (buffers of 65 bytes) as psReadPswdFile does: 0, 1 (an
// ID without a password), -1 (no such file, unreadable), or a kUserPath* result.
int psReadUserPswdFile(const char* webUser, char* id, char* password);

// Stores the changed parts of `webUser`'s credentials as psUpdatePswdFile does, creating the
// users' directory (mode 0750) when it is missing. Returns 0, -1 (not written) or a kUserPath*
// result.
int psUpdateUserPswdFile(const char* webUser, const char* baseId, const char* basePassword,
                         const char* id, const char* password);

// Replaces `webUser`'s credentials whole (the command line). Results as above.
int psWriteUserPswdFile(const char* webUser, const char* id, const char* password);

// Removes `webUser`'s credentials, under the users' directory's writers' lock; a missing file is
// no failure. Returns 0, -1 or a kUserPath* result.
int psDeleteUserPswdFile(const char* webUser);

// The web users that have credentials of their own, sorted by name.
std::vector<std::string> listWebUsers();
