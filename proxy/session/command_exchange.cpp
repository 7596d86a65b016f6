// The enciphered command exchange on a ready session (module smsess).
//
// For one command: the proxy sends the command text enciphered under the session key (no
// header, no terminator); the server answers with a plain text "<return-code name> <page size>"
// and a zero byte, then exactly page-size enciphered bytes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "base/bounded_copy.h"
#include "base/owners.h"
#include "base/trace.h"
#include "cipher/des.h"
#include "cipher/ebcdic.h"
#include "session/command_exchange.h"
#include "session/session.h"
#include "session/session_abort.h"

static constexpr const char* kTraceModule = "smsess";

// The server's return-code names with the codes they stand for, searched from the top; the first
// row whose whole name begins the response text gives the code. The severity is carried for
// reference only.
const CommandRC CommandRCTable[] = {
    {0, "RC_OK", "OK"},
    {0, "not used", "OK"},
    {-20, "RC_UNKNOWN", "ERROR"},
    {-21, "RC_SYNTAX", "ERROR"},
    {-22, "RC_ERROR", "ERROR"},
    {-23, "RC_NOMEMORY", "ERROR"},
    {-24, "RC_NOLOG", "ERROR"},
    {-25, "RC_NODB", "ERROR"},
    {-26, "RC_NOSTORAGE", "ERROR"},
    {-27, "RC_NOAUTH", "ERROR"},
    {-28, "RC_EXISTS", "ERROR"},
    {1, "RC_NOTFOUND", "WARNING"},
    {-30, "RC_INUSE", "ERROR"},
    {-31, "RC_ISREFERENCED", "ERROR"},
    {-32, "RC_NOTAVAILABLE", "ERROR"},
    {-33, "RC_IOERROR", "ERROR"},
    {-34, "RC_NOTXN", "ERROR"},
    {-35, "RC_NOLOCK", "ERROR"},
    {-36, "not used", "ERROR"},
    {-37, "RC_NOTHREAD", "ERROR"},
    {-39, "RC_INVDEST", "ERROR"},
    {-40, "RC_IFILEOPEN", "ERROR"},
    {-41, "RC_OFILEOPEN", "ERROR"},
    {-42, "RC_OFILEWRITE", "ERROR"},
    {-43, "RC_INVADMIN", "ERROR"},
    {-44, "RC_SQLERROR", "ERROR"},
    {-45, "RC_BADOLDPSWD", "ERROR"},
};
const std::size_t CommandRCTableSize = sizeof CommandRCTable / sizeof CommandRCTable[0];

const char* commandRcName(int code) {
  for (const CommandRC& row : CommandRCTable) {
    if (row.code != code) continue;
    return std::strcmp(row.name, "not used") != 0 ? row.name : nullptr;
  }
  return nullptr;
}

namespace {

// Size of the return-code text buffer: at most 255 characters are kept.
constexpr int kRcTextSize = 256;
// A return-code text is read to its zero byte even when it is too long to keep, but not without
// end: past this many bytes the server is not speaking the protocol.
constexpr int kRcTextReadLimit = 65536;
// Largest part of a page asked of one receive.
constexpr int kPageChunk = 1024;

// The page buffer starts at this size (or the page's, when smaller) and doubles as the bytes
// arrive.
constexpr std::size_t kFirstPageBuffer = 64 * 1024;

bool sessionReady(const SessionDesc* session) {
  return session != nullptr && session->sessionState == kStateReady;
}

}  // namespace

