// Verb framing, the identify and start verbs and the authentication, against a scripted server
// over loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "session/logon.h"
#include "session/proxy_verbs.h"
#include "session/session_abort.h"
#include "session/verb_framing.h"
#include "support/scripted_peer.h"
#include "support/tracecapture.h"

namespace {

using vztest::Bytes;
using vztest::TraceCapture;
using vztest::hexOf;
using vztest::Millis;
using vztest::ScriptedPeer;
using vztest::Step;
namespace step = vztest::step;

// Byte i is (i * 7 + 3) cut to eight bits, so i = 0 gives 3, i = 1 gives 10 and i = 37 gives 262 -
// 256 = 6; a body that varies byte by byte makes a dropped, repeated or shifted byte fail the
// whole-verb comparisons below.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

// A verb of `total` bytes with a short header and a patterned body.
Bytes verbOfLength(int total, unsigned char code = 0x30) {
  // Only total - 4 body bytes are made; the tests expect the received length to equal total, so
  // the four-byte short header added by step::verb makes up the rest, e.g. verbOfLength(513)
  // carries 509 body bytes.
  return step::verb(code, pattern(static_cast<std::size_t>(total - 4)));
}

// Builds a 12-byte extended header (magic 0xA5 at byte 3, big-endian code at 4..7 and length at
// 8..11) followed by bodyBytes counting bytes. The length field is written as given and never
// checked against bodyBytes, so violation rows can declare 12, 65537 or 2^32 - 1 with no body
// behind them; the accepted row declares 20 = 12 + 8.
Bytes extendedVerb(uint32_t code, uint32_t length, std::size_t bodyBytes) {
  Bytes v(12 + bodyBytes, 0);
  v[0] = 0xFF;  // not interpreted in the extended form
  v[1] = 0xFF;
  v[2] = 8;
  v[3] = 0xA5;
  SetFour(&v[4], code);
  SetFour(&v[8], length);
  for (std::size_t i = 0; i < bodyBytes; ++i) v[12 + i] = static_cast<unsigned char>(i);
  return v;
}

// Fields are read and written high byte first at odd, unaligned offsets: SetTwo at buf + 1 keeps
// only 0x2345 of 0x12345 and leaves buf[0] and buf[3] zero.
TEST(ByteOrder, BigEndianAtAnyOffset) {
  const unsigned char two[] = {0x12, 0x34};
  const unsigned char four[] = {0x00, 0x00, 0x02, 0x00};
  EXPECT_EQ(GetTwo(two), 0x1234);
  EXPECT_EQ(GetFour(four), 512u);
  unsigned char buf[7] = {};
  SetTwo(buf + 1, 74565);  // 0x12345: only the low 16 bits
  EXPECT_EQ(hexOf(Bytes(buf, buf + 4)), "00 23 45 00");
  // Offset 3 plus four bytes ends exactly at the seventh byte, and this write does not touch the
  // two bytes written above.
  SetFour(buf + 3, 0xDEADBEEF);
  EXPECT_EQ(GetFour(buf + 3), 0xDEADBEEFu);
  EXPECT_EQ(hexOf(Bytes(buf + 3, buf + 7)), "DE AD BE EF");
}

// The two-byte field read of a received verb at its last bytes. The verb is the first 7 bytes of
// a buffer whose eighth byte is readable, as in the staging buffer, so that a read one byte too
// far would succeed instead of crashing; a refused read leaves its output alone.
TEST(VerbView, TwoByteFieldStopsAtTheVerbsEnd) {
  // The header gives length 0x0007, and 0xEE lies just outside that length. A read at offset 6
  // that ran one byte too far would return 0x56EE instead of failing, so the test can detect an
  // off-by-one bound.
  unsigned char staging[8] = {0x00, 0x07, 0x30, 0xA5, 0x12, 0x34, 0x56, 0xEE};
  const VerbView view(staging, 7);
  struct Row {
    const char* name;
    std::size_t offset;
    bool ok;
    uint16_t value;
  };
  // A refused read must leave the 0xBEEF seed in place. Offset 5 reads bytes 5 and 6, 0x34 and
  // 0x56, so it gives 0x3456. With SIZE_MAX, offset + 2 wraps to 1 in size_t, which is under 7, so
  // the expected refusal means the bound is not checked through that sum.
  const Row rows[] = {
      {"ending on the last byte", 5, true, 0x3456},
      {"starting on the last byte", 6, false, 0xBEEF},
      {"starting past the end", 7, false, 0xBEEF},
      {"at an offset that would wrap", SIZE_MAX, false, 0xBEEF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint16_t value = 0xBEEF;
    EXPECT_EQ(view.twoAt(r.offset, &value), r.ok);
    EXPECT_EQ(value, r.value);
  }
}

// The caller passes 0x00 as byte 3, and the wire shows 0xA5, so the send writes the magic itself.
// The trace prints the length in decimal and the code as four hex digits.
TEST(SendVerb, SetsMagicSendsWholeVerbAndTraces) {
  ScriptedPeer peer({step::expectBytes(4)});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  // Capture starts after the connect and before the send, so the checked line comes from the send.
  TraceCapture trace;
  unsigned char identify[4] = {0x00, 0x04, 0x1D, 0x00};
  EXPECT_EQ(SmSendVerb(s.get(), identify), 0);
  const auto& st = peer.finish();
  ASSERT_EQ(st.error, "");
  EXPECT_EQ(hexOf(st.captured.at(0)), "00 04 1D A5");
  EXPECT_TRUE(trace.has("(smtrans, N) Send Verb: Length=4, Code=001D\n")) << trace.text();
}

// A verb waits in the connection's buffer until the flush: when the flush fails the verb never
// left, and the send says so at once rather than a receive one step later.
int failingFlush(TcpConn*) { return -1; }

// The peer only waits for the close, so a failed send must also drop the connection, with the
// reason recorded as a lost connection.
TEST(SendVerb, AFailedFlushIsAFailedSend) {
  ScriptedPeer peer({step::expectEof()});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  // The failing flush is swapped in after the connect, so only the send meets it.
  s->link.flush = failingFlush;
  unsigned char identify[4] = {0x00, 0x04, 0x1D, 0x00};
  EXPECT_EQ(SmSendVerb(s.get(), identify), -1);
  EXPECT_EQ(s->termReason, kTermConnectionLost);
}

// The buffer starts at 512 and keeps that size for 512 bytes and for the 20-byte extended verb.
// The expected sizes match the larger of current size + 256 and length + 8: 513 gives max(768,
// 521) = 768, and 1000 gives max(768, 1008) = 1008.
TEST(RecvVerb, StagingBufferGrowthAndHeaderForms) {
  struct Row {
    const char* name;
    Bytes wire;
    int length;
    uint32_t code;
    int bufLen;
  };
  const Row rows[] = {
      {"512 fits the initial buffer", verbOfLength(512), 512, 0x30, 512},
      {"513 grows by 256", verbOfLength(513), 513, 0x30, 768},
      {"1000 grows to its length + 8", verbOfLength(1000), 1000, 0x30, 1008},
      {"extended header", extendedVerb(0x42, 20, 8), 20, 0x42, 512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedPeer peer({step::send(r.wire)});
    auto s = vztest::connectSession(peer);
    ASSERT_TRUE(s);
    int length = 0;
    unsigned char* v = SmRecvVerb(s.get(), &length);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(length, r.length);
    EXPECT_EQ(VerbCode(v), r.code);
    EXPECT_EQ(s->verbBufLen, r.bufLen);
    EXPECT_EQ(Bytes(v, v + length), r.wire);  // header kept across the growth, body whole
    EXPECT_EQ(s->termReason, 0);
  }
}

// Three hundred bytes arrive as six 50-byte pieces 20 ms apart, so the receive has to keep reading
// after short reads until the declared length is in.
TEST(RecvVerb, BodyArrivingInPiecesIsCompleted) {
  const Bytes wire = verbOfLength(300);
  ScriptedPeer peer({step::sendInPieces(wire, 50, Millis(20))});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  int length = 0;
  unsigned char* v = SmRecvVerb(s.get(), &length);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Bytes(v, v + length), wire);
}

// Length rows fail before any body is read: 4 is only the short header, 12 is only the extended
// header, and 2^32 - 1 cannot fit the int length. Close rows stop partway: the last row declares
// 0x64 = 100 bytes and sends only three body bytes.
TEST(RecvVerb, ViolationsAndLostConnectionsEndTheSession) {
  struct Row {
    const char* name;
    Bytes wire;  // then the peer closes
    int termReason;
  };
  const Row rows[] = {
      {"bad magic", step::verb(0x30, pattern(10), 0xA4), kTermProtocol},
      {"length equal to the header", {0x00, 0x04, 0x30, 0xA5}, kTermProtocol},
      {"length below the header", {0x00, 0x02, 0x30, 0xA5}, kTermProtocol},
      {"extended, length equal to its header", extendedVerb(0x42, 12, 0), kTermProtocol},
      {"extended, length above the limit", extendedVerb(0x42, 65537, 0), kTermProtocol},
      {"extended, length 2^32 - 1", extendedVerb(0x42, 0xFFFFFFFF, 0), kTermProtocol},
      {"closed inside the header", {0x00, 0x10}, kTermConnectionLost},
      {"closed inside the extended header", {0x00, 0x00, 0x08, 0xA5, 0, 0}, kTermConnectionLost},
      {"closed inside the body", {0x00, 0x64, 0x30, 0xA5, 1, 2, 3}, kTermConnectionLost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedPeer peer({step::send(r.wire)});
    auto s = vztest::connectSession(peer);
    ASSERT_TRUE(s);
    // The session starts as proxy-started so the protocol rows can show the drop to idle; the
    // connection-loss rows do not check the state.
    s->sessionState = kStateProxyStarted;
    // The -7 seed shows that a failed receive never writes the length.
    int length = -7;
    EXPECT_EQ(SmRecvVerb(s.get(), &length), nullptr);
    EXPECT_EQ(length, -7);
    EXPECT_EQ(s->termReason, r.termReason);
    EXPECT_EQ(s->verbBufLen, kInitialVerbBufLen);  // nothing allocated for a bad length
    if (r.termReason == kTermProtocol) {
      EXPECT_EQ(s->sessionState, kStateIdle);
    }
    EXPECT_EQ(SmRecvVerb(s.get()), nullptr);  // an ended session reads nothing more
  }
}

// Magic 0xA4 ends the session; a later, well-formed identify returns -1, and the peer sees only
// the close.
TEST(RecvVerb, BadMagicIsTracedAndLaterSendsWriteNothing) {
  ScriptedPeer peer({step::send(step::verb(0x30, pattern(4), 0xA4)), step::expectEof()});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  TraceCapture trace;
  EXPECT_EQ(SmRecvVerb(s.get()), nullptr);
  EXPECT_TRUE(trace.has("(smtrans, N) Bad Verb magic.\n"));
  unsigned char identify[4] = {0x00, 0x04, 0x1D, 0xA5};
  EXPECT_EQ(SmSendVerb(s.get(), identify), -1);
  EXPECT_EQ(peer.finish().error, "");  // the connection closed with nothing sent
}

// The counter is global, so each test that uses it resets it first. countingAbort still calls
// tcpAbort, so the peer does see the connection close.
int abortCalls = 0;
void countingAbort(TcpConn* conn) {
  ++abortCalls;
  tcpAbort(conn);
}

// A second abort with a different reason still returns 0, but it neither replaces the first reason
// nor aborts the connection again.
TEST(AbortSession, FirstReasonWinsAndTheConnectionIsAbortedOnce) {
  ScriptedPeer peer({step::expectEof()});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  s->link.abort = countingAbort;
  s->sessionState = kStateReady;
  abortCalls = 0;
  EXPECT_EQ(SmAbortSession(s.get(), kTermProtocol), 0);
  EXPECT_EQ(SmAbortSession(s.get(), kTermConnectionLost), 0);
  EXPECT_EQ(s->termReason, kTermProtocol);
  EXPECT_EQ(s->sessionState, kStateIdle);
  EXPECT_EQ(abortCalls, 1);
  s.reset();  // destroying an ended session aborts nothing more
  EXPECT_EQ(abortCalls, 1);
  EXPECT_EQ(peer.finish().error, "");
}

// Zero, a negative size, one past kMaxVerbLen and the largest int are each refused with both the
// pointer and the length unchanged; kMaxVerbLen itself is accepted and, like the growth above,
// gets 8 bytes beyond the verb.
TEST(ExtendVerbBuf, RefusesSizesOutsideTheProtocolAndKeepsTheBuffer) {
  vztest::SessionPtr s(createSession());
  ASSERT_TRUE(s);
  unsigned char* const before = s->verbBuf;
  for (int needed : {0, -1, kMaxVerbLen + 1, 0x7FFFFFFF}) {
    SCOPED_TRACE(needed);
    EXPECT_EQ(ExtendVerbBuf(s.get(), needed), -1);
    EXPECT_EQ(s->verbBuf, before);
    EXPECT_EQ(s->verbBufLen, kInitialVerbBufLen);
  }
  EXPECT_EQ(ExtendVerbBuf(s.get(), kMaxVerbLen), 0);
  EXPECT_EQ(s->verbBufLen, kMaxVerbLen + 8);
}

// The first reply value picks the character set: only 0x16 turns on text conversion, and 0x15 and
// 0x20 leave it off. A second value of 0xFD makes the client sign off with verb 0x14 and close as
// an orderly end. A 44-byte reply is a protocol error, and a missing reply leaves the state at
// identifying.
TEST(Identify, RepliesDecideProxySupportAndCharacterSet) {
  struct Row {
    const char* name;
    std::vector<Step> reply;
    int rc;
    int convertText;
    int state;
    int termReason;
  };
  // After the no-proxy reply the script takes the sign-off verb and then waits for the close.
  const std::vector<Step> signOffThenClose = {step::expectVerb(), step::expectEof()};
  const Row rows[] = {
      {"ASCII server", {step::identifyReply(0x15, 0x02)}, SM_RC_OK, 0, kStateIdentifying, 0},
      {"EBCDIC server", {step::identifyReply(0x16, 0x02)}, SM_RC_OK, 1, kStateIdentifying, 0},
      {"other character set", {step::identifyReply(0x20, 0x02)}, SM_RC_OK, 0, kStateIdentifying,
       0},
      {"no proxy agent", std::vector<Step>{step::identifyReply(0x15, 0xFD)} + signOffThenClose,
       SM_RC_NO_PROXY_SUPPORT, 0, kStateIdle, kTermOrderly},
      {"reply of 44 bytes", {step::identifyReply(0x15, 0x02, 44)}, SM_RC_SESSION_ERROR, 0,
       kStateIdle, kTermProtocol},
      {"no reply", {step::close()}, SM_RC_SESSION_ERROR, 0, kStateIdentifying,
       kTermConnectionLost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every script first takes the identify verb, which is captured as the first verb in every
    // row.
    ScriptedPeer peer(std::vector<Step>{step::expectVerb()} + r.reply);
    auto s = vztest::connectSession(peer);
    ASSERT_TRUE(s);
    EXPECT_EQ(SmSendIdenity(s.get()), r.rc);
    EXPECT_EQ(s->convertText, r.convertText);
    EXPECT_EQ(s->sessionState, r.state);
    EXPECT_EQ(s->termReason, r.termReason);
    const auto& st = peer.finish();
    EXPECT_EQ(st.error, "");
    ASSERT_GE(st.captured.size(), 1u);
    EXPECT_EQ(hexOf(st.captured[0]), "00 04 1D A5");
    if (r.rc == SM_RC_NO_PROXY_SUPPORT) {
      ASSERT_EQ(st.captured.size(), 2u);
      EXPECT_EQ(hexOf(st.captured[1]), "00 04 14 A5");
    }
  }
}

// Here the verb cannot leave at all, which gives SM_RC_FAILED; a sent verb with no reply gives
// SM_RC_SESSION_ERROR instead.
TEST(Identify, VerbThatCannotBeSentGivesFailed) {
  ScriptedPeer peer({step::expectEof()});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  tcpAbort(s->link.connection);
  EXPECT_EQ(SmSendIdenity(s.get()), SM_RC_FAILED);
  EXPECT_EQ(s->termReason, kTermConnectionLost);
}

// Only status 0 moves the session to proxy-started. Statuses 2, 3, 11 and 13 map to their own
// codes and other statuses to a session error, all without ending the session. A wrong verb code
// gives a communication error and also keeps the session open. Only a reply too short to hold the
// status ends it.
TEST(StartProxySession, StatusTableAndBadReplies) {
  struct Row {
    const char* name;
    Step reply;
    int rc;
    int state;
    int termReason;
  };
  const Row rows[] = {
      {"accepted", step::startReply(0), SM_RC_OK, kStateProxyStarted, 0},
      {"password expired", step::startReply(2), SM_RC_PASSWORD_EXPIRED, kStateIdentifying, 0},
      {"unknown ID", step::startReply(3), SM_RC_UNKNOWN_ID, kStateIdentifying, 0},
      {"ID locked", step::startReply(11), SM_RC_ID_LOCKED, kStateIdentifying, 0},
      {"server out of memory", step::startReply(13), SM_RC_NO_MEMORY, kStateIdentifying, 0},
      {"other status", step::startReply(7), SM_RC_SESSION_ERROR, kStateIdentifying, 0},
      {"wrong verb code", step::startReply(0, 0x1D), SM_RC_COMM_ERROR, kStateIdentifying, 0},
      {"reply too short for the status", step::startReply(0, 0x1C, 8), SM_RC_SESSION_ERROR,
       kStateIdle, kTermProtocol},
      {"no reply", step::close(), SM_RC_SESSION_ERROR, kStateIdentifying, kTermConnectionLost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedPeer peer({step::expectVerb(), r.reply});
    auto s = vztest::connectSession(peer);
    ASSERT_TRUE(s);
    s->sessionState = kStateIdentifying;
    EXPECT_EQ(SmStartProxySession(s.get(), "ADMIN", 5), r.rc);
    EXPECT_EQ(s->sessionState, r.state);
    EXPECT_EQ(s->termReason, r.termReason);
    const auto& st = peer.finish();
    ASSERT_EQ(st.captured.size(), 1u) << st.error;
    // Length 0x0F = 15 = 4 header + 4 zero bytes + 1 name length (05) + 5 bytes of "ADMIN" + a
    // trailing zero.
    EXPECT_EQ(hexOf(st.captured[0]), "00 0F 5E A5 00 00 00 00 05 41 44 4D 49 4E 00");
  }
}

TEST(Authenticate, ExchangeOutcomes) {
  using Auth = step::AuthServer;
  // Builds an A2 verb with code 0x16 and 0x11 filler, where bytes 4..7 hold the data offset and
  // data length. For a2Raw(24, 4, 16) to reach past its end, the offset must count from byte 8: 8
  // + 4 + 16 = 28 > 24.
  auto a2Raw = [](uint16_t length, uint16_t offset, uint16_t dataLen) {
    Bytes v(length, 0x11);
    SetTwo(v.data(), length);
    v[2] = 0x16;
    v[3] = 0xA5;
    // Below 8 bytes there is no room for the pair, so a2Raw(6, ...) sends filler only.
    if (length >= 8) {
      SetTwo(&v[4], offset);
      SetTwo(&v[6], dataLen);
    }
    return v;
  };
  struct Row {
    const char* name;
    std::vector<Step> script;
    int rc;
    int termReason;
    std::string trace;  // a trace line the failure leaves, behind the smsec prefix
  };
  // "Out of sequence 17" is A2 code 0x11 printed in decimal. The short result verb is 4 + 7 = 11
  // bytes (indexes 0 to 10), so byte 11 is outside it. A refused result byte gives access denied
  // without ending the session.
  const Row rows[] = {
      {"accepted", step::authenticate(), SM_RC_OK, 0, ""},
      {"A2 data at offset 4", step::authenticate(Auth{.a2DataOffset = 4}), SM_RC_OK, 0, ""},
      {"server holds another password",
       {step::authA1A2(Auth{.password = "OTHER"}), step::expectEof()}, SM_RC_PASSWORD_MISMATCH,
       kTermProtocol, "Validation Keys missmatch!\n"},
      {"A2 out of sequence", {step::authA1A2(Auth{.a2Code = 0x11}), step::expectEof()},
       SM_RC_FAILED, kTermProtocol, "Message out of sequence 17"},
      {"result byte 2: refused", step::authenticate(Auth{.resultByte = 2}), SM_RC_ACCESS_DENIED, 0,
       "The server refused the logon (result 2).\n"},
      {"result with the wrong code", step::authenticate(Auth{.resultCode = 0x16}), SM_RC_FAILED,
       0, ""},
      {"result too short for byte 11",
       {step::authA1A2(), step::expectVerb(), step::send(step::verb(0x11, {0, 0, 0, 0, 0, 0, 1}))},
       SM_RC_FAILED, kTermProtocol, ""},
      {"A2 data reaching past its end",
       {step::expectVerb(), step::send(a2Raw(24, 4, 16)), step::expectEof()}, SM_RC_FAILED,
       kTermProtocol, ""},
      {"A2 data shorter than 16", {step::expectVerb(), step::send(a2Raw(16, 0, 8))},
       SM_RC_FAILED, kTermProtocol, ""},
      {"A2 without its data pair", {step::expectVerb(), step::send(a2Raw(6, 0, 0))},
       SM_RC_FAILED, kTermProtocol, ""},
      {"no A2", {step::expectVerb()}, SM_RC_FAILED, kTermConnectionLost, ""},
      {"no result", {step::authA1A2(), step::expectVerb()}, SM_RC_FAILED, kTermConnectionLost,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedPeer peer(r.script);
    auto s = vztest::connectSession(peer);
    ASSERT_TRUE(s);
    s->sessionState = kStateProxyStarted;
    TraceCapture trace;
    EXPECT_EQ(SmAuthenticate(s.get(), "SECRET", 6), r.rc);
    EXPECT_EQ(s->termReason, r.termReason);
    // The secure flag is set in every row, including the failed exchanges.
    EXPECT_EQ(s->secure, 1);
    if (!r.trace.empty()) {
      EXPECT_TRUE(trace.has("(smsec, N) " + r.trace)) << trace.text();
    }
    const auto& st = peer.finish();
    EXPECT_EQ(st.error, "");  // A1 and A3 were 24-byte verbs holding K | C1 and C2 | K
    if (r.rc == SM_RC_OK) {
      EXPECT_EQ(s->sessionKey, st.sessionKey);  // both sides hold K
    }
  }
}

// The peer only waits for the close, so a failure to make the key must happen before anything is
// sent.
TEST(Authenticate, KeysThatCannotBeMadeEndTheSession) {
  ScriptedPeer peer({step::expectEof()});
  auto s = vztest::connectSession(peer);
  ASSERT_TRUE(s);
  TraceCapture trace;
  // A negative length gives no password key.
  EXPECT_EQ(SmAuthenticate(s.get(), "", -1), SM_RC_FAILED);
  // A key that cannot be made is recorded as a resources failure, not a protocol failure.
  EXPECT_EQ(s->termReason, kTermResources);
  EXPECT_TRUE(trace.has("(smsec, N) Client authentication failed - insufficient memory.~"));
  EXPECT_EQ(peer.finish().error, "");  // nothing was sent
}

// Text before '!' picks the outcome: "LOCAL" marks a local expiry, and "remote" takes the host and
// port after it, split at ':'. The length limits the parse: 21 of the 23 bytes leaves "15" as the
// port. A 300-byte host is kept to 255 bytes. Malformed text leaves both the state and the stored
// server unchanged.
TEST(ExpiredPassword, TextsSetStateAndUpdateServer) {
  struct Row {
    std::string text;
    int length;  // -1: the whole text
    int state;
    std::string server, port, trace;
  };
  const std::string longHost(300, 'h');
  const Row rows[] = {
      {"LOCAL!whatever", -1, kStateExpiredLocal, "", "", "Password expired on the local machine.\n"},
      {"remote!adm.example:1580", -1, kStateExpiredRemote, "adm.example", "1580",
       "Password expired, connect to adm.example on 1580 to update.\n"},
      {"remote!adm.example:1580", 21, kStateExpiredRemote, "adm.example", "15", ""},
      {"remote!" + longHost + ":1", -1, kStateExpiredRemote, std::string(255, 'h'), "1", ""},
      {"no separator", -1, kStateProxyStarted, "old", "9", "Bad response from server (no separator).\n"},
      {"remote!nocolon", -1, kStateProxyStarted, "old", "9",
       "Bad hostname and port from server (remote).\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    vztest::SessionPtr s(createSession());
    s->sessionState = kStateProxyStarted;
    // Seeding "old" and "9" lets the failure rows show that neither field was overwritten.
    std::strcpy(s->updateServer, "old");
    std::strcpy(s->updatePort, "9");
    // A writable copy, because the call takes a non-const pointer to the text.
    std::string text = r.text;
    TraceCapture trace;
    processExpiredPswdResp(s.get(), text.data(),
                           r.length < 0 ? static_cast<int>(text.size()) : r.length);
    EXPECT_EQ(s->sessionState, r.state);
    EXPECT_EQ(std::string(s->updateServer), r.server);
    EXPECT_EQ(std::string(s->updatePort), r.port);
    if (!r.trace.empty()) {
      EXPECT_TRUE(trace.has("(smverbs, N) " + r.trace)) << trace.text();
    }
  }
}

}  // namespace
