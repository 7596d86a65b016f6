#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/password_file.h"
#define VZTEST_DEFINE_FAILING_CALLS
#include "support/fsfault.h"
#include "support/tempdir.h"

namespace {

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The whole file as one string, read the way the program reads it; "<missing>" when it cannot
// be opened.
std::string readLocked(const std::string& path) {
  FILE* f = openConfigForRead(path);
  if (f == nullptr) return "<missing>";
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(ConfigDir, FollowsEnvironment) {
  vztest::ConfigDir restoreAfterwards;
  struct Row {
    const char* value;  // null: unset
    std::string dir;
  };
  const Row rows[] = {{nullptr, "/etc"}, {"", "/etc"}, {"/srv/vz", "/srv/vz"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value == nullptr ? "unset" : r.value);
    if (r.value == nullptr) {
      unsetenv("VOZARUDU_CONFIG_DIR");
    } else {
      setenv("VOZARUDU_CONFIG_DIR", r.value, 1);
    }
    EXPECT_EQ(configDir(), r.dir);
    EXPECT_EQ(configPath("vozarudu.cfg"), r.dir + "/vozarudu.cfg");
  }
}

TEST(ReplaceConfigFile, NewFileGetsModeExistingKeepsModeAndOwner) {
  vztest::TempDir dir;
  const std::string path = dir.file("f.cfg");
  const mode_t oldMask = umask(0);
  EXPECT_EQ(replaceConfigFile(path, bytesOf("first\n"), 0640), 0);
  umask(oldMask);
  EXPECT_EQ(dir.read("f.cfg"), "first\n");
  EXPECT_EQ(vztest::fileMode(path), 0640);

  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), vztest::kNobody, vztest::kNobody), 0);
  }
  EXPECT_EQ(replaceConfigFile(path, bytesOf("second\n"), 0640), 0);
  EXPECT_EQ(dir.read("f.cfg"), "second\n");
  EXPECT_EQ(vztest::fileMode(path), 0604);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? vztest::kNobody : geteuid());
  EXPECT_EQ(vztest::entriesOf(dir.path()), std::vector<std::string>{"f.cfg"});  // no temporaries
}

// A link in a configuration file's place is never followed, whoever planted it: a reader
// refuses it; a replacement by rename puts a new regular file in the link's place (with the mode
// of a new file); where the directory is not writable, the rewrite is refused. The file the link
// points to is left alone, although the writer could write it.
TEST(ReplaceConfigFile, LinkInTheFilesPlaceIsNeverFollowed) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "directory not writable" : "by rename");
    vztest::TempDir top;
    const std::string dir = top.file("etc");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/f.cfg";
    top.write("target", "someone else's file\n");
    ASSERT_EQ(chmod(top.file("target").c_str(), 0666), 0);
    ASSERT_EQ(symlink(top.file("target").c_str(), path.c_str()), 0);

    errno = 0;
    EXPECT_EQ(openConfigForRead(path), nullptr);
    EXPECT_EQ(errno, ELOOP);

    if (inPlace) {
      ASSERT_TRUE(vztest::denyCreateIn(top.path(), dir, top.file("target")));
      EXPECT_TRUE(vztest::runWriter(true, [&] {
        return replaceConfigFile(path, bytesOf("new\n"), 0640) == -1 && errno == ELOOP;
      }));
    } else {
      const mode_t oldMask = umask(0);
      EXPECT_EQ(replaceConfigFile(path, bytesOf("new\n"), 0640), 0);
      umask(oldMask);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), inPlace);
    if (!inPlace) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(readLocked(path), "new\n");
    }
    EXPECT_EQ(top.read("target"), "someone else's file\n");
  }
}