int sendCmdToServer(SessionDesc* session, const char* command, int length) {
  if (!sessionReady(session)) return SM_RC_COMM_ERROR;
  if (length < 0) return SM_RC_SESSION_ERROR;
  if (debug != nullptr) {
    const std::string shown =
        traceSafe(std::string_view(command, static_cast<std::size_t>(length)), true);
    VZ_TRACE("Sending command to the server (%.*s).\n", static_cast<int>(shown.size()),
             shown.data());
  }

  std::unique_ptr<unsigned char[]> copy(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(length) + 1]());
  if (!copy) {
    VZ_TRACE("Out of memory!\n");
    return SM_RC_NO_MEMORY;
  }
  int copyLength = length;
  if constexpr (ebcdicHost) {
    int asciiLength = length;
    char* ascii = convertEbcdictoWebAscii(command, length, &asciiLength);
    if (ascii == nullptr) {
      VZ_TRACE("Out of memory!\n");
      return SM_RC_NO_MEMORY;
    }
    copy.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(asciiLength) + 1]());
    if (copy) std::memcpy(copy.get(), ascii, static_cast<std::size_t>(asciiLength));
    std::free(ascii);
    if (!copy) {
      VZ_TRACE("Out of memory!\n");
      return SM_RC_NO_MEMORY;
    }
    copyLength = asciiLength;
  } else if (length > 0) {
    std::memcpy(copy.get(), command, static_cast<std::size_t>(length));
  }

  if (session->secure == 0) {
    VZ_TRACE("The connection is not secure, yet in the ready state...what?\n");
    return SM_RC_SESSION_ERROR;
  }
  DesKeyHandle raw = nullptr;
  if (desOpenKey(session->sessionKey, &raw) != 0) {
    VZ_TRACE("Out of memory!\n");
    return SM_RC_NO_MEMORY;
  }
  {
    const DesKeyPtr handle(raw);
    desEncodeData(handle.get(), kDesEncipher, kDesIv, copy.get(), copyLength);
  }

  // A command normally stays in the output buffer until the flush, so a failed flush means the
  // server never got it.
  if (session->link.send(session->link.connection, copy.get(), copyLength) != 0 ||
      session->link.flush(session->link.connection) != 0) {
    VZ_TRACE("Connection droped while sending command\n");
    SmAbortSession(session, kTermConnectionLost);
    return SM_RC_SESSION_ERROR;
  }
  return SM_RC_OK;
}

int getCmdReturnCode(SessionDesc* session, int32_t* pageSize) {
  char text[kRcTextSize] = {};
  if (session == nullptr || session->link.connection == nullptr) return SM_RC_FAILED;

  unsigned char byte = 0;
  if (session->link.receive(session->link.connection, &byte, 1) != 1) {
    VZ_TRACE("Connection droped while receiving response\n");
    return SM_RC_FAILED;
  }
  int kept = 0;
  int seen = 0;
  while (byte != 0) {
    if (kept < kRcTextSize - 1) text[kept++] = static_cast<char>(byte);
    if (++seen > kRcTextReadLimit) {
      VZ_TRACE("Return code text from server too long, over %d bytes.\n", kRcTextReadLimit);
      SmAbortSession(session, kTermProtocol);
      return SM_RC_FAILED;
    }
    if (session->link.receive(session->link.connection, &byte, 1) != 1) {
      VZ_TRACE("Connection droped while receiving response\n");
      SmAbortSession(session, kTermConnectionLost);
      return SM_RC_FAILED;
    }
  }
  if (seen == 0) {
    VZ_TRACE("Server did not send a return code to the command.\n");
    return SM_RC_OK;
  }
  if constexpr (ebcdicHost) convertWebAsciitoEbcdic(text, kept);
  VZ_TRACE("server response is (%s)\n", traceSafe(text).c_str());

  // The page that follows has an unknown size when the text was cut, and a size that cannot be
  // allocated with its terminator byte is no size at all; either way the stream cannot be
  // followed any further.
  if (seen > kRcTextSize - 1) {
    VZ_TRACE("Return code text from server too long (%d bytes).\n", seen);
    SmAbortSession(session, kTermProtocol);
    return SM_RC_FAILED;
  }
  const bool hasSize = std::strchr(text, ' ') != nullptr;
  int32_t size = 0;
  const int rc = convertRespToRc(text, &size);
  if (hasSize) {
    if (size < 0 || size == INT32_MAX) {
      VZ_TRACE("Bad page size %d from server.\n", static_cast<int>(size));
      SmAbortSession(session, kTermProtocol);
      return SM_RC_FAILED;
    }
    // An unknown return code leaves the size untouched, as for every other failure.
    if (rc != SM_RC_FAILED) *pageSize = size;
  }
  return rc;
}

int convertRespToRc(char* text, int32_t* pageSize) {
  char* blank = std::strchr(text, ' ');
  if (blank != nullptr) {
    *blank = '\0';
    // Read as atoi would (white space, sign, digits), but saturating instead of overflowing.
    const long long value = std::strtoll(blank + 1, nullptr, 10);
    if (value > INT32_MAX) {
      *pageSize = INT32_MAX;
    } else if (value < INT32_MIN) {
      *pageSize = INT32_MIN;
    } else {
      *pageSize = static_cast<int32_t>(value);
    }
  }
  for (const CommandRC& row : CommandRCTable) {
    if (std::strncmp(text, row.name, std::strlen(row.name)) == 0) return row.code;
  }
  return SM_RC_FAILED;  // a name the table does not know: the command did not succeed
}

