// What another account may do with a file, judged from the outside: the web server's account
// runs the program, an administrator checks and prepares its files from a shell as root or as
// themself. The answer comes from the account database (the account's user ID, its primary
// group and its supplementary groups) and from each entry's owner, group and mode bits; no
// process switches user to try. Access control lists and capabilities are not looked at.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The account the web server runs the program as, when nothing names another.
inline constexpr const char* kDefaultWebAccount = "www-data";

// An account as the account database knows it.
struct AccountInfo {
  std::string name;
  bool found = false;         // false: there is no such account (the rest is empty)
  uid_t uid = 0;
  gid_t gid = 0;               // primary group
  std::vector<gid_t> groups;   // every group it is in, the primary one included
};

// Looks `name` up (getpwnam, getgrouplist).
AccountInfo lookUpAccount(const std::string& name);

// The account database's name for a user or group, or the number as text.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);
// Permission bits as chmod takes them: "0640".
std::string octalMode(mode_t mode);
// "(owner root, group www-data, mode 0640)".
std::string describeOwnership(const struct stat& st);

// The access bits (R_OK, W_OK, X_OK) that the owner, group and mode of `st` give `account`.
// Root reads and writes everything, and searches every directory.
int accessBits(const AccountInfo& account, const struct stat& st);

// What keeps an account from `path`.
struct AccessCheck {
  bool allowed = false;
  int err = 0;            // errno of a lookup that failed (ENOENT: `path` or a directory on
                          // the way does not exist); 0 otherwise
  std::string blocker;    // the entry at fault: a directory on the way, or `path` itself
  struct stat st {};      // the blocker as it was found (when err is 0)
  int missing = 0;        // the access bits it lacks
};

// Whether `account` may search every directory on the way to `path` and then use `path` as
// `want` (R_OK, W_OK, X_OK or a combination) asks. A relative path is taken from the working
// directory. The entry itself is looked at with lstat when `noFollow`, as the program opens its
// own files, else with stat.
AccessCheck checkAccountAccess(const AccountInfo& account, const std::string& path, int want,
                               bool noFollow = true);

// The command that gives `account` the access bits `missing` to the entry `path` whose owner,
// group and mode are `st`: "chmod u+w PATH" when the account owns it, otherwise one that gives
// the file the account's primary group ("chgrp www-data PATH && chmod g+r PATH"), or, when the
// group is already one of the account's, "chmod g+r PATH".
std::string grantCommand(const AccountInfo& account, const std::string& path,
                         const struct stat& st, int missing);
