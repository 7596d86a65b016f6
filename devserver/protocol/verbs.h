// Verb framing on the server side of a proxy connection: reading a verb whole, checking what it
// is, finding a data area inside it, building and sending replies. The layout's numbers come from
// session/wire.h; the code that reads and writes them is the stand-in's own, written apart from
// the proxy's, so that each side checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The proxy's largest verb is the start verb with a 64-byte ID (74 bytes); a declared length
// far beyond that is not a proxy talking, and is refused before anything is allocated for it.
inline constexpr std::size_t kMaxVerbLength = 1024;

struct Verb {
  uint32_t code = 0;
  std::vector<unsigned char> bytes;  // the whole verb, header first
};

// Reads one verb, each wait bounded by timeoutMs. False with the reason in *why: the peer
// closed, a timeout, a socket error, a bad magic byte, a length outside header size to
// kMaxVerbLength.
bool recvVerb(int fd, int timeoutMs, Verb* verb, std::string* why);

// Reads the next verb and checks that its code is `code`; `what` names the verb in the reason.
// False with the reason in *outcome when it could not be read, is a sign-off (unless one was
// asked for) or has another code.
bool expectVerb(int fd, int timeoutMs, uint32_t code, const char* what, Verb* verb,
                std::string* outcome);

// The data area described by the data pair at `pairAt`. False when the pair or the area does
// not lie inside the verb. *data points into verb.bytes.
bool verbData(const Verb& verb, std::size_t pairAt, std::span<const unsigned char>* data);

// A zero-filled verb of `length` bytes with a short header carrying `code`.
std::vector<unsigned char> newVerb(std::size_t length, uint32_t code);

// Sends the verb whole. False when the peer could not take it.
bool sendVerb(int fd, const std::vector<unsigned char>& verb);

// Reads and drops what a peer that is being refused still sends (at most 64 KiB), until it
// closes or is silent for timeoutMs, so that it reads the last reply in peace.
void drainUntilClosed(int fd, int timeoutMs);
