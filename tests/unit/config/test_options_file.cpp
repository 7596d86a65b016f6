#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <span>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bounded_copy.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "support/cgi_runner.h"
#include "support/fsfault.h"
#include "support/tempdir.h"
#include "support/tracecapture.h"

namespace {

ProxyOptions makeOptions(const char* server, const char* port, const char* traceFile,
                         const char* cgiUrl) {
  ProxyOptions o;
  std::memset(&o, 0, sizeof o);
  boundedCopy(o.server, server);
  boundedCopy(o.port, port);
  boundedCopy(o.traceFile, traceFile);
  boundedCopy(o.cgiUrl, cgiUrl);
  return o;
}

void expectOptions(const ProxyOptions& got, const ProxyOptions& want) {
  EXPECT_STREQ(got.server, want.server);
  EXPECT_STREQ(got.port, want.port);
  EXPECT_STREQ(got.traceFile, want.traceFile);
  EXPECT_STREQ(got.cgiUrl, want.cgiUrl);
}

TEST(OptionsFile, ReadingRules) {
  const std::string x247(247, 'x');
  const std::string x64(64, 'x');
  const std::string y64(64, 'y');
  struct Row {
    const char* name;
    std::string file;
    ProxyOptions expected;  // starting from s0, p0, t0, c0
    std::string trace;
  };
  const Row rows[] = {
      {"key case ignored, value case kept", "tracefile=/tmp/T\n",
       makeOptions("s0", "p0", "/tmp/T", "c0"), ""},
      {"key without equals sign", "CGIURL\n", makeOptions("s0", "p0", "t0", ""), ""},
      {"unknown key", "port=1500\n", makeOptions("s0", "p0", "t0", "c0"),
       "(psopts, N) Invalid option PORT.\n"},
      {"blanks around equals sign", "DEFAULTSERVERPORT = 1500\n",
       makeOptions("s0", "p0", "t0", "c0"), "(psopts, N) Invalid option DEFAULTSERVERPORT .\n"},
      {"blank line", "\nCGIURL=/c\n", makeOptions("s0", "p0", "t0", "/c"),
       "(psopts, N) Invalid option .\n"},
      {"value keeps further equals signs", "CGIURL=/a=b\n",
       makeOptions("s0", "p0", "t0", "/a=b"), ""},
      // Only the CR that ends a line goes; one inside a value stays (and the writer refuses it).
      {"CR LF line ends", "DEFAULTSERVERADDRESS=Host\r\nDEFAULTSERVERPORT=15\r00\r\nCGIURL=/c\r",
       makeOptions("Host", "15\r00", "t0", "/c"), ""},
      {"later line wins, last line without newline",
       "DEFAULTSERVERADDRESS=one\nDefaultServerAddress=Two",
       makeOptions("Two", "p0", "t0", "c0"), ""},
      {"64-character value fits", "TRACEFILE=" + y64 + "\n",
       makeOptions("s0", "p0", y64.c_str(), "c0"), ""},
      // The first 254 characters are one line (its value cut to 64 characters), the rest another.
      {"long line read in pieces", "CGIURL=" + x247 + "DEFAULTSERVERPORT=9\n",
       makeOptions("s0", "9", "t0", x64.c_str()), ""},
      {"empty file", "", makeOptions("s0", "p0", "t0", "c0"), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    dir.write(kOptionsFileName, r.file);
    ProxyOptions opts = makeOptions("s0", "p0", "t0", "c0");
    vztest::TraceCapture trace;
    EXPECT_EQ(psReadDefaultFile(&opts), 0);
    expectOptions(opts, r.expected);
    EXPECT_EQ(trace.text(), r.trace);
  }
}

TEST(OptionsFile, UnreadableFileLeavesRecordAndSaysSo) {
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory in its place" : "no file");
    vztest::ConfigDir dir;
    if (directory) {
      ASSERT_EQ(mkdir(dir.file(kOptionsFileName).c_str(), 0755), 0);
    }
    ProxyOptions opts = makeOptions("s0", "p0", "t0", "c0");
    vztest::TraceCapture trace;
    EXPECT_EQ(psReadDefaultFile(&opts), -1);
    expectOptions(opts, makeOptions("s0", "p0", "t0", "c0"));
    EXPECT_EQ(trace.text(),
              "(psopts, N) Unable to open options file " + dir.file(kOptionsFileName));
  }
}

TEST(OptionsFile, WritesFourLinesAndReadsThemBack) {
  vztest::ConfigDir dir;
  const ProxyOptions opts = makeOptions("host.example", "1500", "", "/cgi-bin/vozarudu");
  const mode_t oldMask = umask(0);
  EXPECT_EQ(psWriteDefaultFile(&opts), 0);
  umask(oldMask);
  EXPECT_EQ(dir.read(kOptionsFileName),
            "DEFAULTSERVERADDRESS=host.example\n"
            "DEFAULTSERVERPORT=1500\n"
            "TRACEFILE=\n"
            "CGIURL=/cgi-bin/vozarudu\n");
  EXPECT_EQ(vztest::fileMode(dir.file(kOptionsFileName)), 0644);

  // Full-width values with the characters the format itself uses; an existing file keeps its
  // mode.
  ASSERT_EQ(chmod(dir.file(kOptionsFileName).c_str(), 0600), 0);
  const std::string wide = "/a=b " + std::string(59, 'w');
  const ProxyOptions full = makeOptions(wide.c_str(), "65535", "/tmp/trace file", wide.c_str());
  EXPECT_EQ(psWriteDefaultFile(&full), 0);
  ProxyOptions back;
  std::memset(&back, 0, sizeof back);
  EXPECT_EQ(psReadDefaultFile(&back), 0);
  expectOptions(back, full);
  EXPECT_EQ(vztest::fileMode(dir.file(kOptionsFileName)), 0600);
}

TEST(OptionsFile, RefusedRecordWritesNothing) {
  struct Row {
    const char* name;
    ProxyOptions opts;
  };
  ProxyOptions unterminated = makeOptions("s", "p", "t", "c");
  std::memset(unterminated.server, 'a', sizeof unterminated.server);
  const Row rows[] = {
      {"LF in server", makeOptions("s\nCGIURL=/evil", "p", "t", "c")},
      {"CR in port", makeOptions("s", "15\r00", "t", "c")},
      {"LF at end of trace file", makeOptions("s", "p", "/tmp/t\n", "c")},
      {"CR LF in CGI URL", makeOptions("s", "p", "t", "/a\r\nb")},
      {"field without terminator", unterminated},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    EXPECT_EQ(psWriteDefaultFile(&r.opts), -1);
    EXPECT_FALSE(dir.exists(kOptionsFileName));
    dir.write(kOptionsFileName, "CGIURL=/old\n");
    EXPECT_EQ(psWriteDefaultFile(&r.opts), -1);
    EXPECT_EQ(dir.read(kOptionsFileName), "CGIURL=/old\n");
  }
}

TEST(OptionsFile, FailedWriteKeepsOldFile) {
  vztest::ConfigDir dir;
  dir.write(kOptionsFileName, "CGIURL=/old\n");
  const ProxyOptions opts = makeOptions("a-host-name-long-enough", "1500", "", "/cgi-bin/x");
  vztest::TraceCapture trace;
  {
    vztest::FileSizeLimit limit(40);
    EXPECT_EQ(psWriteDefaultFile(&opts), -1);
  }
  EXPECT_EQ(dir.read(kOptionsFileName), "CGIURL=/old\n");
  EXPECT_EQ(trace.text(), "(psopts, N) Unable to open options file " + dir.file(kOptionsFileName));
}

// A file with CR LF line ends reads without the CRs, so the next write, which refuses values
// holding a CR, goes through and leaves plain line feeds.
TEST(OptionsFile, CrLfFileIsHealedByTheNextWrite) {
  vztest::ConfigDir dir;
  dir.write(kOptionsFileName,
            "DEFAULTSERVERADDRESS=host\r\nDEFAULTSERVERPORT=1500\r\nTRACEFILE=\r\nCGIURL=/c\r\n");
  ProxyOptions opts;
  std::memset(&opts, 0, sizeof opts);
  ASSERT_EQ(psReadDefaultFile(&opts), 0);
  const ProxyOptions asRead = opts;
  boundedCopy(opts.port, "1580");
  EXPECT_EQ(psUpdateDefaultFile(&asRead, &opts), 0);
  EXPECT_EQ(dir.read(kOptionsFileName),
            "DEFAULTSERVERADDRESS=host\nDEFAULTSERVERPORT=1580\nTRACEFILE=\nCGIURL=/c\n");
}

// Runs `body` in `count` child processes at once; true when every one returned true.
bool runConcurrently(int count, const std::function<bool(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body(i) ? 0 : 1);
    if (pid > 0) children.push_back(pid);
  }
  bool allOk = static_cast<int>(children.size()) == count;
  for (const pid_t pid : children) {
    int status = 0;
    allOk = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            allOk;
  }
  return allOk;
}