TEST(ReplaceConfigFile, FailureLeavesOldFileWhole) {
  const std::string longText(4000, 'n');
  {
    SCOPED_TRACE("write cut short by the file size limit");
    vztest::TempDir dir;
    dir.write("f.cfg", "old contents\n");
    {
      vztest::FileSizeLimit limit(100);
      EXPECT_EQ(replaceConfigFile(dir.file("f.cfg"), bytesOf(longText), 0644), -1);
    }
    EXPECT_EQ(dir.read("f.cfg"), "old contents\n");
    EXPECT_EQ(vztest::entriesOf(dir.path()), std::vector<std::string>{"f.cfg"});
  }
  {
    SCOPED_TRACE("directory missing");
    vztest::TempDir dir;
    EXPECT_EQ(replaceConfigFile(dir.file("gone/f.cfg"), bytesOf("x\n"), 0644), -1);
    EXPECT_TRUE(vztest::entriesOf(dir.path()).empty());
  }
  {
    SCOPED_TRACE("a directory where the file should be");
    vztest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("f.cfg").c_str(), 0755), 0);
    dir.write("f.cfg/inside", "kept");
    EXPECT_EQ(replaceConfigFile(dir.file("f.cfg"), bytesOf("x\n"), 0644), -1);
    EXPECT_EQ(dir.read("f.cfg/inside"), "kept");
    EXPECT_EQ(vztest::entriesOf(dir.path()), std::vector<std::string>{"f.cfg"});
  }
}

// A writer that may rewrite the file but not create files next to it.
TEST(ReplaceConfigFile, RewritesInPlaceWhereDirectoryIsNotWritable) {
  vztest::TempDir top;
  const std::string dir = top.file("etc");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/f.cfg";
  top.write("etc/f.cfg", "old contents, longer than the new ones\n");
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
  ASSERT_TRUE(vztest::denyCreateIn(top.path(), dir, path));

  EXPECT_TRUE(vztest::runWriter(true, [&] {
    return replaceConfigFile(path, bytesOf("new\n"), 0644) == 0;
  }));
  EXPECT_EQ(top.read("etc/f.cfg"), "new\n");
  EXPECT_EQ(vztest::fileMode(path), 0660);
  EXPECT_EQ(vztest::entriesOf(dir), (std::vector<std::string>{vztest::kLockFileName, "f.cfg"}));

  // A rewrite that fails half-way puts the old contents back.
  EXPECT_TRUE(vztest::runWriter(true, [&] {
    vztest::FileSizeLimit limit(100);
    return replaceConfigFile(path, bytesOf(std::string(4000, 'n')), 0644) == -1;
  }));
  EXPECT_EQ(top.read("etc/f.cfg"), "new\n");

  // Without the writers' lock, which readers take too, nothing is rewritten in place.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(unlink((dir + "/" + vztest::kLockFileName).c_str()), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  }
  EXPECT_TRUE(vztest::runWriter(true, [&] {
    return replaceConfigFile(path, bytesOf("newer\n"), 0644) == -1 && errno == ENOLCK;
  }));
  EXPECT_EQ(top.read("etc/f.cfg"), "new\n");
  EXPECT_EQ(vztest::entriesOf(dir), std::vector<std::string>{"f.cfg"});
}

// A reader in a loop while another process rewrites the file many times, both by rename and in
// place, finds one of the two versions whole every time.
TEST(ReplaceConfigFile, ReaderNeverSeesTornOrMissingFile) {
  const std::string shortText = "short\n";
  const std::string longText = std::string(3000, 'L') + "\n";
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "by rename");
    vztest::TempDir top;
    const std::string dir = top.file("etc");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/f.cfg";
    top.write("etc/f.cfg", longText);
    if (inPlace) {
      ASSERT_TRUE(vztest::denyCreateIn(top.path(), dir, path));
    }

    int reads = 0;
    int bad = 0;
    std::string badText;
    const bool wrote = vztest::runWriter(
        inPlace,
        [&] {
          for (int i = 0; i < 300; ++i) {
            if (replaceConfigFile(path, bytesOf(i % 2 ? longText : shortText), 0644) != 0) {
              return false;
            }
          }
          return true;
        },
        [&] {
          const std::string seen = readLocked(path);
          ++reads;
          if (seen != shortText && seen != longText) {
            ++bad;
            badText = seen.substr(0, 40);
          }
        });
    EXPECT_TRUE(wrote);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0) << "e.g. " << badText;
    const std::vector<std::string> left =
        inPlace ? std::vector<std::string>{vztest::kLockFileName, "f.cfg"}
                : std::vector<std::string>{"f.cfg"};
    EXPECT_EQ(vztest::entriesOf(dir), left);
  }
}

