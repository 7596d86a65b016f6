// The session descriptor, openSession end to end and the enciphered command exchange, against a
// scripted server over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session/command_exchange.h"
#include "session/session.h"
#include "session/session_abort.h"
#include "session/verb_framing.h"
#include "support/scripted_peer.h"
#include "support/tracecapture.h"

namespace {

using vztest::Bytes;
using vztest::TraceCapture;
using vztest::hexOf;
using vztest::Millis;
using vztest::RefusingPort;
using vztest::ScriptedPeer;
using vztest::SessionPtr;
using vztest::Step;
namespace step = vztest::step;

// Repeats the alphabet, so for n = 28 the bytes are A to Z, then A, B; a piece placed at the wrong
// offset shows up as a mismatch unless the shift is a multiple of 26.
Bytes pagePattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>('A' + i % 26);
  return b;
}

// A session opened through openSession against `peer` with ID "admin" and password "secret".
SessionPtr openReady(const ScriptedPeer& peer, int* rc) {
  // The host, ID and password are passed as writable arrays because openSession takes non-const
  // pointers; the EBCDIC test shows that the password array is rewritten in place.
  SessionPtr s(createSession());
  char host[] = "127.0.0.1";
  std::string port = peer.portText();
  char id[] = "admin";
  char password[] = "secret";
  *rc = openSession(s.get(), host, port.data(), id, password);
  return s;
}

// A new descriptor starts idle, insecure and unconnected, with no termination reason, empty server
// name and error text, and a verb buffer of exactly 512 zero bytes.
TEST(CreateSession, FreshDescriptor) {
  SessionPtr s(createSession());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->termReason, 0);
  EXPECT_EQ(s->sessionState, kStateIdle);
  ASSERT_EQ(s->verbBufLen, 512);
  EXPECT_EQ(std::vector<unsigned char>(s->verbBuf, s->verbBuf + 512), Bytes(512, 0));
  EXPECT_STREQ(s->serverName, "");
  EXPECT_STREQ(s->tcpErrorText, "");
  EXPECT_EQ(s->secure, 0);
  EXPECT_EQ(s->link.connection, nullptr);
}

// The peer's script runs the whole opening, answers one command with a 2048-byte page, then
// expects the three bytes of BYE and the end of the connection.
TEST(OpenSession, EndToEndWithCommandPageAndFarewell) {
  const Bytes page = pagePattern(2048);
  ScriptedPeer peer(step::openToReady() +
                    std::vector<Step>{step::command("GET /index.html", "", page), step::bye(),
                                      step::expectEof()});
  // -99 is not a return code, so an rc that openReady never set would fail the check below.
  int rc = -99;
  TraceCapture trace;
  SessionPtr s = openReady(peer, &rc);
  ASSERT_EQ(rc, SM_RC_OK);
  EXPECT_EQ(s->sessionState, kStateReady);
  EXPECT_EQ(s->secure, 1);
  EXPECT_STREQ(s->serverName, "127.0.0.1");
  EXPECT_EQ(std::string(s->serverPort), peer.portText());

  const std::string cmd = "GET /index.html";
  ASSERT_EQ(sendCmdToServer(s.get(), cmd.c_str(), static_cast<int>(cmd.size())), SM_RC_OK);
  // A negative start value shows that getCmdReturnCode wrote the announced size.
  int32_t size = -5;
  ASSERT_EQ(getCmdReturnCode(s.get(), &size), 0);
  ASSERT_EQ(size, 2048);
  // One byte more than the page, filled with 0xEE, so that the check on buf[2048] proves
  // getCmdOutput zero-terminates right after the data.
  Bytes buf(2048 + 1, 0xEE);
  ASSERT_EQ(getCmdOutput(s.get(), buf.data(), size), 2048);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), page);
  EXPECT_EQ(buf[2048], 0);
  ASSERT_EQ(sendCmdToServer(s.get(), "BYE", 3), SM_RC_OK);
  EXPECT_EQ(closeSession(s.get()), 0);
  EXPECT_EQ(s->termReason, kTermOrderly);

  // finish collects what the peer read; the message at index 1 is the one that carries the ID
  // after the length byte.
  const auto& st = peer.finish();
  EXPECT_EQ(st.error, "");  // BYE was exactly three bytes, then the connection closed
  ASSERT_GE(st.captured.size(), 2u);
  // The ID goes out as given: never upper-cased.
  EXPECT_EQ(hexOf(st.captured[1]), "00 0F 5E A5 00 00 00 00 05 61 64 6D 69 6E 00");
  for (const char* line : {"Opening session to 127.0.0.1:", "Sending Identify message.\n",
                           "Starting the proxy session.\n", "Going secure.\n",
                           "Sending command to the server (GET /index.html).\n",
                           "server response is (RC_OK 2048)\n"}) {
    EXPECT_TRUE(trace.has(std::string("(smsess, N) ") + line)) << line;
  }
  // The password must appear in no trace line, in either case.
  const std::string all = trace.text();
  EXPECT_EQ(all.find("SECRET"), std::string::npos);
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