// Four processes each change their own field many times, each starting from the file as it read
// it: every last change survives, none undone by another process writing what it read earlier.
TEST(OptionsFile, ConcurrentUpdatesKeepEachOthersChanges) {
  vztest::ConfigDir dir;
  dir.write(kOptionsFileName, "");
  constexpr int kRounds = 25;
  const bool ok = runConcurrently(4, [](int who) {
    for (int round = 1; round <= kRounds; ++round) {
      ProxyOptions opts;
      std::memset(&opts, 0, sizeof opts);
      (void)psReadDefaultFile(&opts);
      const ProxyOptions asRead = opts;
      char* const fields[] = {opts.server, opts.port, opts.traceFile, opts.cgiUrl};
      boundedFormat(std::span<char>(fields[who], kFieldSize), "w%d-%d", who, round);
      if (psUpdateDefaultFile(&asRead, &opts) != 0) return false;
      // The record comes back as stored: this process's change and the others' latest.
      if (std::strcmp(fields[who], ("w" + std::to_string(who) + "-" + std::to_string(round)).c_str()) != 0) {
        return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(dir.read(kOptionsFileName),
            "DEFAULTSERVERADDRESS=w0-25\nDEFAULTSERVERPORT=w1-25\nTRACEFILE=w2-25\nCGIURL=w3-25\n");
}

// While another cycle holds the lock, an update waits only as long as it was told to, then fails
// and changes nothing; an unreadable file is not overwritten either.
TEST(OptionsFile, UpdateGivesUpAfterItsWaitAndOnUnreadableFile) {
  vztest::ConfigDir dir;
  dir.write(kOptionsFileName, "CGIURL=/old\n");
  ProxyOptions base;
  std::memset(&base, 0, sizeof base);
  ProxyOptions changed = base;
  boundedCopy(changed.port, "1580");
  {
    OptionsFileUpdate holder;
    ASSERT_EQ(holder.status(), 0);
    EXPECT_STREQ(holder.options().cgiUrl, "/old");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(psUpdateDefaultFile(&base, &changed, 300), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_STREQ(changed.port, "1580");
  }
  EXPECT_EQ(dir.read(kOptionsFileName), "CGIURL=/old\n");

  // A directory in the file's place cannot be read: the update must not replace it.
  const std::string path = dir.file(kOptionsFileName);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(psUpdateDefaultFile(&base, &changed, 300), -1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Once free, the change goes over the file as it is.
  ASSERT_EQ(rmdir(path.c_str()), 0);
  dir.write(kOptionsFileName, "CGIURL=/old\n");
  EXPECT_EQ(psUpdateDefaultFile(&base, &changed, 300), 0);
  EXPECT_EQ(dir.read(kOptionsFileName),
            "DEFAULTSERVERADDRESS=\nDEFAULTSERVERPORT=1580\nTRACEFILE=\nCGIURL=/old\n");
}

// The program run as a web server runs it for a GET with `query`, or from a shell with `args`
// when the query is empty.
vztest::CgiRequest programRun(const std::string& query, std::vector<std::string> args = {}) {
  vztest::CgiRequest req;
  req.program = vztest::proxyBinary();
  req.env = vztest::baseCgiEnv();
  req.cwd = vztest::dataDir();
  if (query.empty()) {
    req.args = std::move(args);
  } else {
    req.env["REQUEST_METHOD"] = "GET";
    req.env["QUERY_STRING"] = query;
  }
  return req;
}

// Two web setups and a command line at once, each changing another setting, as the program runs
// them: all three changes are stored, round after round.
TEST(OptionsFile, WebSetupsAndCommandLineAtOnceKeepEveryChange) {
  vztest::ConfigDir dir;
  const auto request = [](const std::string& query) {
    return programRun(query, {"-cgiUrl=/cgi-bin/race/derezadud"});
  };
  // Each setup answers with a redirect and relays nothing, so no server is needed.
  const vztest::CgiRequest requests[] = {request("SETUP=1&DADDRESS=127.0.0.1"),
                                         request("SETUP=1&DPORT=1"), request("")};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    dir.write(kOptionsFileName, "DEFAULTSERVERADDRESS=\nDEFAULTSERVERPORT=\nTRACEFILE=\nCGIURL=/c\n");
    EXPECT_TRUE(runConcurrently(3, [&](int who) {
      const vztest::CgiRun run = vztest::runCgi(requests[who]);
      return run.status == 0 && !run.timedOut;
    }));
    EXPECT_EQ(dir.read(kOptionsFileName),
              "DEFAULTSERVERADDRESS=127.0.0.1\nDEFAULTSERVERPORT=1\nTRACEFILE=null\n"
              "CGIURL=/cgi-bin/race/derezadud\n");
  }
}

// A local account that is not the configuration's holds flock locks on everything it can open:
// the options file and the directory. A request is not held up by them and runs with its
// settings; a setup is not held up either and stores its change. The writers' lock file, the
// one lock that counts, is a regular file the stranger cannot open.
TEST(OptionsFile, StrangersLocksHoldUpNoRequestAndNoSetup) {
  vztest::ConfigDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // /etc is open to every account too
  dir.write(kOptionsFileName, "DEFAULTSERVERADDRESS=adminhost.example\nDEFAULTSERVERPORT=1580\n"
                              "TRACEFILE=null\nCGIURL=/cgi-bin\n");
  ASSERT_EQ(chmod(dir.file(kOptionsFileName).c_str(), 0644), 0);
  ASSERT_EQ(psWritePswdFile("ADMIN", "SECRET"), 0);
  {
    OptionsFileUpdate first;  // the lock file, as the first configuration leaves it
    ASSERT_EQ(first.status(), 0);
  }

  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t stranger = fork();
  if (stranger == 0) {
    close(ready[0]);
    close(done[1]);
    if (geteuid() == 0 && (setgid(vztest::kNobody) != 0 || setuid(vztest::kNobody) != 0)) _exit(2);
    const std::string lockPath = dir.file(vztest::kLockFileName);
    // The writers' lock stays closed to it when it runs as another account.
    if (geteuid() == vztest::kNobody && open(lockPath.c_str(), O_RDONLY) >= 0) _exit(3);
    int held = 0;
    for (const std::string& path : {dir.file(kOptionsFileName), dir.path()}) {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    (void)!write(ready[1], held == 2 ? "y" : "n", 1);
    char c;
    (void)!read(done[0], &c, 1);  // until the test is over
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');

  using Clock = std::chrono::steady_clock;
  vztest::CgiRequest request = programRun("");
  request.env["REQUEST_METHOD"] = "HEAD";
  request.cwd = vztest::dataDir();
  Clock::time_point start = Clock::now();
  const vztest::CgiRun page = vztest::runCgi(request);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(page.out.find("value=\"adminhost.example:1580\""), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("action=\"/cgi-bin/vozarudu\""), std::string::npos) << page.out;

  start = Clock::now();
  const vztest::CgiRun setup = vztest::runCgi(programRun("SETUP=1&DPORT=1581"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(setup.status, 0);
  EXPECT_EQ(dir.read(kOptionsFileName),
            "DEFAULTSERVERADDRESS=adminhost.example\nDEFAULTSERVERPORT=1581\nTRACEFILE=null\n"
            "CGIURL=/cgi-bin\n");
  struct stat lock;
  ASSERT_EQ(lstat(dir.file(vztest::kLockFileName).c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);

  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
}

TEST(OptionsFile, Delete) {
  vztest::ConfigDir dir;
  dir.write(kOptionsFileName, "CGIURL=/old\n");
  {
    vztest::TraceCapture trace;
    psDeleteDefaultFile();
    EXPECT_FALSE(dir.exists(kOptionsFileName));
    psDeleteDefaultFile();  // already gone: not a failure
    EXPECT_EQ(trace.text(), "");
  }
  ASSERT_EQ(mkdir(dir.file(kOptionsFileName).c_str(), 0755), 0);
  vztest::TraceCapture trace;
  psDeleteDefaultFile();
  EXPECT_EQ(trace.text(), "(psopts, N) Remove command failed!\n");
}

}  // namespace

// Two web setups at once, one changing the proxy ID and one the password, each starting from the
// password file as it read it: both changes are stored, round after round.
TEST(PasswordFile, SetupsOfIdAndPasswordAtOnceKeepBothChanges) {
  vztest::ConfigDir dir;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(psWritePswdFile("OLDID", "oldpw"), 0);
    const std::string id = "NEWID" + std::to_string(round);
    const std::string password = "newpw" + std::to_string(round);
    const vztest::CgiRequest requests[] = {programRun("SETUP=1&ID=" + id),
                                           programRun("SETUP=1&PSWD=" + password)};
    EXPECT_TRUE(runConcurrently(2, [&](int who) {
      const vztest::CgiRun run = vztest::runCgi(requests[who]);
      return run.status == 0 && !run.timedOut;
    }));
    PswdCredentials stored;
    ASSERT_EQ(psReadPswdFile(stored.id, stored.password), 0);
    EXPECT_EQ(std::string(stored.id), id);
    EXPECT_EQ(std::string(stored.password), password);
  }
}

// The update stores only what the caller changed over the file as it is now, which another
// setup wrote meanwhile; a value that does not fit changes nothing.
TEST(PasswordFile, UpdateAppliesOnlyTheChangedPart) {
  struct Row {
    const char* name;
    std::string id, password;  // the caller's values; it read "ID" and "pw" before
    int rc;
    const char* storedId;
    const char* storedPassword;
  };
  const Row rows[] = {
      {"password changed", "ID", "mine", 0, "OTHERID", "mine"},
      {"ID changed", "MYID", "pw", 0, "MYID", "otherpw"},
      {"ID too long", std::string(65, 'x'), "pw", -1, "OTHERID", "otherpw"},
  };
  vztest::ConfigDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(psWritePswdFile("OTHERID", "otherpw"), 0);  // written meanwhile by someone else
    EXPECT_EQ(psUpdatePswdFile("ID", "pw", r.id.c_str(), r.password.c_str()), r.rc);
    PswdCredentials stored;
    ASSERT_EQ(psReadPswdFile(stored.id, stored.password), 0);
    EXPECT_STREQ(stored.id, r.storedId);
    EXPECT_STREQ(stored.password, r.storedPassword);
  }
}

// While another cycle holds the configuration directory's lock, the update waits only as long
// as it was told to, then fails and changes nothing.
TEST(PasswordFile, UpdateGivesUpAfterItsWait) {
  vztest::ConfigDir dir;
  ASSERT_EQ(psWritePswdFile("ID", "pw"), 0);
  {
    OptionsFileUpdate holder;  // an options update in progress holds the lock
    ASSERT_EQ(holder.status(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(psUpdatePswdFile("ID", "pw", "ID", "mine", 300), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  PswdCredentials stored;
  ASSERT_EQ(psReadPswdFile(stored.id, stored.password), 0);
  EXPECT_STREQ(stored.password, "pw");
}
