// What another account may do with a file, from the account database and the mode bits.
#include "config/account_access.h"

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/bounded_copy.h"

namespace {

// Room for one entry of the account database; entries with long member lists need more, and
// the lookups then report ERANGE, which counts as "not found" for a name lookup.
constexpr std::size_t kDatabaseEntrySize = 16384;

// The access bits one class of the mode (owner, group or others) grants.
int classBits(mode_t mode, mode_t r, mode_t w, mode_t x) {
  return ((mode & r) != 0 ? R_OK : 0) | ((mode & w) != 0 ? W_OK : 0) | ((mode & x) != 0 ? X_OK : 0);
}

bool inGroup(const AccountInfo& account, gid_t gid) {
  for (gid_t g : account.groups) {
    if (g == gid) return true;
  }
  return false;
}

std::string bitLetters(int bits) {
  std::string letters;
  if ((bits & R_OK) != 0) letters += 'r';
  if ((bits & W_OK) != 0) letters += 'w';
  if ((bits & X_OK) != 0) letters += 'x';
  return letters;
}

}  // namespace

AccountInfo lookUpAccount(const std::string& name) {
  AccountInfo account;
  account.name = name;
  passwd entry{};
  passwd* found = nullptr;
  const auto buf = std::make_unique<char[]>(kDatabaseEntrySize);
  if (name.empty() || getpwnam_r(name.c_str(), &entry, buf.get(), kDatabaseEntrySize, &found) != 0 ||
      found == nullptr) {
    return account;
  }
  account.found = true;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  // getgrouplist says how many groups there are when the first guess is too small.
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.assign(static_cast<std::size_t>(count), 0);
    int room = count;
    if (getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &room) >= 0) {
      account.groups.resize(static_cast<std::size_t>(room));
      return account;
    }
    count = room > count ? room : count * 2;
  }
  account.groups.assign(1, found->pw_gid);
  return account;
}

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  const auto buf = std::make_unique<char[]>(kDatabaseEntrySize);
  if (getgrgid_r(gid, &entry, buf.get(), kDatabaseEntrySize, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string octalMode(mode_t mode) {
  char text[8];
  boundedFormat(text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string describeOwnership(const struct stat& st) {
  return "(owner " + userName(st.st_uid) + ", group " + groupName(st.st_gid) + ", mode " +
         octalMode(st.st_mode) + ")";
}

int accessBits(const AccountInfo& account, const struct stat& st) {
  if (!account.found) return 0;
  if (account.uid == 0) {
    // Root passes every read and write check; it searches a directory whatever its bits, and
    // runs a file only when some execute bit is set.
    const bool anyX = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return R_OK | W_OK | (S_ISDIR(st.st_mode) || anyX ? X_OK : 0);
  }
  // The first class that applies decides, as the kernel does: an owner without a bit does not
  // get it from the group or from others.
  if (st.st_uid == account.uid) return classBits(st.st_mode, S_IRUSR, S_IWUSR, S_IXUSR);
  if (inGroup(account, st.st_gid)) return classBits(st.st_mode, S_IRGRP, S_IWGRP, S_IXGRP);
  return classBits(st.st_mode, S_IROTH, S_IWOTH, S_IXOTH);
}

AccessCheck checkAccountAccess(const AccountInfo& account, const std::string& path, int want,
                               bool noFollow) {
  AccessCheck check;
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::array<char, PATH_MAX> cwd{};
    if (getcwd(cwd.data(), cwd.size()) == nullptr) {
      check.err = errno;
      check.blocker = path;
      return check;
    }
    absolute = std::string(cwd.data()) + "/" + path;
  }
  // The directories on the way, each searched (and stat'ed through a link, as a lookup goes).
  std::size_t end = absolute.find_last_not_of('/');
  if (end == std::string::npos) end = 0;
  const std::size_t lastSlash = absolute.rfind('/', end);
  for (std::size_t slash = 0; slash != std::string::npos && slash <= lastSlash;
       slash = absolute.find('/', slash + 1)) {
    const std::string dir = slash == 0 ? "/" : absolute.substr(0, slash);
    if (slash > 0 && absolute[slash - 1] == '/') continue;  // "//" names the same directory
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      check.err = errno;
      check.blocker = dir;
      return check;
    }
    if ((accessBits(account, st) & X_OK) == 0) {
      check.blocker = dir;
      check.st = st;
      check.missing = X_OK;
      return check;
    }
  }
  struct stat st;
  if ((noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
    check.err = errno;
    check.blocker = path;
    return check;
  }
  check.blocker = path;
  check.st = st;
  check.missing = want & ~accessBits(account, st);
  check.allowed = check.missing == 0;
  return check;
}

std::string grantCommand(const AccountInfo& account, const std::string& path,
                         const struct stat& st, int missing) {
  const std::string bits = bitLetters(missing);
  if (account.found && st.st_uid == account.uid) return "chmod u+" + bits + " " + path;
  if (account.found && inGroup(account, st.st_gid)) return "chmod g+" + bits + " " + path;
  return "chgrp " + groupName(account.gid) + " " + path + " && chmod g+" + bits + " " + path;
}