// For an EBCDIC server the session sets convertText, and the caller's own password array holds the
// translated, upper-cased text after the call.
TEST(OpenSession, EbcdicServerGetsTranslatedIdAndUpperCasedPassword) {
  ScriptedPeer peer(step::openToReady(step::AuthServer{.password = "secret", .ebcdic = true},
                                      0x16));
  SessionPtr s(createSession());
  char host[] = "127.0.0.1";
  std::string port = peer.portText();
  char id[] = "admin";
  char password[] = "secret";
  ASSERT_EQ(openSession(s.get(), host, port.data(), id, password), SM_RC_OK);
  EXPECT_EQ(s->convertText, 1);
  // "admin" in EBCDIC, lower case kept; the password became EBCDIC "SECRET".
  EXPECT_EQ(hexOf(peer.finish().captured.at(1)), "00 0F 5E A5 00 00 00 00 05 81 84 94 89 95 00");
  EXPECT_EQ(hexOf(Bytes(password, password + 6)), "E2 C5 C3 D9 C5 E3");
}

// Each row scripts the server up to the step that fails. A termReason of 0 means the failure
// leaves the reason as createSession set it.
TEST(OpenSession, FailuresAtEachStep) {
  struct Row {
    const char* name;
    std::vector<Step> script;
    int rc;
    int termReason;
  };
  const Row rows[] = {
      {"no proxy agent",
       {step::expectVerb(), step::identifyReply(0x15, 0xFD), step::expectVerb(), step::expectEof()},
       SM_RC_NO_PROXY_SUPPORT, kTermOrderly},
      {"ID unknown", {step::expectVerb(), step::identifyReply(), step::expectVerb(),
                      step::startReply(3)}, SM_RC_UNKNOWN_ID, 0},
      {"server holds another password",
       {step::expectVerb(), step::identifyReply(), step::expectVerb(), step::startReply(0),
        step::authA1A2(step::AuthServer{.password = "other"})},
       SM_RC_PASSWORD_MISMATCH, kTermProtocol},
      {"authentication refused",
       step::openToReady(step::AuthServer{.resultByte = 0}), SM_RC_ACCESS_DENIED, 0},
      {"server closes after identify", {step::expectVerb(), step::identifyReply()},
       SM_RC_SESSION_ERROR, kTermConnectionLost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedPeer peer(r.script);
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(s->termReason, r.termReason);
    // No failure may leave the session in the ready state.
    EXPECT_NE(s->sessionState, kStateReady);
    // Commands are refused on a session that never became ready, and nothing is sent.
    EXPECT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_COMM_ERROR);
    // The session is destroyed before finish, so the peer sees the connection close before its
    // script is judged.
    s.reset();
    EXPECT_EQ(peer.finish().error, "");
  }
}

