// Root's check of the configuration layout: which owners and modes pass, what is refused and
// which command the refusal proposes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/ownership.h"
#include "support/tempdir.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr gid_t kWeb = 33;     // the web server's account and group
constexpr uid_t kAlice = 1000;

LayoutEntry entry(const std::string& path, LayoutRole role, mode_t type, uid_t uid, gid_t gid,
                  mode_t mode) {
  LayoutEntry e;
  e.path = path;
  e.role = role;
  e.exists = true;
  e.mode = type | mode;
  e.uid = uid;
  e.gid = gid;
  return e;
}

// The default layout: root's files in /etc.
std::vector<LayoutEntry> etcLayout() {
  return {
      entry("/", LayoutRole::kAbove, S_IFDIR, kRoot, 0, 0755),
      entry("/etc", LayoutRole::kDirectory, S_IFDIR, kRoot, 0, 0755),
      entry("/etc/vozarudu.cfg", LayoutRole::kFile, S_IFREG, kRoot, 0, 0644),
      entry("/etc/.zvtpswd", LayoutRole::kFile, S_IFREG, kRoot, kWeb, 0640),
      entry("/etc/.vozarudu.lock", LayoutRole::kLockFile, S_IFREG, kRoot, 0, 0600),
  };
}

// The layout for the setup form: a directory of its own that the web server's group may enter
// but not write, holding files and lock that group may write.
std::vector<LayoutEntry> sharedLayout() {
  return {
      entry("/", LayoutRole::kAbove, S_IFDIR, kRoot, 0, 0755),
      entry("/etc", LayoutRole::kAbove, S_IFDIR, kRoot, 0, 0755),
      entry("/etc/vozarudu", LayoutRole::kDirectory, S_IFDIR, kRoot, kWeb, 0750),
      entry("/etc/vozarudu/vozarudu.cfg", LayoutRole::kFile, S_IFREG, kRoot, kWeb, 0660),
      entry("/etc/vozarudu/.zvtpswd", LayoutRole::kFile, S_IFREG, kRoot, kWeb, 0660),
      entry("/etc/vozarudu/.vozarudu.lock", LayoutRole::kLockFile, S_IFREG, kRoot, kWeb, 0660),
  };
}

using Change = std::function<void(std::vector<LayoutEntry>&)>;

// Sets what `change` names on the entry of `path`.
Change set(const std::string& path, mode_t type, uid_t uid, gid_t gid, mode_t mode) {
  // Each entry whose path matches gets its file type, owner, group and mode replaced together,
  // while its role and exists flag stay as they were. A path that matches no entry changes
  // nothing.
  return [=](std::vector<LayoutEntry>& layout) {
    for (LayoutEntry& e : layout) {
      if (e.path == path) {
        e.mode = type | mode;
        e.uid = uid;
        e.gid = gid;
      }
    }
  };
}

// Inserts at index 1, right after "/", so the new kAbove entry sits between the root and the rest
// of the way down. The layout must already hold at least the "/" entry. Its group is always 0.
Change insertAbove(const std::string& path, mode_t type, uid_t uid, mode_t mode) {
  return [=](std::vector<LayoutEntry>& layout) {
    layout.insert(layout.begin() + 1, entry(path, LayoutRole::kAbove, type, uid, 0, mode));
  };
}

// Only kFile and kLockFile entries are marked absent, and their modes stay. The directory and the
// entries above it still exist, so the check judges the directory alone.
Change dropFiles() {
  return [](std::vector<LayoutEntry>& layout) {
    for (LayoutEntry& e : layout) {
      if (e.role == LayoutRole::kFile || e.role == LayoutRole::kLockFile) e.exists = false;
    }
  };
}

