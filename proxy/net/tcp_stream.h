// The buffered TCP connection to the administration server (module tcpcomm).
//
// Output collects in a 4096-byte buffer and reaches the socket only when the buffer is full and
// more must go in, at a flush, or before a read; so a verb or command handed over in several
// sends leaves in one write. Input is read straight into the caller's buffer. Every wait is
// bounded (net/io_wait.h): the connect, all addresses together, by the connect timeout, each read
// and write by the idle timeout, all of them by the request's deadline; a wait that runs out fails
// like a broken connection and is recorded by ioTimedOut(). No retries, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr int kTcpOutBufSize = 4096;

// The connection object, allocated by tcpOpen.
// Invariant: outBuf <= outPos <= outBuf + kTcpOutBufSize; pending output is [outBuf, outPos).
struct TcpConn {
  int sock;                  // non-blocking; the waits are done with poll
  sockaddr_storage peer;     // the server's address (IPv4 or IPv6) that accepted the connection
  socklen_t peerLen;         // bytes of peer in use
  sockaddr_storage connectAddr;  // a copy of peer, the form handed to connect
  int aborted;               // 1 once tcpAbort closed the socket
  unsigned char* outBuf;     // kTcpOutBufSize bytes of pending output
  unsigned char* outPos;     // next free byte of outBuf
  std::uint64_t received;    // bytes read from the server so far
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

// The name lookup tcpOpen uses (getaddrinfo and freeaddrinfo by default). A test may put a
// stand-in here to give a name the addresses it needs, in the order it needs.
struct addrinfo;
struct TcpResolver {
  int (*lookup)(const char* name, const addrinfo* hints, addrinfo** result);
  void (*release)(addrinfo* result);
};
extern TcpResolver tcpResolver;

// Size that an errText buffer of tcpOpen must have at least for every message to fit whole
// (a host of 255 characters and a port text of 24).
inline constexpr std::size_t kTcpErrTextMin = 320;

// What made tcpOpen fail, for a page that says what to check.
inline constexpr int kTcpFailOther = 1;        // memory, no local socket, an unusual error
inline constexpr int kTcpFailNoAddress = 2;    // the name did not resolve
inline constexpr int kTcpFailRefused = 3;      // nothing listens on that port
inline constexpr int kTcpFailUnreachable = 4;  // no route to the host
inline constexpr int kTcpFailTimedOut = 5;     // no answer within the connect bound

// Resolves `host` and connects to `port` (decimal text read as atoi does; the low 16 bits are
// used; callers check the port first) and fills *link. `host` is a dotted IPv4 address, an IPv6
// address with or without brackets ("[::1]", "::1"), or a name, which is folded to lower case in
// place and may resolve to addresses of several families. The addresses race, started in the
// resolver's order: the first gets a quarter of a second to answer before the second is started
// beside it, and so on; an attempt that fails starts the next one at once; the first connect
// answered wins and every other socket is closed. The connect timeout bounds the whole race, not
// each attempt, and no address is started after it or after the request's deadline. Messages
// name the host as it was given. Returns 0, or -1 with one message in errText (at most
// errTextSize bytes with its terminator; untouched when the connection object itself cannot be
// allocated): when a bound ran out, the "did not responsed" message (recorded by ioTimedOut),
// else the one for the last failure seen. On failure *link is left as it was and nothing stays
// allocated. The socket has TCP_NODELAY set: every verb and command leaves in one
// write, so there is nothing for Nagle's algorithm to gather. When `failure` is not null, a
// failure also stores its kind there (kTcpFail...); it is left alone on success.
int tcpOpen(char* host, char* port, TcpLink* link, char* errText, std::size_t errTextSize,
            int* failure = nullptr);

// Buffers `length` bytes, writing out the full buffer whenever more must go in. 0, or -1 when
// aborted or a write failed. A length of 0 or less returns 0 and buffers nothing.
int tcpSend(TcpConn* conn, const unsigned char* data, int length);

// Writes pending output, then reads once: the count read (1 to length), or -1 on a read error,
// at end of stream, when aborted, when the pending output could not be written, or when length
// is 0 or less. Never 0; a caller that needs exactly `length` bytes calls again for the rest.
int tcpRecv(TcpConn* conn, unsigned char* buffer, int length);

// Writes pending output. 0 (also when nothing was pending), or -1 when aborted or the write
// failed; unwritten bytes stay pending. A closed peer gives -1, never a signal.
int tcpFlush(TcpConn* conn);

// True when the connection can carry another exchange: open, nothing pending to send, and a
// look at the socket without waiting shows neither end of stream, nor an error, nor bytes the
// server sent unasked (which would be read as the answer to the next command).
bool tcpIdleAndOpen(const TcpConn* conn);

// Closes the socket once; pending output is dropped. Later calls do nothing.
void tcpAbort(TcpConn* conn);

// Releases a connection object made by tcpOpen, closing its socket first when tcpAbort has not.
// A null object is ignored. The session descriptor calls it when it is destroyed.
void tcpRelease(TcpConn* conn);

// Writes the server's address as text into `address` (addressSize bytes; an address that does
// not fit leaves it empty) and its port as decimal text into `port` (6 bytes).
void tcpQueryAddress(TcpConn* conn, char* address, std::size_t addressSize, char* port);
// The same with a 16-byte address buffer, which holds any IPv4 address.
// Kept for the described interface only: the program uses the sized form above (an IPv6
// address needs more); test_tcp_stream calls it.
void tcpQueryAddress(TcpConn* conn, char* address, char* port);

// 0 with *address filled, or -1 when the host cannot be found. A dotted address is used as it is
// (no lookup); anything else, 255.255.255.255 included, is folded to lower case in place and
// looked up as an IPv4 name. (tcpOpen resolves both families; this is the IPv4-only lookup.)
// Kept for the described interface only: tcpOpen does not call it; test_tcp_stream does.
int GetHostNumber(char* host, in_addr* address);