// A null session is refused at once, without any trace line.
TEST(OpenSession, NullSessionAndRefusedConnection) {
  char host[] = "127.0.0.1";
  char port[16];
  char id[] = "admin";
  char password[] = "secret";
  {
    TraceCapture trace;
    EXPECT_EQ(openSession(nullptr, host, port, id, password), SM_RC_SESSION_ERROR);
    EXPECT_EQ(trace.text(), "");
  }
  // A bound port nobody listens on refuses.
  const RefusingPort refusing;
  // Copies the refusing port's text into the fixed 16-byte port array used by the second call.
  std::snprintf(port, sizeof port, "%s", refusing.port().c_str());

  SessionPtr s(createSession());
  TraceCapture trace;
  EXPECT_EQ(openSession(s.get(), host, port, id, password), SM_RC_SESSION_ERROR);
  // The expected error text names the host and port exactly as they were passed in.
  const std::string message = std::string("Connection to 127.0.0.1 port ") + port + " was refused.\n";
  EXPECT_EQ(std::string(s->tcpErrorText), message);
  EXPECT_TRUE(trace.has("(smsess, N)Tcp Session Error -> " + message + ".\n"))
      << trace.text();
  EXPECT_TRUE(trace.has("(smsess, N) Unable to open session. rc = -1\n"));
}

// 300 host characters are cut to 255 in serverName and 40 port characters to 24 in serverPort,
// while the resolver error quotes all 300 characters of the name as given.
TEST(OpenSession, LongHostAndPortAreCutIntoTheDescriptor) {
  SessionPtr s(createSession());
  std::string host(300, 'h');
  std::string port(40, '1');
  char id[] = "admin";
  char password[] = "secret";
  EXPECT_EQ(openSession(s.get(), host.data(), port.data(), id, password), SM_RC_SESSION_ERROR);
  EXPECT_EQ(std::string(s->serverName), std::string(255, 'h'));
  EXPECT_EQ(std::string(s->serverPort), std::string(24, '1'));
  EXPECT_EQ(std::string(s->tcpErrorText), "Unable to resolve hostname " + std::string(300, 'h'));
}

// Both ways end the same for the peer: its only remaining step is the end of the connection, so
// destroying a session sends nothing, whether or not closeSession ran first.
TEST(DestroySession, AbortsAnOpenConnectionAndReleasesAClosedOne) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed first" : "never closed");
    ScriptedPeer peer(step::openToReady() + std::vector<Step>{step::expectEof()});
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    ASSERT_EQ(rc, SM_RC_OK);
    if (closeFirst) {
      closeSession(s.get());
      EXPECT_EQ(s->termReason, kTermOrderly);
    }
    s.reset();
    EXPECT_EQ(peer.finish().error, "");  // connection closed with nothing sent on it
  }
}

// 777 marks a size that convertRespToRc did not write. The rows show that the number is read with
// any sign and stops at the first non-digit: "+7xyz" gives 7 and "x" gives 0. Values beyond the
// range are clamped, so 99999999999 gives INT32_MAX. An unknown name still writes the size but
// returns SM_RC_FAILED.
TEST(CommandRc, ConvertRespToRcRows) {
  struct Row {
    const char* text;
    int rc;
    int32_t size;  // expected page size; 777 = untouched
  };
  const Row rows[] = {
      {"RC_OK 1834", 0, 1834},
      {"RC_NOTFOUND 0", 1, 0},
      {"RC_NOMEMORY", -23, 777},
      {"RC_NOTXN 12", -34, 12},  // not RC_NOTFOUND
      {"RC_OKAY 5", 0, 5},       // compared over the name's length only
      {"RC_OK   -42", 0, -42},
      {"RC_OK +7xyz", 0, 7},
      {"RC_OK x", 0, 0},
      {"RC_OK 99999999999", 0, INT32_MAX},
      {"RC_BADOLDPSWD 1", -45, 1},
      {"NOSUCH 3", SM_RC_FAILED, 3},
      {"", SM_RC_FAILED, 777},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string text = r.text;
    int32_t size = 777;
    EXPECT_EQ(convertRespToRc(text.data(), &size), r.rc);
    EXPECT_EQ(size, r.size);
  }
}

