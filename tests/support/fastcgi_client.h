// The client side of the FastCGI record protocol, written by hand for the tests: encodes one
// responder request (parameters and body) and decodes the application's answer. Also the pieces a
// hostile test needs to build malformed input (raw headers, raw name-value length fields), and the
// reverse directions (decode a request, encode a response) so that each half can be checked
// against the other.
//
// Record layout: version (1), type, request id (2, big-endian), content length (2), padding
// length (1), reserved (1), then the content and the padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vztest {

enum FcgiType : std::uint8_t {
  kFcgiBeginRequest = 1,
  kFcgiAbortRequest = 2,
  kFcgiEndRequest = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
  kFcgiData = 8,
  kFcgiGetValues = 9,
  kFcgiGetValuesResult = 10,
  kFcgiUnknownType = 11,
};

inline constexpr std::uint16_t kFcgiRequestId = 1;
inline constexpr std::uint16_t kFcgiResponder = 1;
inline constexpr std::size_t kFcgiMaxContent = 65535;
inline constexpr std::size_t kFcgiHeaderSize = 8;

// Parameters in the order they are sent; a std::map converts with FcgiParams(m.begin(), m.end()).
using FcgiParams = std::vector<std::pair<std::string, std::string>>;

// --- Encoding ---------------------------------------------------------------------------------

// A record header with every field as given (nothing checked: hostile cases use it too).
std::string fcgiHeader(std::uint8_t version, std::uint8_t type, std::uint16_t requestId,
                       std::uint16_t contentLength, std::uint8_t paddingLength);
// One version-1 record; `content` must hold at most kFcgiMaxContent bytes. Padding bytes are 0.
std::string fcgiRecord(std::uint8_t type, std::string_view content,
                       std::uint16_t requestId = kFcgiRequestId, std::uint8_t paddingLength = 0);
// A whole stream: `content` in records of at most kFcgiMaxContent bytes, then the empty record
// that ends the stream.
std::string fcgiStream(std::uint8_t type, std::string_view content,
                       std::uint16_t requestId = kFcgiRequestId);
std::string fcgiBeginRequest(std::uint16_t requestId = kFcgiRequestId,
                             std::uint16_t role = kFcgiResponder, std::uint8_t flags = 0);

// A name or value length: one byte below 128, otherwise four bytes with the top bit set.
std::string fcgiLength(std::size_t n);
// A length field written as asked, for hostile cases: Short writes the low byte as it is (a
// value of 128 or more then reads as the start of a long form), Long always writes four bytes
// with the top bit set, Auto is fcgiLength.
enum class FcgiLengthForm { Auto, Short, Long };
std::string fcgiRawLength(std::uint32_t n, FcgiLengthForm form);

std::string fcgiNameValue(std::string_view name, std::string_view value);
// Two length fields followed by `bytes` as they are, which need not match the lengths.
std::string fcgiRawNameValue(std::uint32_t nameLength, FcgiLengthForm nameForm,
                             std::uint32_t valueLength, FcgiLengthForm valueForm,
                             std::string_view bytes);
// The content of the PARAMS stream: the pairs one after another.
std::string fcgiParamsContent(const FcgiParams& params);

// A whole request: BEGIN_REQUEST (responder, flags 0), the PARAMS stream and its empty record, the
// STDIN stream and its empty record.
std::string encodeFcgiRequest(const FcgiParams& params, std::string_view body,
                              std::uint16_t requestId = kFcgiRequestId);
// The same with the PARAMS stream's content given as bytes (e.g. built with fcgiRawNameValue).
std::string encodeFcgiRequestRaw(std::string_view paramsContent, std::string_view body,
                                 std::uint16_t requestId = kFcgiRequestId);

// The application's side: STDOUT and STDERR streams (each only when not empty) then END_REQUEST.
std::string encodeFcgiResponse(std::string_view out, std::string_view err, std::uint32_t appStatus,
                               std::uint8_t protocolStatus = 0,
                               std::uint16_t requestId = kFcgiRequestId);

// --- Decoding ---------------------------------------------------------------------------------

struct FcgiResponse {
  bool complete = false;        // END_REQUEST was read and nothing before it was wrong
  std::string error;            // why not, when !complete
  std::string out;              // STDOUT contents, concatenated
  std::string err;              // STDERR contents, concatenated
  std::uint32_t appStatus = 0;
  std::uint8_t protocolStatus = 0;
  bool outEnded = false;        // the empty STDOUT record came
  bool errEnded = false;        // the empty STDERR record came
  std::size_t trailingBytes = 0;  // bytes after END_REQUEST
};

// Reads an application's answer as it arrives, in pieces of any size. Anything other than STDOUT,
// STDERR and END_REQUEST records of the one request, a version other than 1, a malformed
// END_REQUEST or data after a stream's empty record fails the decoding with a message.
class FcgiResponseDecoder {
 public:
  enum class State { More, Done, Failed };

  explicit FcgiResponseDecoder(std::uint16_t requestId = kFcgiRequestId);
  State feed(std::string_view bytes);
  // The input ended: a response still incomplete fails as truncated.
  State finish();
  State state() const { return state_; }
  const FcgiResponse& response() const { return response_; }

 private:
  State fail(std::string message);

  std::uint16_t requestId_;
  State state_ = State::More;
  std::string pending_;  // bytes of a record not yet whole
  FcgiResponse response_;
};

// Decodes a whole answer at once.
FcgiResponse decodeFcgiResponse(std::string_view bytes, std::uint16_t requestId = kFcgiRequestId);

struct FcgiDecodedRequest {
  bool ok = false;
  std::string error;
  std::uint16_t requestId = 0;
  std::uint16_t role = 0;
  std::uint8_t flags = 0;
  FcgiParams params;
  std::string body;
  std::size_t paramsRecords = 0;  // PARAMS records that carried content
  std::size_t stdinRecords = 0;   // STDIN records that carried content
};

// Decodes a whole request as encodeFcgiRequest writes it (the checks of the encoder).
FcgiDecodedRequest decodeFcgiRequest(std::string_view bytes);

}  // namespace vztest
