// The buffered, blocking TCP connection to the administration server (module tcpcomm).
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr int kTcpOutBufSize = 4096;

// The connection object, allocated by tcpOpen.
struct TcpConn {
  int sock;
  sockaddr_in peer;          // the server's address as tcpOpen filled it in
  sockaddr connectAddr;      // a copy of peer, the form handed to connect
  int aborted;               // 1 once tcpAbort closed the socket
  unsigned char* outBuf;     // kTcpOutBufSize bytes of pending output
  unsigned char* outPos;     // next free byte of outBuf
};

// The connection and its operations, embedded in the session descriptor. Higher layers call
// through it, never the functions by name.
struct TcpLink {
  TcpConn* connection;
  int (*send)(TcpConn* conn, const unsigned char* data, int length);
  int (*receive)(TcpConn* conn, unsigned char* buffer, int length);
  int (*flush)(TcpConn* conn);
  void (*abort)(TcpConn* conn);
};

// Size that an errText buffer of tcpOpen must have at least.
inline constexpr std::size_t kTcpErrTextMin = 320;

// Resolves `host` (a dotted IPv4 address, or a name, folded to lower case in place), connects to
// `port` (decimal text, read as atoi does) and fills *link. Returns 0, or -1 with one message in
// errText (at most errTextSize bytes with its terminator; untouched when the connection object
// itself cannot be allocated). On failure *link is left as it was.
int tcpOpen(char* host, char* port, TcpLink* link, char* errText, std::size_t errTextSize);

// Buffers `length` bytes, writing out full buffers as needed. 0, or -1 when aborted or a write
// failed. A length of 0 or less returns 0.
int tcpSend(TcpConn* conn, const unsigned char* data, int length);

// Writes pending output, then reads once: the count read (1 to length), or -1 on a read error,
// at end of stream, when aborted or when the pending output could not be written.
int tcpRecv(TcpConn* conn, unsigned char* buffer, int length);

// Writes pending output. 0, or -1 when aborted or the write failed.
int tcpFlush(TcpConn* conn);

// Closes the socket once; pending output is dropped.
void tcpAbort(TcpConn* conn);

// The server's dotted address (16 bytes) and port as decimal text (6 bytes).
void tcpQueryAddress(TcpConn* conn, char* address, char* port);

// 0 and the address filled, or -1 when the host cannot be found. A name is folded to lower case
// in place first.
int GetHostNumber(char* host, in_addr* address);
