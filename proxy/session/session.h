// The session with the administration server (module smsess): the descriptor, its return
// codes, opening a secure proxy session and the enciphered command exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/des.h"
#include "net/tcp_stream.h"

// Session return codes.
inline constexpr int SM_RC_OK = 0;
inline constexpr int SM_RC_FAILED = -1;
inline constexpr int SM_RC_ACCESS_DENIED = 1;
inline constexpr int SM_RC_SESSION_ERROR = 2;
inline constexpr int SM_RC_NO_MEMORY = 3;
inline constexpr int SM_RC_MISMATCH = 4;
inline constexpr int SM_RC_PASSWORD_MISMATCH = 5;
inline constexpr int SM_RC_UNKNOWN_ID = 6;
inline constexpr int SM_RC_SOFT_ERROR = 7;
inline constexpr int SM_RC_COMM_ERROR = 8;
inline constexpr int SM_RC_PASSWORD_EXPIRED = 9;
inline constexpr int SM_RC_NO_PROXY_SUPPORT = 10;
inline constexpr int SM_RC_ID_LOCKED = 11;
inline constexpr int SM_RC_RETRY = 12;

// Why a session ended (termReason); 0 while it is alive.
inline constexpr int kTermConnectionLost = 1;
inline constexpr int kTermOrderly = 4;
inline constexpr int kTermProtocol = 5;
inline constexpr int kTermResources = 6;

// sessionState values.
inline constexpr int kStateIdle = 0;
inline constexpr int kStateIdentifying = 1;
inline constexpr int kStateProxyStarted = 2;
inline constexpr int kStateExpiredLocal = 4;
inline constexpr int kStateExpiredRemote = 5;
inline constexpr int kStateReady = 7;

inline constexpr int kInitialVerbBufLen = 512;

// One session per request, created zero-filled.
struct SessionDesc {
  int32_t termReason;
  unsigned char* verbBuf;  // verb staging buffer, owned by the descriptor
  int32_t verbBufLen;
  int32_t sessionState;
  char serverName[256];
  char serverPort[25];
  char updateServer[256];
  char updatePort[25];
  char tcpErrorText[1024];
  int32_t connectFailure;  // what made the connection fail (kTcpFail..., net/tcp_stream.h); 0
                           // while none failed
  int32_t convertText;  // 1 when the server uses the other character set
  int32_t secure;       // 1 once a session key has been made
  DesKey sessionKey;
  TcpLink link;
};

// True when the proxy's own host uses EBCDIC; false on every platform this program serves.
inline constexpr bool ebcdicHost = false;

// A new zero-filled descriptor with a 512-byte staging buffer, or null (nothing stays
// allocated).
SessionDesc* createSession();

// Connects, identifies, starts the proxy session for `id` and authenticates with `password`,
// leaving sessionState 7 on success. A null host reopens to the stored serverName and
// serverPort; otherwise host and port are copied into them (cut to fit) and `host` itself is
// used for the connection (a name is folded to lower case in place). `id` and `password` are
// changed in place (the password is upper-cased; both are translated when the server uses the
// other character set). Returns a session return code: SM_RC_SESSION_ERROR for a null session or
// when the connection cannot be made (tcpErrorText then says why), otherwise the code of the
// step that failed (SM_RC_RETRY when authentication failed on an expired password).
int openSession(SessionDesc* session, char* host, char* port, char* id, char* password);

// Ends the session with reason 4 (orderly); sends nothing. Returns 0.
int closeSession(SessionDesc* session);

// Ends a live session with reason 4, closes and releases its connection object, then wipes
// (session key included) and releases the descriptor and its staging buffer. A null session is
// ignored. Returns 0.
int destroySession(SessionDesc* session);
