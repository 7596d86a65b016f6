// The tests' FastCGI client: its encoder against its decoder, its decoder against broken
// streams, and the whole client against an independent FastCGI server (fcgiwrap running a shell
// script), which also checks the encoding of long lengths and of records cut anywhere.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/fastcgi_client.h"
#include "support/resident_process.h"
#include "support/tempdir.h"

namespace {

using vztest::FcgiParams;

TEST(FastcgiEncoding, RequestRoundTripsWithLongLengthsAndSplitRecords) {
  // 70,000 bytes exceeds the 65,535 bytes a record's 16-bit content length can hold, and the
  // 200-byte name needs the four-byte length form.
  const std::string big(70000, 'v');
  const std::string longName(200, 'N');
  const FcgiParams params = {{"REQUEST_METHOD", "POST"}, {"EMPTY", ""}, {longName, "x"},
                             {"BIG", big}, {"LAST", std::string(127, 'z')}};
  const std::string body(140000, 'b');
  const std::string wire = vztest::encodeFcgiRequest(params, body);

  // The first record: version 1, BEGIN_REQUEST of request 1, responder, no flags.
  ASSERT_GE(wire.size(), 16u);
  EXPECT_EQ(wire.substr(0, 16), std::string("\x01\x01\x00\x01\x00\x08\x00\x00"
                                            "\x00\x01\x00\x00\x00\x00\x00\x00", 16));
  const vztest::FcgiDecodedRequest req = vztest::decodeFcgiRequest(wire);
  ASSERT_TRUE(req.ok) << req.error;
  EXPECT_EQ(req.requestId, 1);
  EXPECT_EQ(req.role, vztest::kFcgiResponder);
  EXPECT_EQ(req.flags, 0);
  EXPECT_EQ(req.params, params);
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.paramsRecords, 2u);  // the 70,000-byte value does not fit one record
  // 140,000 body bytes need at least three records of at most 65,535 content bytes each: 65,535 +
  // 65,535 + 8,930.
  EXPECT_EQ(req.stdinRecords, 3u);

  // Lengths: one byte up to 127, four bytes with the top bit set from 128.
  EXPECT_EQ(vztest::fcgiLength(127), "\x7f");
  EXPECT_EQ(vztest::fcgiLength(128), std::string("\x80\x00\x00\x80", 4));
  // 70,000 is 0x11170; written as four big-endian bytes with the top bit set, that gives 80 01 11
  // 70.
  EXPECT_EQ(vztest::fcgiLength(70000), std::string("\x80\x01\x11\x70", 4));
  // The name length 1 fits one byte, while the value length 130 (0x82) needs the four-byte form 80
  // 00 00 82.
  EXPECT_EQ(vztest::fcgiNameValue("A", longName.substr(0, 130)),
            std::string("\x01\x80\x00\x00\x82", 5) + "A" + longName.substr(0, 130));
  // The hostile forms write what they are told, even a long form of a short length.
  EXPECT_EQ(vztest::fcgiRawNameValue(5, vztest::FcgiLengthForm::Long, 0x7fffffff,
                                     vztest::FcgiLengthForm::Long, "ab"),
            std::string("\x80\x00\x00\x05\xff\xff\xff\xff", 8) + "ab");
  // The short form keeps the byte as given: 200 becomes 0xC8, whose set top bit a decoder would
  // take as the start of a four-byte length.
  EXPECT_EQ(vztest::fcgiRawLength(200, vztest::FcgiLengthForm::Short), "\xc8");
}

