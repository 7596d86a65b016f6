// The session layer reading what a server sends: the identify, start, authentication and
// result verbs, the return-code text, the page, and the expired-password text. The connection
// is a fake link that hands out the input in pieces of a chosen size and then reports the end
// of the stream. Input: byte 0 picks the step, byte 1 the piece size (0: as much as asked),
// the rest is the server's side of the conversation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/trace.h"
#include "relay/header_blanking.h"
#include "session/command_exchange.h"
#include "session/logon.h"
#include "session/proxy_verbs.h"
#include "session/session.h"
#include "session/verb_framing.h"
#include "fuzz_check.h"

namespace {

struct FakeStream {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;
  std::size_t piece;  // 0: no limit
  bool aborted;
};
FakeStream stream;
TcpConn fakeConn{};  // never used by the fake operations; the session only needs it non-null

int fakeSend(TcpConn*, const unsigned char*, int length) { return stream.aborted || length < 0 ? -1 : 0; }
int fakeFlush(TcpConn*) { return stream.aborted ? -1 : 0; }
void fakeAbort(TcpConn*) { stream.aborted = true; }
int fakeReceive(TcpConn*, unsigned char* buffer, int length) {
  if (stream.aborted || length <= 0 || stream.pos >= stream.size) return -1;
  std::size_t n = std::min(static_cast<std::size_t>(length), stream.size - stream.pos);
  if (stream.piece != 0) n = std::min(n, stream.piece);
  std::memcpy(buffer, stream.data + stream.pos, n);
  stream.pos += n;
  return static_cast<int>(n);
}

bool oneOf(int rc, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), rc) != codes.end();
}

// A session whose link reads the input, at the state the step expects.
SessionDesc* fakeSession(int state) {
  SessionDesc* s = createSession();
  if (s == nullptr) return nullptr;
  s->link = TcpLink{&fakeConn, fakeSend, fakeReceive, fakeFlush, fakeAbort};
  s->sessionState = state;
  return s;
}

void commandExchange(SessionDesc* s) {
  // A ready session with a known key, as the logon leaves it.
  s->secure = 1;
  s->sessionKey = DesKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const char line[] = "HTML / PROXYURL=/cgi-bin\n";
  FUZZ_CHECK(sendCmdToServer(s, line, sizeof line - 1) == SM_RC_OK, "command not sent");
  int32_t pageSize = -7;
  const int rc = getCmdReturnCode(s, &pageSize);
  // A failure leaves the size as it was.
  if (rc == SM_RC_FAILED) {
    FUZZ_CHECK(pageSize == -7, "page size %d written on a failure", pageSize);
    return;
  }
  bool known = false;
  for (std::size_t i = 0; i < CommandRCTableSize; ++i) known = known || CommandRCTable[i].code == rc;
  FUZZ_CHECK(known, "return code %d is not in the table", rc);
  FUZZ_CHECK(pageSize == -7 || (pageSize >= 0 && pageSize < INT32_MAX), "page size %d", pageSize);
  if (rc != 0 || pageSize <= 0) return;
  // Only sizes the input could fill: the allocation policy for larger ones is the page
  // transfer's, and the fuzzer's memory limit is not a finding.
  if (static_cast<std::size_t>(pageSize) > stream.size + 4096) return;
  const std::size_t pageBytes = static_cast<std::size_t>(pageSize) + 1;
  std::unique_ptr<unsigned char[]> page(new (std::nothrow) unsigned char[pageBytes]);
  if (!page) return;
  std::memset(page.get(), 0, pageBytes);
  const int got = getCmdOutput(s, page.get(), pageSize);
  FUZZ_CHECK(got == -1 || (got >= 0 && got <= pageSize), "received %d of %d", got, pageSize);
  if (got > 0) {
    FUZZ_CHECK(page[static_cast<std::size_t>(got)] == 0, "page not terminated");
    blankServerHeaders(reinterpret_cast<char*>(page.get()), static_cast<std::size_t>(got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Trace lines are formatted (and thrown away) so that their arguments are read too.
  FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) traceToStream(sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  stream = FakeStream{data + 2, size - 2, 0, data[1], false};
  const int step = data[0] % 6;
  SessionDesc* s = fakeSession(step == 0 ? kStateIdle : step == 1 ? kStateIdentifying
                               : step == 2 ? kStateProxyStarted : kStateReady);
  if (s == nullptr) return 0;
  switch (step) {
    case 0: {
      const int rc = SmSendIdenity(s);
      FUZZ_CHECK(oneOf(rc, {SM_RC_OK, SM_RC_FAILED, SM_RC_SESSION_ERROR, SM_RC_NO_PROXY_SUPPORT}),
                 "identify gave %d", rc);
      break;
    }
    case 1: {
      const char id[] = "ADMIN";
      const int rc = SmStartProxySession(s, id, 5);
      FUZZ_CHECK(rc >= SM_RC_OK && rc <= SM_RC_RETRY, "start gave %d", rc);
      break;
    }
    case 2: {
      const int rc = SmAuthenticate(s, "SECRET", 6);
      FUZZ_CHECK(oneOf(rc, {SM_RC_OK, SM_RC_FAILED, SM_RC_SESSION_ERROR, SM_RC_PASSWORD_MISMATCH}),
                 "authentication gave %d", rc);
      // A random challenge cannot be guessed: the fuzzer never gets past A2.
      FUZZ_CHECK(rc != SM_RC_OK, "authenticated without knowing the key");
      break;
    }
    case 3:
      commandExchange(s);
      break;
    case 4: {
      // Framing alone: verbs until the stream ends or one is refused.
      int length = 0;
      while (unsigned char* verb = SmRecvVerb(s, &length)) {
        FUZZ_CHECK(length >= VerbHeaderSize(verb) && length <= kMaxVerbLen, "verb of %d bytes",
                   length);
      }
      FUZZ_CHECK(s->termReason != 0, "no verb and no reason");
      break;
    }
    case 5: {
      const std::size_t n = std::min<std::size_t>(stream.size, 4096);
      std::unique_ptr<char[]> text(new char[n + 1]);
      std::memcpy(text.get(), stream.data, n);
      text[n] = '\0';
      processExpiredPswdResp(s, text.get(), static_cast<int>(n));
      FUZZ_CHECK(strnlen(s->updateServer, sizeof s->updateServer) < sizeof s->updateServer &&
                     strnlen(s->updatePort, sizeof s->updatePort) < sizeof s->updatePort,
                 "update server or port not terminated");
      break;
    }
  }
  s->link.connection = nullptr;  // nothing real to release
  destroySession(s);
  return 0;
}