// A ready session whose peer sends `reply` raw after reading the 5-byte command "GET /".
struct ReturnCodeRow {
  std::string name;
  // An empty reply means the peer sends nothing at all and only closes the connection.
  Bytes reply;  // the peer closes after it
  int rc;
  int32_t size;  // 777 = untouched
  int termReason;
  // nullptr means the row checks no trace line.
  const char* trace;
};

// Unlike convertRespToRc on its own, getCmdReturnCode leaves the size at 777 when the name is
// unknown. It also refuses texts longer than 255 characters and the sizes -1 and INT32_MAX as
// protocol errors.
TEST(CommandRc, ReturnCodeTextsFromTheServer) {
  auto text = [](const std::string& t) {
    Bytes b = vztest::bytesOf(t);
    b.push_back(0);
    return b;
  };
  // "RC_OK 7" is 7 characters, and 248 more make 255, the longest text accepted. One more
  // character turns it into a protocol error.
  const std::string exact = "RC_OK 7" + std::string(248, 'x');  // 255 characters: kept
  const ReturnCodeRow rows[] = {
      {"ok", text("RC_OK 5"), 0, 5, 0, "server response is (RC_OK 5)\n"},
      {"empty text", text(""), 0, 777, 0, "Server did not send a return code to the command.\n"},
      {"first byte missing", {}, SM_RC_FAILED, 777, 0,
       "Connection droped while receiving response\n"},
      {"cut inside the text", vztest::bytesOf("RC_O"), SM_RC_FAILED, 777, kTermConnectionLost,
       "Connection droped while receiving response\n"},
      {"255 characters", text(exact), 0, 7, 0, nullptr},
      {"256 characters", text(exact + "y"), SM_RC_FAILED, 777, kTermProtocol, nullptr},
      {"2000 characters", text("RC_OK 1 " + std::string(1992, 'z')), SM_RC_FAILED, 777,
       kTermProtocol, nullptr},
      {"negative size", text("RC_OK -1"), SM_RC_FAILED, 777, kTermProtocol, nullptr},
      {"size INT32_MAX", text("RC_OK 2147483647"), SM_RC_FAILED, 777, kTermProtocol, nullptr},
      {"size INT32_MAX - 1", text("RC_OK 2147483646"), 0, INT32_MAX - 1, 0, nullptr},
      {"unknown name: the size is left as it was", text("RC_WHATEVER 12"), SM_RC_FAILED, 777, 0,
       nullptr},
  };
  // Each row gets its own peer, which first reads the five command bytes of "GET /". The trace
  // capture starts only after the send, so it holds only the lines written while the return code
  // is read.
  for (const ReturnCodeRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Step> script = step::openToReady();
    script.push_back(step::expectBytes(5));
    if (!r.reply.empty()) script.push_back(step::send(r.reply));
    ScriptedPeer peer(script);
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    ASSERT_EQ(rc, SM_RC_OK);
    ASSERT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_OK);
    TraceCapture trace;
    int32_t size = 777;
    EXPECT_EQ(getCmdReturnCode(s.get(), &size), r.rc);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(s->termReason, r.termReason);
    if (r.trace != nullptr) {
      EXPECT_TRUE(trace.has(std::string("(smsess, N) ") + r.trace)) << trace.text();
    }
    EXPECT_EQ(peer.finish().error, "");
  }
}

// What each receive of the page was asked for and what it delivered.
std::vector<std::pair<int, int>> receives;
// A plain function, because it is stored in the link's receive slot and so cannot capture state.
// It records into the global vector, and the test installs it only after the return code has been
// read, so the vector holds only the page's receives.
int recordingReceive(TcpConn* conn, unsigned char* buffer, int length) {
  const int got = tcpRecv(conn, buffer, length);
  receives.emplace_back(length, got);
  return got;
}

