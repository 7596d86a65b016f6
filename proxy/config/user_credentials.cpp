// Credentials of a web user's own (module pssec).
#include "config/user_credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "config/config_file.h"
#include "config/password_file.h"

namespace {

// Bytes copied unchanged into a file name; every other byte is percent-encoded, so a name never
// holds a dot, a slash or a control byte, and a '%' in a name always begins an escape.
bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string usersDir() { return configPath(kUsersDirName); }

// Creates the users' directory when it is missing: mode 0750 whatever the umask, with the
// configuration directory's group (the group the configuration is shared with) where this
// account may give it. 0 when it is there as a directory (never a link), else -1.
int makeUsersDir() {
  const std::string dir = usersDir();
  struct stat st;
  // lstat does not follow a link, so a link standing where the directory should be is refused
  // rather than followed.
  if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  // EEXIST means another process made the entry between the lstat and this mkdir; the second lstat
  // then checks what is there.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return -1;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  struct stat parent;
  if (::stat(configDir().c_str(), &parent) == 0 && parent.st_gid != st.st_gid) {
    // Best effort: where the group cannot be given, the directory keeps its creator's group and
    // the check command names what the web server's account may do with it.
    if (::chown(dir.c_str(), static_cast<uid_t>(-1), parent.st_gid) != 0) {
    }
  }
  (void)::chmod(dir.c_str(), 0750);
  return 0;
}

}  // namespace

bool userCredentialsMode(UserCredentialsMode* mode) {
  const char* text = std::getenv("VOZARUDU_USER_CREDENTIALS");
  // *mode is written only for a known value; on false it is left as it was.
  if (text == nullptr || text[0] == '\0' || std::strcmp(text, "off") == 0) {
    *mode = UserCredentialsMode::kOff;
  } else if (std::strcmp(text, "prefer") == 0) {
    *mode = UserCredentialsMode::kPrefer;
  } else if (std::strcmp(text, "require") == 0) {
    *mode = UserCredentialsMode::kRequire;
  } else {
    return false;
  }
  return true;
}

bool isAdminWebUser(const char* webUser) {
  const char* list = std::getenv("VOZARUDU_ADMIN_USERS");
  if (webUser == nullptr || webUser[0] == '\0' || list == nullptr) return false;
  const std::string_view user(webUser);
  std::string_view rest(list);
  // Takes one comma-separated name per pass: "alice, bob ,,carol" gives alice, bob, an empty name
  // that is skipped, and carol.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    // For the last name find gives npos, substr takes the rest, and rest becomes empty to end the
    // loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty() && name == user) return true;
  }
  return false;
}

std::string encodeWebUserName(std::string_view webUser) {
  std::string name;
  for (const char c : webUser) {
    const auto b = static_cast<unsigned char>(c);
    if (keptAsIs(b)) {
      name += c;
    } else {
      // Written as '%' and two hex digits, the form decodeWebUserName reads back.
      appendPercentEncoded(name, b);
    }
  }
  return name;
}

bool decodeWebUserName(std::string_view fileName, std::string* webUser) {
  webUser->clear();
  if (fileName.empty()) return false;
  for (std::size_t i = 0; i < fileName.size(); ++i) {
    const auto c = static_cast<unsigned char>(fileName[i]);
    if (keptAsIs(c)) {
      *webUser += fileName[i];
      continue;
    }
    // An escape needs two bytes after the '%': a name ending in "%4" is refused.
    if (c != '%' || i + 2 >= fileName.size()) return false;
    const int hi = hexDigitValue(fileName[i + 1]);
    const int lo = hexDigitValue(fileName[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *webUser += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the encoder's own spelling counts, so that one web user has one file name.
  return encodeWebUserName(*webUser) == fileName;
}

int userPasswordPath(const char* webUser, std::string* path) {
  if (webUser == nullptr || webUser[0] == '\0') return kUserPathEmpty;
  const std::string name = encodeWebUserName(webUser);
  // The length is that of the encoded name, where each escaped byte takes three characters.
  if (name.size() > kMaxReplaceableName) return kUserPathTooLong;
  *path = usersDir() + "/" + name;
  return kUserPathOk;
}

int psReadUserPswdFile(const char* webUser, char* id, char* password) {
  std::string path;
  if (const int rc = userPasswordPath(webUser, &path); rc != kUserPathOk) return rc;
  return psReadPswdFileAt(path, id, password);
}

int psUpdateUserPswdFile(const char* webUser, const char* baseId, const char* basePassword,
                         const char* id, const char* password) {
  std::string path;
  if (const int rc = userPasswordPath(webUser, &path); rc != kUserPathOk) return rc;
  // The directory must exist before psUpdatePswdFileAt takes the lock of the directory the path is
  // in.
  if (makeUsersDir() != 0) return -1;
  return psUpdatePswdFileAt(path, baseId, basePassword, id, password);
}

int psWriteUserPswdFile(const char* webUser, const char* id, const char* password) {
  std::string path;
  if (const int rc = userPasswordPath(webUser, &path); rc != kUserPathOk) return rc;
  if (makeUsersDir() != 0) return -1;
  // The same lock psUpdatePswdFileAt takes for this path, so a whole write never falls inside
  // another setup's read-change-write.
  const ConfigLock lock(usersDir(), kConfigLockWaitMs);
  if (!lock.held()) return -1;
  return psWritePswdFileAt(path, id, password);
}

int psDeleteUserPswdFile(const char* webUser) {
  std::string path;
  if (const int rc = userPasswordPath(webUser, &path); rc != kUserPathOk) return rc;
  struct stat st;
  // Without the users' directory there is no file to remove: 0, and neither the directory nor its
  // lock is created.
  if (::lstat(usersDir().c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  const ConfigLock lock(usersDir(), kConfigLockWaitMs);
  if (!lock.held()) return -1;
  return removeConfigFile(path);
}

std::vector<std::string> listWebUsers() {
  std::vector<std::string> users;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // CloseDir closes the stream on every return; when opendir fails (no directory), the list is
  // empty.
  std::unique_ptr<DIR, CloseDir> d(::opendir(usersDir().c_str()));
  if (!d) return users;
  while (const dirent* e = ::readdir(d.get())) {
    std::string user;
    // The lock file and temporary files begin with a dot, which no encoded name does.
    if (e->d_name[0] == '.' || !decodeWebUserName(e->d_name, &user)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW: a link or a directory whose name decodes is not listed as a user.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    users.push_back(std::move(user));
  }
  // readdir's order is unspecified; sorting gives the order by name the header promises.
  std::sort(users.begin(), users.end());
  return users;
}