// Each step of a replacement failing in turn, with an unnamed temporary file and with the named
// one used where unnamed files are not supported: the old file stays whole and no temporary
// file is left. Only a failed flush of the directory comes after the rename: the new file is
// then in place, but the caller hears that it may not last.
TEST(ReplaceConfigFile, EveryFailingStepKeepsOldFileAndLeavesNothing) {
  struct Row {
    const char* name;
    vztest::FsCall call;
    bool newInPlace;
  };
  const Row rows[] = {
      {"creating the unnamed file", vztest::FsCall::kOpenTmpfile, false},
      {"setting the mode", vztest::FsCall::kFchmod, false},
      {"flushing the file", vztest::FsCall::kFsyncFile, false},
      {"naming the file", vztest::FsCall::kLinkat, false},
      {"renaming", vztest::FsCall::kRename, false},
      {"flushing the directory", vztest::FsCall::kFsyncDir, true},
  };
  for (const bool named : {false, true}) {
    for (const Row& r : rows) {
      // The named temporary file is never opened as unnamed nor linked.
      if (named && (r.call == vztest::FsCall::kOpenTmpfile || r.call == vztest::FsCall::kLinkat)) {
        continue;
      }
      SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") + r.name);
      vztest::TempDir dir;
      dir.write("f.cfg", "old contents\n");
      {
        std::optional<vztest::FailingCall> noUnnamedFiles;
        if (named) noUnnamedFiles.emplace(vztest::FsCall::kOpenTmpfile, EOPNOTSUPP);
        vztest::FailingCall fault(r.call, EIO);
        EXPECT_EQ(replaceConfigFile(dir.file("f.cfg"), bytesOf("new\n"), 0644), -1);
      }
      EXPECT_EQ(dir.read("f.cfg"), r.newInPlace ? "new\n" : "old contents\n");
      EXPECT_EQ(vztest::entriesOf(dir.path()), std::vector<std::string>{"f.cfg"});
    }
  }
  // The named temporary file does its job where unnamed ones are missing.
  vztest::TempDir dir;
  dir.write("f.cfg", "old contents\n");
  {
    vztest::FailingCall noUnnamedFiles(vztest::FsCall::kOpenTmpfile, EOPNOTSUPP);
    EXPECT_EQ(replaceConfigFile(dir.file("f.cfg"), bytesOf("new\n"), 0644), 0);
  }
  EXPECT_EQ(dir.read("f.cfg"), "new\n");
  EXPECT_EQ(vztest::entriesOf(dir.path()), std::vector<std::string>{"f.cfg"});
}

// Temporary files that killed writers left are removed by the next replacement: at once when
// their writer is gone, after a minute when a process of that ID runs. Files of other names,
// however alike, are not ours to remove.
TEST(ReplaceConfigFile, RemovesTemporariesOfKilledWriters) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string deadWriter = ".f.cfg." + std::to_string(gone) + ".Ab12Cd";
  const std::string liveFresh = ".f.cfg.1.Xy34Zw";  // process 1 always runs
  const std::string liveOld = ".f.cfg.1.Old999";

  vztest::TempDir dir;
  dir.write("f.cfg", "old\n");
  for (const std::string& name : {deadWriter, liveFresh, liveOld, std::string(".f.cfg.backup"),
                                  std::string(".f.cfg.AbCdEf"), std::string(".f.cfg.1.toolong7"),
                                  ".g.cfg." + std::to_string(gone) + ".Ab12Cd"}) {
    dir.write(name, "left over\n");
  }
  const timespec twoMinutesAgo[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file(liveOld).c_str(), twoMinutesAgo, 0), 0);

  EXPECT_EQ(replaceConfigFile(dir.file("f.cfg"), bytesOf("new\n"), 0644), 0);
  EXPECT_EQ(dir.read("f.cfg"), "new\n");
  std::vector<std::string> kept = {".f.cfg.1.Xy34Zw", ".f.cfg.1.toolong7", ".f.cfg.AbCdEf",
                                   ".f.cfg.backup", ".g.cfg." + std::to_string(gone) + ".Ab12Cd",
                                   "f.cfg"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(vztest::entriesOf(dir.path()), kept);
}

// One of the two configuration files, with two versions of different lengths that writers
// alternate between.
struct KilledWriterCase {
  const char* name;
  bool password;
  bool inPlace;
};

