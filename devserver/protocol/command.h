// The command phase of a logged-on connection: enciphered commands in, return-code text and
// enciphered pages out, with no verb headers around them.
//
// A command carries no length, so the server has to find its end. Each command is one cipher
// chain from the fixed vector, and a whole 8-byte block deciphers the same whatever follows it;
// only the last 1 to 7 bytes are deciphered differently when they end the command (they are
// XORed with E(last whole block)). CommandDecipher therefore keeps the whole blocks deciphered as
// they arrive and re-reads only the short tail "as if the command ended here" after each read.
//
// When the bytes so far read as a complete command and nothing more is waiting on the socket,
// the command is taken: "BYE" (exactly three bytes), or a request line "HTML ... PROXYURL=url\n"
// whose URL part is printable text. Bytes that only happen to end in a line feed (a partial
// command whose garbled tail ends in 0x0A, or a line of some other form) are taken only after
// kCommandQuietMs without further bytes. The proxy writes a command in one piece and then waits
// for the answer, so neither rule delays it; a command split by the network is read whole
// because the rest is normally already waiting, and a false end would need both a pause in the
// middle of the command and a tail that deciphers to a well-formed line ending.
//
// A client must wait for each answer before it sends its next command, as the proxy does:
// commands sent back to back without a pause cannot be told apart.
//
// Request lines, without their final line feed:
//   HTML <path> PROXYURL=<url>                          (a relayed GET)
//   HTML "<path>" POST="<form data>" PROXYURL=<url>     (a relayed POST)
// <url> is the URL of the proxy program as the proxy knows it. The site (site/site.h) answers
// each request line; anything else is answered here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "devserver/site/site.h"
#include "cipher/des.h"

// Longest command accepted; a longer one closes the connection.
inline constexpr std::size_t kMaxCommandLength = 64 * 1024;
// Pause after which a command of unusual form that ends in a line feed is taken as complete.
inline constexpr int kCommandQuietMs = 50;

// Deciphers one command incrementally (see above). The handle must stay open while it is used.
class CommandDecipher {
 public:
  explicit CommandDecipher(DesKeyHandle key) : key_(key) {}
  ~CommandDecipher();
  CommandDecipher(const CommandDecipher&) = delete;
  CommandDecipher& operator=(const CommandDecipher&) = delete;

  // Adds enciphered bytes.
  void append(const unsigned char* data, std::size_t length);
  // Enciphered bytes so far.
  std::size_t size() const { return cipher_.size(); }
  // The plain text of the bytes so far, read as if the command ended after them.
  std::string_view text() const { return plain_; }

 private:
  DesKeyHandle key_;
  std::string cipher_;  // every enciphered byte received
  std::string plain_;   // the whole blocks deciphered, then the tail read as a command's end
};

// How the deciphered text so far reads.
enum class CommandForm { Incomplete, Bye, RequestLine, OtherLine };
CommandForm classifyCommand(std::string_view text);

// Results of readCommand.
enum class CommandRead { Line, Bye, Closed, Truncated, Timeout, TooLong, Error };

// Reads and deciphers the next command under `key` (a handle on the session key). A line is
// returned without its final line feed. Closed: the peer closed before sending a byte;
// Truncated: it closed in the middle of a command.
CommandRead readCommand(int fd, DesKeyHandle key, int idleTimeoutMs, std::string* command);

// Sends "<rcName> <page size>", a zero byte, then the page enciphered under `key` in place.
// 0, or -1 when the peer could not take it.
int sendCommandReply(int fd, DesKeyHandle key, std::string_view rcName, std::string* page);

// Takes a request line apart: out->post, path, postData and proxyUrl point into `line`; the rest
// of *out is left as it is. False, with *out untouched, when the line has not one of the forms
// above.
bool parseRequestLine(std::string_view line, CommandRequest* out);

// Answers one deciphered command (its final line feed removed): RC_UNKNOWN for a command that is
// no request line, RC_SYNTAX for a request line of neither form, otherwise what `site` answers
// for the request, whose links are to name this server `publicName`.
CommandReply answerCommand(std::string_view command, std::string_view publicName, Site& site,
                           bool readOnly = false);
