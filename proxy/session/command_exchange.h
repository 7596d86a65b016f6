// The enciphered command exchange of an open session: one command out, the return code, the page
// size and the enciphered page back (module smsess).
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/session.h"

// A row of the server's return-code table.
struct CommandRC {
  int code;
  const char* name;
  const char* severity;
};
extern const CommandRC CommandRCTable[];
extern const std::size_t CommandRCTableSize;

// The name of the first row with `code` ("RC_NOTFOUND" for 1), or null when no row names it
// (SM_RC_FAILED, and -36, whose row is "not used").
const char* commandRcName(int code);

// Enciphers `length` bytes of `command` under the session key and sends them with no header and
// no terminator. SM_RC_OK; SM_RC_COMM_ERROR when the session is not ready (nothing is sent);
// SM_RC_NO_MEMORY when the copy or its key handle cannot be had; SM_RC_SESSION_ERROR when there
// is no session key, `length` is negative, or the send or flush failed (session ended, reason 1).
int sendCmdToServer(SessionDesc* session, const char* command, int length);

// Reads the return-code text up to its zero byte and returns the code of its CommandRCTable row;
// 0 also for an empty text. *pageSize is written only when the text holds a blank and the size
// after it is usable (0 to INT32_MAX - 1), so that pageSize + 1 can always be allocated.
// Returns SM_RC_FAILED (-1), with *pageSize untouched, when:
//   - the connection dropped (the session is ended with reason 1 unless it was the first byte);
//   - the first word names no row of the table;
//   - the text is longer than 255 characters (it is read to its zero byte, or for at most
//     65536 bytes, and dropped), or the page size is negative or INT32_MAX or more; the page
//     that follows cannot be read then, so the session is ended with reason 5.
int getCmdReturnCode(SessionDesc* session, int32_t* pageSize);

// Receives `pageSize` enciphered bytes into `buffer` (which holds pageSize + 1 bytes), asking for
// at most 1024 at a time and receiving again until all are there, deciphers them and stores a
// zero byte after them. Returns the count received; 0 when pageSize <= 0; SM_RC_COMM_ERROR when
// the session is not ready; -1 when the stream failed (session ended, reason 1), pageSize is
// INT32_MAX or the page could not be deciphered (decodeData).
// Kept for the described interface only: the page transfer uses getCmdPage below, which grows
// its buffer as the page arrives; the tests, the session fuzz target and the benchmarks call it.
int getCmdOutput(SessionDesc* session, unsigned char* buffer, int32_t pageSize);

// getCmdPage's result when the page buffer could not be grown.
inline constexpr int kCmdPageNoMemory = -2;

// Receives the page as getCmdOutput does, but into a buffer that grows with the bytes that have
// arrived (never beyond pageSize + 1), so that a large announced size costs memory only for what
// the server really sends. On success *page is a std::malloc'd buffer (released with std::free)
// holding the deciphered page and a zero byte, and the count is returned. Otherwise *page is null
// and the result is 0 (pageSize <= 0), SM_RC_COMM_ERROR, -1 (stream failed, session ended with
// reason 1; or no session key to decipher with) or kCmdPageNoMemory (session ended with reason 6;
// or no key handle to decipher with).
int getCmdPage(SessionDesc* session, int32_t pageSize, unsigned char** page);

// Deciphers `length` bytes in place under the session key and stores a zero byte after them.
// Returns 0; -1 when there is no session key or no key handle could be had: the bytes are then
// cleared to zero (still terminated), so that enciphered bytes are never taken for the page.
int decodeData(SessionDesc* session, unsigned char* data, int length);

// Cuts `text` at its first blank and reads the page size after it as atoi would, saturating at
// INT32_MIN and INT32_MAX; returns the code of the first table row whose whole name begins the
// text (compared over the name's length), or SM_RC_FAILED when none does.
int convertRespToRc(char* text, int32_t* pageSize);
