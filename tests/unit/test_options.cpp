/*
 * Exercises reading, writing and deleting the proxy options file, each test inside its own
 * temporary config directory. Records come from makeOptions, and expectOptions compares them field
 * by field. Where trace output matters, a TraceCapture is opened before the call so its text can
 * be matched exactly. Read tests seed the record with s0, p0, t0 and c0, so any field left with
 * its seed shows the file never set it. Write tests check the exact text and mode of the file, and
 * that a refused or failed write leaves any old file byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/stat.h>

#include "base/bounded_copy.h"
#include "config/options_file.h"
#include "support/fsfault.h"
#include "support/tempdir.h"
#include "support/tracecapture.h"

namespace {

// Builds a record whose four strings are copied in with boundedCopy.
ProxyOptions makeOptions(const char* server, const char* port, const char* traceFile,
                         const char* cgiUrl) {
  ProxyOptions o;
  // Zeroing first leaves every byte past each copied string at NUL, so no field carries leftover
  // data.
  std::memset(&o, 0, sizeof o);
  boundedCopy(o.server, server);
  boundedCopy(o.port, port);
  boundedCopy(o.traceFile, traceFile);
  boundedCopy(o.cgiUrl, cgiUrl);
  return o;
}

// Compares only the four strings by content, never the whole struct, so bytes after each
// terminator do not matter.
void expectOptions(const ProxyOptions& got, const ProxyOptions& want) {
  EXPECT_STREQ(got.server, want.server);
  EXPECT_STREQ(got.port, want.port);
  EXPECT_STREQ(got.traceFile, want.traceFile);
  EXPECT_STREQ(got.cgiUrl, want.cgiUrl);
}

TEST(OptionsFile, ReadingRules) {
  // "CGIURL=" is 7 characters, and with these 247 the first piece is exactly 254 characters; x64
  // is the 64-character value that piece is cut to.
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
  // Every row gets a fresh directory and a freshly seeded record, so no file or value carries over
  // between rows.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    dir.write(kOptionsFileName, r.file);
    ProxyOptions opts = makeOptions("s0", "p0", "t0", "c0");
    vztest::TraceCapture trace;
    // Reading returns 0 even when a line is rejected; rejections show only in the trace text.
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
      // A directory at the file's path makes opening fail even though the path exists.
      ASSERT_EQ(mkdir(dir.file(kOptionsFileName).c_str(), 0755), 0);
    }
    ProxyOptions opts = makeOptions("s0", "p0", "t0", "c0");
    vztest::TraceCapture trace;
    EXPECT_EQ(psReadDefaultFile(&opts), -1);
    expectOptions(opts, makeOptions("s0", "p0", "t0", "c0"));
    // Unlike the "Invalid option" message, this one has no trailing newline.
    EXPECT_EQ(trace.text(),
              "(psopts, N) Unable to open options file " + dir.file(kOptionsFileName));
  }
}

TEST(OptionsFile, WritesFourLinesAndReadsThemBack) {
  vztest::ConfigDir dir;
  const ProxyOptions opts = makeOptions("host.example", "1500", "", "/cgi-bin/vozarudu");
  // With the mask at 0 the observed 0644 is exactly the mode the writer requests; the old mask is
  // restored straight after.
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
  // 5 characters plus 59 gives 64, the full width that the read test shows still fits, and it
  // includes '=' and a blank.
  const std::string wide = "/a=b " + std::string(59, 'w');
  const ProxyOptions full = makeOptions(wide.c_str(), "65535", "/tmp/trace file", wide.c_str());
  EXPECT_EQ(psWriteDefaultFile(&full), 0);
  // Zeroed so that reading back must set every field itself.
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
  // Fills the whole server array with 'a', leaving it with no NUL terminator.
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
    // Each refused record is tried twice: with no file, where none may appear, and over an
    // existing file, which must stay untouched.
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
    // The first line alone is 45 bytes (21 for the key and '=', 23 for the host, 1 newline), so a
    // 40-byte limit makes the write fail partway; the limit is lifted when the scope closes,
    // before the file is read.
    vztest::FileSizeLimit limit(40);
    EXPECT_EQ(psWriteDefaultFile(&opts), -1);
  }
  EXPECT_EQ(dir.read(kOptionsFileName), "CGIURL=/old\n");
  EXPECT_EQ(trace.text(), "(psopts, N) Unable to open options file " + dir.file(kOptionsFileName));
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
  // A directory at the path makes removal fail, which is the case that gets reported.
  ASSERT_EQ(mkdir(dir.file(kOptionsFileName).c_str(), 0755), 0);
  vztest::TraceCapture trace;
  psDeleteDefaultFile();
  EXPECT_EQ(trace.text(), "(psopts, N) Remove command failed!\n");
}

}  // namespace