// The rows cover 3000 bytes sent whole, the same 3000 bytes in pieces of 700, and a page smaller
// than one receive.
TEST(CommandOutput, PageReadInPartsOfAtMost1024AndInPieces) {
  struct Row {
    std::size_t size;
    std::size_t piece;  // the server sends the page in pieces of this size
  };
  for (const Row r : {Row{3000, 3000}, Row{3000, 700}, Row{5, 5}}) {
    SCOPED_TRACE(std::to_string(r.size) + " in " + std::to_string(r.piece));
    const Bytes page = pagePattern(r.size);
    // The page's enciphered bytes come from the command step; to send them in pieces the step
    // sends only the return code here and the test's own step sends the page.
    std::vector<Step> script = step::openToReady();
    // The step reads the command and sends "RC_OK n" with its zero byte. It then enciphers the
    // page with the session key the peer agreed and sends it in pieces 10 ms apart, so that the
    // receives see short reads.
    script.push_back([&page, piece = r.piece](const vztest::PeerIo& io, vztest::PeerState& st) {
      Bytes cmd;
      if (!io.read(&cmd, 5)) return false;
      Bytes reply = vztest::bytesOf("RC_OK " + std::to_string(page.size()));
      reply.push_back(0);
      Bytes enciphered = page;
      DesKeyHandle h = nullptr;
      if (desOpenKey(st.sessionKey, &h) != 0) return false;
      desEncodeData(h, kDesEncipher, kDesIv, enciphered.data(), static_cast<int>(page.size()));
      desCloseKey(h);
      if (!io.write(reply)) return false;
      return step::sendInPieces(enciphered, piece, Millis(10))(io, st);
    });
    ScriptedPeer peer(script);
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    ASSERT_EQ(rc, SM_RC_OK);
    ASSERT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_OK);
    int32_t size = 0;
    ASSERT_EQ(getCmdReturnCode(s.get(), &size), 0);
    ASSERT_EQ(size, static_cast<int32_t>(r.size));
    s->link.receive = recordingReceive;
    receives.clear();
    Bytes buf(r.size + 1, 0xEE);
    ASSERT_EQ(getCmdOutput(s.get(), buf.data(), size), size);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), page);
    EXPECT_EQ(buf[r.size], 0);
    // Each receive asks for 1024 bytes or what is still missing, whichever is less: 1024, 1024
    // and 952 for 3000 bytes that arrive whole, more receives when they arrive in pieces.
    int missing = size;
    for (const auto& [ask, got] : receives) {
      EXPECT_EQ(ask, std::min(1024, missing));
      missing -= got;
    }
    // Zero means the receives delivered exactly the page, with no bytes lost or read twice.
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(peer.finish().error, "");
  }
}

// 3000 bytes are announced but only 100 arrive before the peer closes. The failed read takes the
// session back to idle, after which sends and reads are refused with SM_RC_COMM_ERROR and return
// codes with SM_RC_FAILED.
TEST(CommandOutput, StreamFailureEndsTheSession) {
  std::vector<Step> script = step::openToReady();
  script.push_back(step::expectBytes(5));
  script.push_back(step::send(vztest::bytesOf(std::string("RC_OK 3000") + '\0')));
  script.push_back(step::send(Bytes(100, 0x42)));  // then the peer closes
  ScriptedPeer peer(script);
  int rc = -99;
  SessionPtr s = openReady(peer, &rc);
  ASSERT_EQ(rc, SM_RC_OK);
  ASSERT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_OK);
  int32_t size = 0;
  ASSERT_EQ(getCmdReturnCode(s.get(), &size), 0);
  Bytes buf(static_cast<std::size_t>(size) + 1);
  TraceCapture trace;
  EXPECT_EQ(getCmdOutput(s.get(), buf.data(), size), SM_RC_FAILED);
  EXPECT_TRUE(trace.has("(smsess, N) Problem with TCP/IP Stream\n"));
  EXPECT_EQ(s->termReason, kTermConnectionLost);
  EXPECT_EQ(s->sessionState, kStateIdle);
  EXPECT_EQ(sendCmdToServer(s.get(), "BYE", 3), SM_RC_COMM_ERROR);
  EXPECT_EQ(getCmdOutput(s.get(), buf.data(), size), SM_RC_COMM_ERROR);
  EXPECT_EQ(getCmdReturnCode(s.get(), &size), SM_RC_FAILED);
}