TEST(ConfigLayout, WhatRootAcceptsAndWhatItRefuses) {
  const std::string dir = "/etc/vozarudu";
  const std::string cfg = dir + "/vozarudu.cfg";
  const std::string pswd = dir + "/.zvtpswd";
  const std::string lock = dir + "/.vozarudu.lock";
  struct Row {
    const char* name;
    std::vector<LayoutEntry> layout;
    Change change;
    // The account the check runs as. In the row run as kWeb, a layout that root would refuse
    // passes.
    uid_t euid;
    LayoutProblem problem;
    std::string path;  // the entry named, when refused
    std::string fix;   // the command proposed, when refused
    // Expected true only in passing rows where the shared directory's options file exists and its
    // group may write it. The /etc layouts, the read-only options file, the absent files and every
    // refused row expect false.
    bool optionsShared;
  };
  // The proposed chmod clears only the offending bits. For example, 0757 becomes 0755, 0770
  // becomes 0750 and 0666 becomes 0664. A lock of 0644 in /etc becomes 0640, and a lock of 0660 in
  // another group than the directory's becomes 0600.
  const Row rows[] = {
      // Layouts that pass.
      {"/etc with root's files", etcLayout(), nullptr, kRoot, LayoutProblem::kNone, "", "", false},
      {"/etc, files group-writable by root's group", etcLayout(),
       set("/etc/vozarudu.cfg", S_IFREG, kRoot, 0, 0664), kRoot, LayoutProblem::kNone, "", "",
       false},
      {"directory of its own for the setup form", sharedLayout(), nullptr, kRoot,
       LayoutProblem::kNone, "", "", true},
      {"... with the set-group-ID bit", sharedLayout(), set(dir, S_IFDIR, kRoot, kWeb, 02750),
       kRoot, LayoutProblem::kNone, "", "", true},
      {"... options file read-only for the group", sharedLayout(),
       set(cfg, S_IFREG, kRoot, kWeb, 0640), kRoot, LayoutProblem::kNone, "", "", false},
      {"... no files yet", sharedLayout(), dropFiles(), kRoot, LayoutProblem::kNone, "", "",
       false},
      {"a sticky directory above", sharedLayout(), insertAbove("/tmp", S_IFDIR, kRoot, 01777),
       kRoot, LayoutProblem::kNone, "", "", true},
      {"a link of root's above", sharedLayout(), insertAbove("/cfg", S_IFLNK, kRoot, 0777), kRoot,
       LayoutProblem::kNone, "", "", true},
      {"a directory in a file's place is no danger", sharedLayout(),
       set(pswd, S_IFDIR, kWeb, kWeb, 0777), kRoot, LayoutProblem::kNone, "", "", true},
      {"any layout for an account other than root", sharedLayout(),
       set(dir, S_IFDIR, kWeb, kWeb, 0777), kWeb, LayoutProblem::kNone, "", "", false},

      // The directory, and those above it.
      {"directory writable by the web server (the former setup-form layout)", sharedLayout(),
       set(dir, S_IFDIR, kRoot, kWeb, 0770), kRoot, LayoutProblem::kDirectoryWritable, dir,
       "chmod 0750 " + dir, false},
      {"directory writable by every account", sharedLayout(), set(dir, S_IFDIR, kRoot, kWeb, 0757),
       kRoot, LayoutProblem::kDirectoryWritable, dir, "chmod 0755 " + dir, false},
      {"directory of the web server's account", sharedLayout(),
       set(dir, S_IFDIR, kWeb, kWeb, 0770), kRoot, LayoutProblem::kDirectoryNotRoot, dir,
       "chown root " + dir + "; chmod 0750 " + dir, false},
      {"writable directory above, not sticky", sharedLayout(),
       insertAbove("/srv", S_IFDIR, kRoot, 0777), kRoot, LayoutProblem::kAboveUnsafe, "/srv",
       "chmod 0755 /srv", false},
      {"another account's directory above", sharedLayout(),
       insertAbove("/home/alice", S_IFDIR, kAlice, 0755), kRoot, LayoutProblem::kAboveUnsafe,
       "/home/alice", "chown root /home/alice", false},
      {"another account's link above", sharedLayout(), insertAbove("/cfg", S_IFLNK, kAlice, 0777),
       kRoot, LayoutProblem::kAboveUnsafe, "/cfg", "chown -h root /cfg", false},

      // The files.
      {"options file replaced by a link", sharedLayout(), set(cfg, S_IFLNK, kWeb, kWeb, 0777),
       kRoot, LayoutProblem::kLink, cfg, "rm " + cfg, false},
      {"password file of the web server's account", sharedLayout(),
       set(pswd, S_IFREG, kWeb, kWeb, 0660), kRoot, LayoutProblem::kFileNotRoot, pswd,
       "chown root " + pswd, false},
      {"file writable by every account", sharedLayout(), set(cfg, S_IFREG, kRoot, kWeb, 0666),
       kRoot, LayoutProblem::kWritableByOthers, cfg, "chmod 0664 " + cfg, false},
      {"file in /etc writable by the web server's group", etcLayout(),
       set("/etc/vozarudu.cfg", S_IFREG, kRoot, kWeb, 0664), kRoot,
       LayoutProblem::kWritableByGroup, "/etc/vozarudu.cfg", "chmod 0644 /etc/vozarudu.cfg",
       false},
      {"file writable by another group than the directory's", sharedLayout(),
       set(pswd, S_IFREG, kRoot, 100, 0660), kRoot, LayoutProblem::kWritableByGroup, pswd,
       "chmod 0640 " + pswd, false},

      // The writers' lock: whoever can open it can hold it.
      {"lock readable by every account", etcLayout(),
       set("/etc/.vozarudu.lock", S_IFREG, kRoot, 0, 0644), kRoot,
       LayoutProblem::kLockOpenToOthers, "/etc/.vozarudu.lock", "chmod 0640 /etc/.vozarudu.lock",
       false},
      {"lock open to another group than the directory's", sharedLayout(),
       set(lock, S_IFREG, kRoot, 100, 0660), kRoot, LayoutProblem::kLockOpenToOthers, lock,
       "chmod 0600 " + lock, false},
      {"lock replaced by a link", sharedLayout(), set(lock, S_IFLNK, kWeb, kWeb, 0777), kRoot,
       LayoutProblem::kLink, lock, "rm " + lock, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows are const, so each change works on a copy. A null change checks the layout as
    // built.
    std::vector<LayoutEntry> layout = r.layout;
    if (r.change) r.change(layout);
    const LayoutVerdict v = checkConfigLayout(layout, r.euid);
    EXPECT_EQ(v.problem, r.problem);
    EXPECT_EQ(v.optionsShared, r.optionsShared);
    // A passing verdict must carry no message. The path and the fix are compared only on refusal.
    if (r.problem == LayoutProblem::kNone) {
      EXPECT_EQ(v.message, "");
      continue;
    }
    EXPECT_EQ(v.path, r.path);
    // The fix is looked for as a substring after "\nFix it with: ", so the message may carry text
    // before and after it.
    EXPECT_NE(v.message.find("\nFix it with: " + r.fix), std::string::npos) << v.message;
  }
}

// One refusal in full: why, the command that fixes it, and where the accepted layouts are.
TEST(ConfigLayout, RefusalSaysWhyAndWhatToChange) {
  // Mode 0775 owned by root's group 0 lets group root write the directory, so the proposed fix is
  // 0755.
  std::vector<LayoutEntry> layout = sharedLayout();
  set("/etc/vozarudu", S_IFDIR, kRoot, 0, 0775)(layout);
  // The whole text is compared byte for byte, so any change of wording in the refusal breaks this
  // test.
  EXPECT_EQ(checkConfigLayout(layout, kRoot).message,
            "ERROR: as root, the program uses no configuration that another account could "
            "change, and /etc/vozarudu, the configuration directory, can be written by group "
            "root (owner root, group root, mode 0775).\n"
            "Fix it with: chmod 0755 /etc/vozarudu\n"
            "Nothing was done; FILE OWNERSHIP in vozarudu(8) shows the layouts root accepts.\n");
}

// The entries are read as they are: through a link to the directory, the link and the
// directories on both ways are judged, files by lstat.
TEST(ConfigLayout, ReadsTheWayAsNamedAndAsResolved) {
  // Builds a link "named" pointing at the directory "real". Inside it go a regular options file, a
  // link in the password file's place and no lock file.
  vztest::TempDir top;
  ASSERT_EQ(mkdir(top.file("real").c_str(), 0750), 0);
  ASSERT_EQ(symlink(top.file("real").c_str(), top.file("named").c_str()), 0);
  top.write("real/vozarudu.cfg", "x\n");
  // This link stands where the password file belongs. Read by lstat, the entry shows the link
  // itself rather than the file it points to.
  ASSERT_EQ(symlink("/etc/passwd", top.file("real/.zvtpswd").c_str()), 0);

  // The way is read from the name as given. Both the link "named" and the directory it resolves to
  // appear as entries.
  const std::vector<LayoutEntry> layout = readConfigLayout(top.file("named"));
  const auto find = [&](const std::string& path) {
    return std::find_if(layout.begin(), layout.end(),
                        [&](const LayoutEntry& e) { return e.path == path; });
  };
  ASSERT_NE(find("/"), layout.end());
  ASSERT_NE(find(top.path()), layout.end());
  // The temporary directory above the named one is judged as a kAbove entry.
  EXPECT_EQ(find(top.path())->role, LayoutRole::kAbove);
  ASSERT_NE(find(top.file("named")), layout.end());
  EXPECT_TRUE(S_ISLNK(find(top.file("named"))->mode));
  ASSERT_NE(find(top.file("real")), layout.end());
  // Only the resolved directory takes the kDirectory role, while the link to it is a separate
  // entry.
  EXPECT_EQ(find(top.file("real"))->role, LayoutRole::kDirectory);
  EXPECT_TRUE(S_ISDIR(find(top.file("real"))->mode));
  ASSERT_NE(find(top.file("real/vozarudu.cfg")), layout.end());
  EXPECT_TRUE(S_ISREG(find(top.file("real/vozarudu.cfg"))->mode));
  ASSERT_NE(find(top.file("real/.zvtpswd")), layout.end());
  EXPECT_TRUE(S_ISLNK(find(top.file("real/.zvtpswd"))->mode));
  ASSERT_NE(find(top.file("real/.vozarudu.lock")), layout.end());
  // An absent lock file is still listed, with exists false, so the check can tell it apart from
  // one that is present.
  EXPECT_FALSE(find(top.file("real/.vozarudu.lock"))->exists);

  // The planted link is what root refuses here.
  if (geteuid() == 0) {
    // Without root, the temporary directories belong to the test's own account. Root's check then
    // refuses an earlier entry, as it does another account's directory above. The planted link is
    // the first problem only when the test runs as root.
    const LayoutVerdict v = checkConfigLayout(layout, 0);
    EXPECT_EQ(v.problem, LayoutProblem::kLink);
    EXPECT_EQ(v.path, top.file("real/.zvtpswd"));
  }
}

// The default directory as this machine has it passes.
TEST(ConfigLayout, DefaultDirectoryPasses) {
  // Reads the host's real /etc, so the test depends on the machine. At least "/" and "/etc" must
  // be listed.
  const std::vector<LayoutEntry> layout = readConfigLayout("/etc");
  ASSERT_GE(layout.size(), 2u);
  // The check is asked for euid 0 whatever account runs the test, so the default directory must
  // pass root's rules.
  EXPECT_EQ(checkConfigLayout(layout, 0).message, "");
}

}  // namespace
