// What another account may do with a file, judged from owners, groups and modes: an account made
// up here (a user ID no file belongs to) meets files this process owns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/account_access.h"
#include "support/tempdir.h"

namespace {

constexpr uid_t kStranger = 54321;

AccountInfo account(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  AccountInfo a;
  a.name = "web";
  a.found = true;
  a.uid = uid;
  a.gid = gid;
  a.groups = std::move(groups);
  return a;
}

struct stat entry(mode_t mode, uid_t uid, gid_t gid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

// The first class that applies decides: the owner, then a group of the account, then others.
TEST(AccountAccess, ModeBitsOfTheClassThatApplies) {
  const AccountInfo web = account(33, 33, {33, 44});
  struct Row {
    const char* name;
    struct stat st;
    int bits;
  };
  const Row rows[] = {
      {"owner", entry(S_IFREG | 0640, 33, 0), R_OK | W_OK},
      {"owner without read, though others may", entry(S_IFREG | 0066, 33, 0), 0},
      {"primary group", entry(S_IFREG | 0640, 0, 33), R_OK},
      {"supplementary group", entry(S_IFREG | 0660, 0, 44), R_OK | W_OK},
      {"group without bits, though others may", entry(S_IFREG | 0604, 0, 44), 0},
      {"others", entry(S_IFDIR | 0751, 0, 0), X_OK},
      {"nothing for others", entry(S_IFREG | 0660, 0, 0), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(accessBits(web, r.st), r.bits);
  }
  const AccountInfo root = account(0, 0, {0});
  EXPECT_EQ(accessBits(root, entry(S_IFREG | 0000, 1, 1)), R_OK | W_OK);
  EXPECT_EQ(accessBits(root, entry(S_IFDIR | 0000, 1, 1)), R_OK | W_OK | X_OK);
  EXPECT_EQ(accessBits(AccountInfo{}, entry(S_IFREG | 0777, 0, 0)), 0);  // no such account
}

// The way to a file counts: a directory the account may not search hides what is in it.
TEST(AccountAccess, EveryDirectoryOnTheWayIsSearched) {
  vztest::TempDir top;
  const std::string dir = top.file("dir");
  const std::string file = dir + "/file";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  top.write("dir/file", "x");
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const AccountInfo stranger = account(kStranger, kStranger, {kStranger});

  AccessCheck check = checkAccountAccess(stranger, file, R_OK);
  EXPECT_TRUE(check.allowed);
  check = checkAccountAccess(stranger, file, W_OK);
  EXPECT_FALSE(check.allowed);
  EXPECT_EQ(check.blocker, file);
  EXPECT_EQ(check.missing, W_OK);

  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  check = checkAccountAccess(stranger, file, R_OK);
  EXPECT_FALSE(check.allowed);
  EXPECT_EQ(check.blocker, dir);
  EXPECT_EQ(check.missing, X_OK);
  EXPECT_EQ(check.err, 0);
  // The owner of the directory still gets through.
  EXPECT_TRUE(checkAccountAccess(account(geteuid(), kStranger, {kStranger}), file, R_OK).allowed);

  check = checkAccountAccess(stranger, top.file("missing/file"), R_OK);
  EXPECT_FALSE(check.allowed);
  EXPECT_EQ(check.err, ENOENT);
  EXPECT_EQ(check.blocker, top.file("missing"));
}

TEST(AccountAccess, GrantCommandFitsTheOwnerAndGroup) {
  const AccountInfo web = account(33, 33, {33, 44});
  EXPECT_EQ(grantCommand(web, "/f", entry(S_IFREG | 0400, 33, 0), W_OK), "chmod u+w /f");
  EXPECT_EQ(grantCommand(web, "/f", entry(S_IFREG | 0600, 0, 44), R_OK), "chmod g+r /f");
  EXPECT_EQ(grantCommand(web, "/d", entry(S_IFDIR | 0700, 0, 0), X_OK),
            "chgrp " + groupName(33) + " /d && chmod g+x /d");
}

}  // namespace