TEST(FastcgiDecoding, ResponseRoundTripsInPiecesOfAnySize) {
  const std::string out = "Status: 200 OK\r\n\r\n" + std::string(70000, 'o');
  const std::string wire = vztest::encodeFcgiResponse(out, "trace\n", 3, 0);
  // Pieces of 1 and 7 bytes split headers and contents at shifting places, 8 matches the header
  // size, and wire.size() feeds everything in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8}, wire.size()}) {
    vztest::FcgiResponseDecoder decoder;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      decoder.feed(std::string_view(wire).substr(at, piece));
    }
    // The failure message names the piece size, so a decoder that only completes on particular
    // boundaries is identified.
    ASSERT_EQ(decoder.finish(), vztest::FcgiResponseDecoder::State::Done) << piece;
    const vztest::FcgiResponse& r = decoder.response();
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "trace\n");
    EXPECT_EQ(r.appStatus, 3u);
    EXPECT_EQ(r.protocolStatus, 0);
    EXPECT_TRUE(r.outEnded && r.errEnded);
    EXPECT_EQ(r.trailingBytes, 0u);
  }
  // Four distinct bytes catch an application status assembled in a different byte order than the
  // encoder wrote it.
  EXPECT_EQ(vztest::decodeFcgiResponse(vztest::encodeFcgiResponse("", "", 0x01020304, 3)).appStatus,
            0x01020304u);
}

TEST(FastcgiDecoding, BrokenStreamsFailWithAReason) {
  const std::string good = vztest::encodeFcgiResponse("hello", "", 0);
  std::string badVersion = good;
  // The version is the first header byte, so this breaks the very first record.
  badVersion[0] = 2;
  // The empty STDOUT record ends the stream, which makes the following "b" record content after
  // the end.
  std::string afterEnd = vztest::fcgiRecord(vztest::kFcgiStdout, "a") +
                         vztest::fcgiRecord(vztest::kFcgiStdout, "") +
                         vztest::fcgiRecord(vztest::kFcgiStdout, "b");
  // good.size() - 16 drops a whole END_REQUEST record (an 8-byte header and an 8-byte body), while
  // - 1 drops only its last byte.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in a header", good.substr(0, 5)},
      {"cut in a record's content", good.substr(0, 10)},
      {"cut before END_REQUEST", good.substr(0, good.size() - 16)},
      {"cut in END_REQUEST", good.substr(0, good.size() - 1)},
      {"version 2", badVersion},
      {"another request", vztest::fcgiRecord(vztest::kFcgiStdout, "x", 2)},
      {"a record type a client never receives", vztest::fcgiRecord(vztest::kFcgiParams, "x")},
      {"END_REQUEST too short", vztest::fcgiRecord(vztest::kFcgiEndRequest, "1234")},
      {"content after the end of STDOUT", afterEnd},
  };
  for (const auto& c : cases) {
    const vztest::FcgiResponse r = vztest::decodeFcgiResponse(c.bytes);
    EXPECT_FALSE(r.complete) << c.what;
    // Each case must fail both ways, not complete and with a reason, so a failure that gives no
    // reason still counts against the decoder.
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
  // Cut at every byte, the answer is never taken for a whole one.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // n stops one short of the whole, so every proper prefix, the empty one included, must be
    // incomplete.
    EXPECT_FALSE(vztest::decodeFcgiResponse(good.substr(0, n)).complete) << n;
  }
}

// fcgiwrap with a listening socket as standard input runs the script SCRIPT_FILENAME names for
// each request.
class AgainstFcgiwrap : public ::testing::Test {
 protected:
  static constexpr const char* kFcgiwrap = "/usr/sbin/fcgiwrap";