// Bytes that could not be deciphered never pass for the page: they are cleared and the read
// fails.
TEST(CommandOutput, APageThatCannotBeDecipheredIsNoPage) {
  // A session from createSession never went ready; clearing secure only states the missing key
  // outright.
  SessionPtr s(createSession());
  ASSERT_TRUE(s);
  Bytes data = vztest::bytesOf("enciphered bytes");
  data.push_back(0xEE);
  s->secure = 0;  // no session key
  TraceCapture trace;
  // The length leaves out the 0xEE byte, yet the whole buffer must end up zero: the byte just past
  // the data is cleared as well.
  EXPECT_EQ(decodeData(s.get(), data.data(), static_cast<int>(data.size()) - 1), -1);
  EXPECT_EQ(data, Bytes(data.size(), 0));
  EXPECT_TRUE(
      trace.has("(smsess, N) The connection is not secure, yet in the ready state...what?\n"));
}

// The peer is finished right after the opening, so the failures below come from the session's own
// checks and from the connection, not from the server.
TEST(CommandSend, FailuresOnAReadySession) {
  ScriptedPeer peer(step::openToReady());
  int rc = -99;
  SessionPtr s = openReady(peer, &rc);
  ASSERT_EQ(rc, SM_RC_OK);
  EXPECT_EQ(peer.finish().error, "");
  {
    TraceCapture trace;
    // A ready session without security is refused without setting a termination reason. Secure is
    // restored afterwards so that the next check reaches the connection.
    s->secure = 0;
    EXPECT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_SESSION_ERROR);
    EXPECT_TRUE(
        trace.has("(smsess, N) The connection is not secure, yet in the ready state...what?\n"));
    s->secure = 1;
    EXPECT_EQ(s->termReason, 0);
  }
  TraceCapture trace;
  // After the abort the send fails on the connection itself, which marks the session as having
  // lost it.
  tcpAbort(s->link.connection);  // the connection fails underneath
  EXPECT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_SESSION_ERROR);
  EXPECT_TRUE(trace.has("(smsess, N) Connection droped while sending command\n"));
  EXPECT_EQ(s->termReason, kTermConnectionLost);
}

// Opening again on a descriptor that holds a connection (a reopen to the stored server, also
// after the session ended) closes and releases the old connection first and starts a fresh
// session. The peer serves one connection at a time, so it reaches the second only once the
// first is closed.
TEST(OpenSession, OpeningAgainReleasesTheOldConnection) {
  // The peer serves connection after connection here. Null host and port make openSession reuse
  // the stored server, and the loop waits up to 300 × 10 ms for the peer to count the second
  // connection.
  for (const bool endedFirst : {false, true}) {
    SCOPED_TRACE(endedFirst ? "after the session ended" : "on a live session");
    ScriptedPeer peer(step::openToReady() + std::vector<Step>{step::expectEof()},
                      {.timeout = Millis(1500), .serveForever = true});
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    ASSERT_EQ(rc, SM_RC_OK);
    if (endedFirst) closeSession(s.get());
    char id[] = "admin";
    char password[] = "secret";
    EXPECT_EQ(openSession(s.get(), nullptr, nullptr, id, password), SM_RC_OK);
    EXPECT_EQ(s->sessionState, kStateReady);
    EXPECT_EQ(s->termReason, 0);
    s.reset();
    for (int i = 0; i < 300 && peer.served() < 2; ++i) std::this_thread::sleep_for(Millis(10));
    EXPECT_EQ(peer.served(), 2);
    EXPECT_EQ(peer.failures(), 0);
  }
}