int getCmdOutput(SessionDesc* session, unsigned char* buffer, int32_t pageSize) {
  if (!sessionReady(session)) return SM_RC_COMM_ERROR;
  if (pageSize <= 0) return 0;
  if (pageSize == INT32_MAX) return SM_RC_FAILED;  // no room for the terminator byte

  int32_t received = 0;
  while (received < pageSize) {
    const int32_t missing = pageSize - received;
    const int ask = missing < kPageChunk ? static_cast<int>(missing) : kPageChunk;
    const int n = session->link.receive(session->link.connection, buffer + received, ask);
    if (n <= 0) {  // the stream never delivers 0 bytes; taking 0 as failure rules out a spin
      VZ_TRACE("Problem with TCP/IP Stream\n");
      SmAbortSession(session, kTermConnectionLost);
      return SM_RC_FAILED;
    }
    received += n;
  }
  if (decodeData(session, buffer, received) != 0) return SM_RC_FAILED;
  return received;
}

int getCmdPage(SessionDesc* session, int32_t pageSize, unsigned char** page) {
  *page = nullptr;
  if (!sessionReady(session)) return SM_RC_COMM_ERROR;
  if (pageSize <= 0) return 0;
  if (pageSize == INT32_MAX) return SM_RC_FAILED;  // no room for the terminator byte

  const std::size_t full = static_cast<std::size_t>(pageSize) + 1;
  std::size_t capacity = full < kFirstPageBuffer ? full : kFirstPageBuffer;
  MallocPtr<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(capacity)));
  int32_t received = 0;
  while (buffer != nullptr && received < pageSize) {
    const int32_t missing = pageSize - received;
    const int ask = missing < kPageChunk ? static_cast<int>(missing) : kPageChunk;
    const std::size_t needed = static_cast<std::size_t>(received) + static_cast<std::size_t>(ask) + 1;
    if (needed > capacity) {
      // Doubling keeps the copies few; the announced size caps it.
      std::size_t grown = capacity * 2 < needed ? needed : capacity * 2;
      if (grown > full) grown = full;
      auto* bigger = static_cast<unsigned char*>(std::realloc(buffer.get(), grown));
      if (bigger == nullptr) break;
      (void)buffer.release();
      buffer.reset(bigger);
      capacity = grown;
    }
    const int n = session->link.receive(session->link.connection, buffer.get() + received, ask);
    if (n <= 0) {
      VZ_TRACE("Problem with TCP/IP Stream\n");
      SmAbortSession(session, kTermConnectionLost);
      return SM_RC_FAILED;
    }
    received += n;
  }
  if (buffer == nullptr || received < pageSize) {
    VZ_TRACE("Out of memory for a page of %d bytes after %d.\n", static_cast<int>(pageSize),
             static_cast<int>(received));
    SmAbortSession(session, kTermResources);
    return kCmdPageNoMemory;
  }
  if (decodeData(session, buffer.get(), received) != 0) {
    // No key handle is a shortage of memory; no session key at all a broken session.
    return session->secure != 0 ? kCmdPageNoMemory : SM_RC_FAILED;
  }
  *page = buffer.release();
  return received;
}

int decodeData(SessionDesc* session, unsigned char* data, int length) {
  if (length < 0) length = 0;
  int rc = 0;
  if (session->secure == 0) {
    VZ_TRACE("The connection is not secure, yet in the ready state...what?\n");
    rc = -1;
  } else {
    DesKeyHandle raw = nullptr;
    if (desOpenKey(session->sessionKey, &raw) != 0) {
      VZ_TRACE("Out of memory!\n");
      rc = -1;
    } else {
      const DesKeyPtr handle(raw);
      desEncodeData(handle.get(), kDesDecipher, kDesIv, data, length);
    }
  }
  // Bytes that could not be deciphered are no page: they are cleared, so that no caller can
  // pass the enciphered bytes on as one.
  if (rc != 0) std::memset(data, 0, static_cast<std::size_t>(length));
  // Callers read the page as text, so it is terminated either way.
  data[length] = '\0';
  return rc;
}