  void SetUp() override {
    // Machines without fcgiwrap skip these tests instead of failing them.
    if (access(kFcgiwrap, X_OK) != 0) GTEST_SKIP() << "fcgiwrap is not installed";
    // The script prints its fields separated by |, so an unset MID or BIG shows as adjacent bars,
    // as in "POST|a=1|||xy".
    dir_.write("echo.sh",
               "#!/bin/sh\n"
               // fcgiwrap writes the whole body before it reads any output: read it first.
               "body=$(head -c \"${CONTENT_LENGTH:-0}\")\n"
               "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "printf '%s|%s|%s|%s|%s' \"$REQUEST_METHOD\" \"$QUERY_STRING\" \"$MID\" \"$BIG\" \"$body\"\n"
               "echo 'from the script' >&2\n");
    chmod(dir_.file("echo.sh").c_str(), 0755);
    process_ = std::make_unique<vztest::ResidentProcess>(
        kFcgiwrap, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // A fatal failure in SetUp keeps the test body from running against a process that never
    // started.
    ASSERT_TRUE(process_->started());
  }

  // CONTENT_LENGTH is derived from the body, so the script's head -c reads exactly the bytes sent.
  FcgiParams params(const std::string& body) const {
    return {{"SCRIPT_FILENAME", dir_.file("echo.sh")},
            {"REQUEST_METHOD", "POST"},
            {"QUERY_STRING", "a=1"},
            {"CONTENT_LENGTH", std::to_string(body.size())}};
  }

  // dir_ is declared before process_ and is therefore destroyed after it, so the script stays on
  // disk while fcgiwrap may still run it.
  vztest::TempDir dir_;
  std::unique_ptr<vztest::ResidentProcess> process_;
};

TEST_F(AgainstFcgiwrap, ServesRequestsOneAfterAnotherAndStops) {
  const std::string body(100000, 'p');
  FcgiParams big = params(body);
  big.emplace_back("MID", std::string(200, 'm'));  // a four-byte length below 256
  // BIG takes the parameters past one record's 65,535 content bytes, so they must span records.
  big.emplace_back("BIG", std::string(70000, 'v'));
  const vztest::FcgiRun first = process_->request(big, body);
  ASSERT_TRUE(first.complete) << first.protocolError;
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "Content-Type: text/plain\r\n\r\nPOST|a=1|" + std::string(200, 'm') + "|" +
                           std::string(70000, 'v') +
                           "|" + body);
  // A second request on the same process shows that it keeps serving; without MID and BIG, those
  // fields come back empty.
  const vztest::FcgiRun second = process_->request(params("xy"), "xy");
  ASSERT_TRUE(second.complete) << second.protocolError;
  EXPECT_EQ(second.out, "Content-Type: text/plain\r\n\r\nPOST|a=1|||xy");
  const vztest::ResidentStop stopped = process_->stop();
  EXPECT_FALSE(stopped.killed);
  EXPECT_NE(stopped.status, -1);
  // The script's standard error is expected in what stop() collects, not in either request's
  // output.
  EXPECT_NE(stopped.err.find("from the script"), std::string::npos) << stopped.err;
  // Once stopped, the process accepts no connection for a further request.
  EXPECT_FALSE(process_->request(params(""), "").connected);
}

TEST_F(AgainstFcgiwrap, RequestCutAtEveryByteIsServedTheSame) {
  const std::string wire = vztest::encodeFcgiRequest(params("xy"), "xy");
  // k covers every interior byte, including those inside headers and length prefixes, with a 1 ms
  // pause at the split.
  for (std::size_t k = 1; k < wire.size(); ++k) {
    vztest::FcgiRequestOptions options;
    options.splitAt = k;
    options.pauseMs = 1;
    options.timeoutMs = 5000;
    const vztest::FcgiRun run = process_->requestRaw(wire, options);
    ASSERT_TRUE(run.complete) << "cut at " << k << ": " << run.protocolError;
    ASSERT_EQ(run.out, "Content-Type: text/plain\r\n\r\nPOST|a=1|||xy") << "cut at " << k;
  }
}

TEST_F(AgainstFcgiwrap, AnUnfinishedRequestEndsAtTheTimeLimit) {
  const std::string wire = vztest::encodeFcgiRequest(params("xy"), "xy");
  vztest::FcgiRequestOptions options;
  options.timeoutMs = 300;
  // Without its final 8 bytes the request never completes, so the run ends at the 300 ms limit
  // with no status.
  const vztest::FcgiRun run = process_->requestRaw(wire.substr(0, wire.size() - 8), options);
  EXPECT_TRUE(run.timedOut);
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(run.status, -1);
}

}  // namespace