// Writes version `which` (0 or 1) of the file of `c`; true when the writer reports success.
bool writeVersion(const KilledWriterCase& c, int which) {
  if (c.password) {
    return which == 0 ? psWritePswdFile("admin", "first secret") == 0
                      : psWritePswdFile("a-much-longer-administrator-id", "2nd") == 0;
  }
  ProxyOptions o;
  std::memset(&o, 0, sizeof o);
  if (which == 0) {
    boundedCopy(o.server, "old.example");
    boundedCopy(o.port, "1500");
    boundedCopy(o.cgiUrl, "/cgi-bin/old");
  } else {
    boundedCopy(o.server, "a-new-and-much-longer-server-name.example.org");
    boundedCopy(o.port, "1580");
    boundedCopy(o.traceFile, "/var/log/vozarudu/trace.txt");
    boundedCopy(o.cgiUrl, "/cgi-bin/new/vozarudu");
  }
  return psWriteDefaultFile(&o) == 0;
}

// The file as a reader sees it, without the line feeds that an in-place rewrite may leave at
// its end (both files' readers ignore them); "<missing>" when it cannot be opened.
std::string readTrimmed(const std::string& path) {
  std::string text = readLocked(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Readers in a loop in a child process while the writer runs; stops when `stop` reaches end of
// file and reports "reads bad" through `report`.
void readerLoop(const std::string& path, const std::string versions[2], int stop, int report) {
  long reads = 0;
  long bad = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd p{stop, POLLIN, 0};
  while (poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    const std::string seen = readTrimmed(path);
    ++reads;
    if (seen != versions[0] && seen != versions[1]) ++bad;
  }
  const std::string line = std::to_string(reads) + " " + std::to_string(bad);
  (void)!write(report, line.data(), line.size());
}

// Writers are killed at every system call of a rewrite in turn, in both directions between two
// versions, while a reader process reads in a loop: no read ever finds the file torn, empty or
// missing, the file left behind is always one version whole, and the next writer removes any
// temporary file a killed one left.
TEST(KilledWriter, FileIsAlwaysOneVersionWholeAndNothingIsLeft) {
  const KilledWriterCase cases[] = {
      {"options file, writable directory", false, false},
      {"password file, writable directory", true, false},
      {"options file, rewritten in place", false, true},
      {"password file, rewritten in place", true, true},
  };
  long kills = 0;
  long reads = 0;
  for (const KilledWriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    vztest::ConfigDir restoreAfterwards;
    vztest::TempDir top;
    const std::string dir = top.file("etc");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    setenv("VOZARUDU_CONFIG_DIR", dir.c_str(), 1);
    const std::string file = c.password ? kPasswordFileName : kOptionsFileName;
    const std::string path = dir + "/" + file;

    std::string versions[2];
    for (const int which : {1, 0}) {
      ASSERT_TRUE(writeVersion(c, which));
      versions[which] = readTrimmed(path);
    }
    ASSERT_NE(versions[0], versions[1]);
    if (c.inPlace) {
      ASSERT_TRUE(vztest::denyCreateIn(top.path(), dir, path));
    }
    const auto writeCleanly = [&](int which) {
      return vztest::runWriter(c.inPlace, [&] { return writeVersion(c, which); });
    };

    int stop[2];
    int report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t reader = fork();
    if (reader == 0) {
      close(stop[1]);
      readerLoop(path, versions, stop[0], report[1]);
      _exit(0);
    }
    close(stop[0]);
    close(report[1]);

    bool finished = false;
    for (int n = 1; n < 1000 && !finished && !HasFailure(); ++n) {
      for (const int target : {1, 0}) {
        // This process may write by rename where the writer may not: only the killed writer's
        // way matters.
        if (readTrimmed(path) != versions[1 - target]) {
          ASSERT_TRUE(writeVersion(c, 1 - target));
        }
        const vztest::KilledRun run =
            vztest::runKilledAtSyscall(n, c.inPlace, [&] { return writeVersion(c, target); });
        ASSERT_TRUE(run.traced) << "call " << n;
        if (run.killed) {
          ++kills;
        } else {
          EXPECT_TRUE(run.succeeded) << "call " << n;
          finished = true;
        }
        const std::string left = readTrimmed(path);
        EXPECT_TRUE(left == versions[0] || left == versions[1])
            << "killed at call " << n << ": " << left.substr(0, 60);
        // At most the one temporary file of the writer just killed; its predecessors' are gone.
        EXPECT_LE(vztest::entriesOf(dir).size(), 2u) << "killed at call " << n;
      }
    }
    EXPECT_TRUE(finished);
    ASSERT_TRUE(writeCleanly(0));
    const std::vector<std::string> left =
        c.inPlace ? std::vector<std::string>{vztest::kLockFileName, file}
                  : std::vector<std::string>{file};
    EXPECT_EQ(vztest::entriesOf(dir), left);

    close(stop[1]);
    char text[64] = "";
    const ssize_t got = read(report[0], text, sizeof text - 1);
    close(report[0]);
    EXPECT_EQ(waitpid(reader, nullptr, 0), reader);
    long caseReads = 0;
    long bad = -1;
    ASSERT_GT(got, 0);
    ASSERT_EQ(std::sscanf(text, "%ld %ld", &caseReads, &bad), 2);
    EXPECT_GT(caseReads, 0);
    EXPECT_EQ(bad, 0);
    reads += caseReads;
  }
  std::cout << "killed writers: " << kills << " kills, " << reads << " reads\n";
}

// The writers' lock file is made for the writer alone, or also for the directory's group when
// that is not the writer's own (the group the configuration is shared with); an existing one
// keeps its mode. Nothing but a regular file is locked: a link in its place is not followed
// (what it names is neither created nor opened), a FIFO is not waited for.
TEST(ConfigLock, LockFileIsForTheConfigurationsAccountsOnly) {
  struct Row {
    const char* name;
    bool otherGroup;  // the directory belongs to another group than the writer's
    mode_t mode;
  };
  const Row rows[] = {{"directory of the writer's group", false, 0600},
                      {"directory of another group", true, 0660}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.otherGroup && geteuid() != 0) continue;  // only root may give a directory away
    vztest::TempDir dir;
    const gid_t group = r.otherGroup ? vztest::kNobody : getegid();
    ASSERT_EQ(chown(dir.path().c_str(), static_cast<uid_t>(-1), group), 0);
    const mode_t oldMask = umask(0);
    {
      ConfigLock lock(dir.path(), 1000);
      EXPECT_TRUE(lock.held());
    }
    umask(oldMask);
    const std::string path = dir.file(vztest::kLockFileName);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    EXPECT_EQ(st.st_gid, group);

    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_TRUE(ConfigLock(dir.path(), 1000).held());
    EXPECT_EQ(vztest::fileMode(path), 0640);
  }

  vztest::TempDir dir;
  dir.write("private", "kept\n");
  const std::string path = dir.file(vztest::kLockFileName);
  for (const char* target : {"private", "absent"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(dir.file(target).c_str(), path.c_str()), 0);
    errno = 0;
    const ConfigLock lock(dir.path(), 1000);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(errno, ENOLCK);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  EXPECT_EQ(dir.read("private"), "kept\n");
  EXPECT_FALSE(dir.exists("absent"));
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ConfigLock(dir.path(), 1000).held());
}

// A reader waits while a writer of the configuration holds the lock (a rewrite in place may be
// under way), but only up to the bound; then it reads the file as it is rather than going on
// without it.
TEST(ConfigLock, ReaderWaitsOnlyUpToTheBoundThenReadsTheFile) {
  vztest::TempDir dir;
  dir.write("f.cfg", "settings\n");
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(done[1]);
    const ConfigLock lock(dir.path(), 1000);
    (void)!write(ready[1], lock.held() ? "y" : "n", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readLocked(dir.file("f.cfg")), "settings\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kConfigLockWaitMs));
  EXPECT_LT(waited, std::chrono::milliseconds(kConfigLockWaitMs) + std::chrono::seconds(10));
  close(done[1]);
  close(ready[0]);
  EXPECT_EQ(waitpid(holder, nullptr, 0), holder);
}

TEST(RemoveConfigFile, MissingIsFineOtherFailuresAreReported) {
  vztest::TempDir dir;
  dir.write("f.cfg", "x");
  EXPECT_EQ(removeConfigFile(dir.file("f.cfg")), 0);
  EXPECT_FALSE(dir.exists("f.cfg"));
  EXPECT_EQ(removeConfigFile(dir.file("f.cfg")), 0);
  ASSERT_EQ(mkdir(dir.file("d.cfg").c_str(), 0755), 0);
  EXPECT_EQ(removeConfigFile(dir.file("d.cfg")), -1);
  EXPECT_TRUE(dir.exists("d.cfg"));
}

}  // namespace
