// The trace file: created readable by owner and group only, appended to on every opening.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/trace.h"
#include "support/fsfault.h"
#include "support/tempdir.h"

namespace {

// Trace files hold whole relayed pages: a new one is 0640 whatever the umask, and a file the
// administrator made keeps the mode given to it.
TEST(TraceFile, NewFileIsNotWorldReadableExistingKeepsItsMode) {
  struct Row {
    const char* name;
    mode_t umask;
    int existingMode;  // -1: no file yet
    int expectedMode;
  };
  const Row rows[] = {
      {"new, usual umask", 022, -1, 0640},
      {"new, no umask", 0, -1, 0640},
      {"new, strict umask", 077, -1, 0640},
      {"existing, private", 022, 0600, 0600},
      {"existing, group-writable", 022, 0664, 0664},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::TempDir dir;
    const std::string path = dir.file("trace.txt");
    if (r.existingMode >= 0) {
      dir.write("trace.txt", "earlier\n");
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(r.existingMode)), 0);
    }
    const mode_t oldMask = umask(r.umask);
    startTracing(path.c_str());
    umask(oldMask);
    const bool on = debug != nullptr;
    stopTracing();
    EXPECT_TRUE(on);
    EXPECT_EQ(vztest::fileMode(path), r.expectedMode);
    const std::string text = dir.read("trace.txt");
    EXPECT_EQ(text.rfind(r.existingMode >= 0 ? "earlier\n<---" : "<---", 0), 0u) << text;
  }
}

// Values from outside are traced with their control bytes spelled out, so that no value can end
// a trace line and write lines of its own; everything else stays byte for byte as it was.
TEST(TraceSafe, SpellsOutControlBytesOnly) {
  struct Row {
    std::string in, out;
    bool keepFinalNewline;
  };
  const Row rows[] = {
      {"SERVER=h:1580&URL=/a%20b c", "SERVER=h:1580&URL=/a%20b c", false},
      {"x\r\n(vozarudu, 1) forged", "x\\r\\n(vozarudu, 1) forged", false},
      {"a\tb\x01" "c\x7F\x1B[2J", "a\\tb\\x01c\\x7F\\x1B[2J", false},
      {std::string("a\0b", 3), "a\\x00b", false},
      // Bytes from 0x80 on (ISO-8859-1 names) and a typed backslash are no line breaks.
      {"caf\xE9 \\n", "caf\xE9 \\n", false},
      {"line\n", "line\\n", false},
      // A request line ends in its own line feed, which stays; any other is spelled out.
      {"HTML /x PROXYURL=/p\n", "HTML /x PROXYURL=/p\n", true},
      {"HTML /x\n PROXYURL=/p\n", "HTML /x\\n PROXYURL=/p\n", true},
      {"\r\n", "\\r\n", true},
      {"", "", false},
      {"", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(traceSafe(r.in, r.keepFinalNewline), r.out);
  }
}

// Every opening appends its own entry header; an unwritable place leaves tracing off.
TEST(TraceFile, OpeningsAppendAndFailuresLeaveTracingOff) {
  vztest::TempDir dir;
  const std::string path = dir.file("trace.txt");
  for (int i = 0; i < 2; ++i) {
    startTracing(path.c_str());
    ASSERT_NE(debug, nullptr);
    stopTracing();
  }
  const std::string text = dir.read("trace.txt");
  const std::string separator = "<---------------------------------------------------->\n";
  ASSERT_EQ(text.rfind(separator, 0), 0u);
  EXPECT_NE(text.find(separator, separator.size()), std::string::npos);

  startTracing(dir.file("missing/trace.txt").c_str());
  EXPECT_EQ(debug, nullptr);
}

// A link in the trace file's place is not followed, whether it leads to a file or nowhere:
// tracing stays off, and the file it names is neither written nor created.
TEST(TraceFile, LinkInItsPlaceIsNotFollowed) {
  vztest::TempDir dir;
  dir.write("private", "kept\n");
  for (const char* target : {"private", "absent"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(dir.file(target).c_str(), dir.file("trace.txt").c_str()), 0);
    startTracing(dir.file("trace.txt").c_str());
    EXPECT_EQ(debug, nullptr);
    stopTracing();
    ASSERT_EQ(unlink(dir.file("trace.txt").c_str()), 0);
  }
  EXPECT_EQ(dir.read("private"), "kept\n");
  EXPECT_FALSE(dir.exists("absent"));
}

}  // namespace