// Opening again that fails before the logon (here: the new server refuses) keeps no key of the
// session before it in the descriptor.
TEST(OpenSession, FailedOpeningAgainKeepsNoOldSessionKey) {
  // The first opening leaves a key different from a value-initialized DesKey. The failed reopen
  // must reset the key to that value and clear secure.
  ScriptedPeer peer(step::openToReady() + std::vector<Step>{step::expectEof()});
  int rc = -99;
  SessionPtr s = openReady(peer, &rc);
  ASSERT_EQ(rc, SM_RC_OK);
  ASSERT_NE(s->sessionKey, DesKey{});
  const RefusingPort refusing;
  char host[] = "127.0.0.1";
  std::string port = refusing.port();
  char id[] = "admin";
  char password[] = "secret";
  EXPECT_EQ(openSession(s.get(), host, port.data(), id, password), SM_RC_SESSION_ERROR);
  EXPECT_EQ(s->sessionKey, DesKey{});
  EXPECT_EQ(s->secure, 0);
  EXPECT_EQ(peer.finish().error, "");  // the old connection was closed
}

// getCmdPage grows its buffer with the bytes that arrive; the whole page comes back deciphered
// and terminated, and a page cut short gives nothing.
TEST(CommandOutput, PageBufferGrowsWithThePage) {
  // The rows are a page much larger than one receive, a tiny page, and 3000 announced with only
  // 100 sent, which must fail.
  struct Row {
    std::size_t announced, sent;
    int result;
  };
  for (const Row r : {Row{200000, 200000, 200000}, Row{7, 7, 7}, Row{3000, 100, SM_RC_FAILED}}) {
    SCOPED_TRACE(std::to_string(r.announced) + " announced, " + std::to_string(r.sent) + " sent");
    const Bytes page = pagePattern(r.announced);
    std::vector<Step> script = step::openToReady();
    script.push_back([&page, r](const vztest::PeerIo& io, vztest::PeerState& st) {
      Bytes cmd;
      if (!io.read(&cmd, 5)) return false;
      Bytes reply = vztest::bytesOf("RC_OK " + std::to_string(r.announced));
      reply.push_back(0);
      Bytes enciphered = page;
      DesKeyHandle h = nullptr;
      if (desOpenKey(st.sessionKey, &h) != 0) return false;
      desEncodeData(h, kDesEncipher, kDesIv, enciphered.data(), static_cast<int>(page.size()));
      desCloseKey(h);
      // The return code and the first `sent` enciphered bytes go out in one write; then the script
      // ends and the peer closes.
      reply.insert(reply.end(), enciphered.begin(),
                   enciphered.begin() + static_cast<std::ptrdiff_t>(r.sent));
      return io.write(reply);
    });
    ScriptedPeer peer(script);
    int rc = -99;
    SessionPtr s = openReady(peer, &rc);
    ASSERT_EQ(rc, SM_RC_OK);
    ASSERT_EQ(sendCmdToServer(s.get(), "GET /", 5), SM_RC_OK);
    int32_t size = 0;
    ASSERT_EQ(getCmdReturnCode(s.get(), &size), 0);
    // A non-null value that getCmdPage cannot leave alone: on failure it must set the pointer to
    // null.
    unsigned char* got = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(getCmdPage(s.get(), size, &got), r.result);
    if (r.result > 0) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(Bytes(got, got + size), page);
      EXPECT_EQ(got[size], 0);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(s->termReason, kTermConnectionLost);
    }
    // The page is released with std::free on both paths, since getCmdPage leaves null on failure.
    std::free(got);
  }
}

}  // namespace
