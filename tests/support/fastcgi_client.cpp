/*
 * Builds and parses FastCGI byte streams for tests. The encoders write big-endian records, split
 * long streams into records and close each stream with an empty record. Raw variants let a test
 * write lengths that disagree with the bytes. FcgiResponseDecoder takes a response in arbitrary
 * chunks, keeps unparsed bytes in pending_ and moves from More to either Done or Failed.
 * decodeFcgiRequest parses a whole request in one call.
 */
#include "support/fastcgi_client.h"

#include <algorithm>

namespace vztest {

namespace {

// The high byte goes first: 0x0102 becomes the bytes 1, 2.
void putU16(std::string* s, std::uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string* s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xff));
}

// The cast to unsigned keeps bytes of 0x80 and above from sign-extending when they are shifted.
std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint16_t u16At(std::string_view s, std::size_t i) {
  return static_cast<std::uint16_t>(byteAt(s, i) << 8 | byteAt(s, i + 1));
}

std::uint32_t u32At(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(byteAt(s, i)) << 24 |
         static_cast<std::uint32_t>(byteAt(s, i + 1)) << 16 |
         static_cast<std::uint32_t>(byteAt(s, i + 2)) << 8 | byteAt(s, i + 3);
}

// These are the fields of the 8-byte record header; the reserved last byte is not kept.
struct Header {
  std::uint8_t version, type;
  std::uint16_t requestId, contentLength;
  std::uint8_t paddingLength;
};

Header headerAt(std::string_view s, std::size_t i) {
  return {byteAt(s, i), byteAt(s, i + 1), u16At(s, i + 2), u16At(s, i + 4), byteAt(s, i + 6)};
}

// Reads one name or value length at *pos of `s`; false when the bytes run out.
bool readLength(std::string_view s, std::size_t* pos, std::size_t* n) {
  // A clear high bit means a one-byte length; otherwise four bytes with the high bit masked off,
  // so 80 00 01 00 means 256.
  if (*pos >= s.size()) return false;
  if ((byteAt(s, *pos) & 0x80) == 0) {
    *n = byteAt(s, (*pos)++);
    return true;
  }
  if (s.size() - *pos < 4) return false;
  *n = u32At(s, *pos) & 0x7fffffffu;
  *pos += 4;
  return true;
}

}  // namespace

// --- Encoding ---------------------------------------------------------------------------------

std::string fcgiHeader(std::uint8_t version, std::uint8_t type, std::uint16_t requestId,
                       std::uint16_t contentLength, std::uint8_t paddingLength) {
  // The header is always 8 bytes, ending in a zero reserved byte.
  std::string h;
  h.push_back(static_cast<char>(version));
  h.push_back(static_cast<char>(type));
  putU16(&h, requestId);
  putU16(&h, contentLength);
  h.push_back(static_cast<char>(paddingLength));
  h.push_back('\0');
  return h;
}

std::string fcgiRecord(std::uint8_t type, std::string_view content, std::uint16_t requestId,
                       std::uint8_t paddingLength) {
  // Content past kFcgiMaxContent is dropped here; fcgiStream does the splitting. Padding is
  // written as zero bytes after the content.
  const std::size_t length = std::min(content.size(), kFcgiMaxContent);
  std::string r = fcgiHeader(1, type, requestId, static_cast<std::uint16_t>(length), paddingLength);
  r.append(content.substr(0, length));
  r.append(paddingLength, '\0');
  return r;
}

std::string fcgiStream(std::uint8_t type, std::string_view content, std::uint16_t requestId) {
  std::string s;
  // Empty content yields only the closing empty record.
  for (std::size_t at = 0; at < content.size(); at += kFcgiMaxContent) {
    s += fcgiRecord(type, content.substr(at, kFcgiMaxContent), requestId);
  }
  s += fcgiRecord(type, {}, requestId);
  return s;
}

// The body is 8 bytes: the role, the flags, then 5 zero bytes.
std::string fcgiBeginRequest(std::uint16_t requestId, std::uint16_t role, std::uint8_t flags) {
  std::string body;
  putU16(&body, role);
  body.push_back(static_cast<char>(flags));
  body.append(5, '\0');
  return fcgiRecord(kFcgiBeginRequest, body, requestId);
}

std::string fcgiLength(std::size_t n) {
  return fcgiRawLength(static_cast<std::uint32_t>(n), FcgiLengthForm::Auto);
}

std::string fcgiRawLength(std::uint32_t n, FcgiLengthForm form) {
  // Short keeps only the low 8 bits in one byte, and Long uses four bytes even for small values,
  // so tests can write odd lengths on purpose. With Auto, 127 takes one byte and 128 becomes 80 00
  // 00 80.
  if (form == FcgiLengthForm::Short || (form == FcgiLengthForm::Auto && n < 128)) {
    return std::string(1, static_cast<char>(n & 0xff));
  }
  std::string s;
  putU32(&s, n | 0x80000000u);
  return s;
}

std::string fcgiNameValue(std::string_view name, std::string_view value) {
  std::string s = fcgiLength(name.size()) + fcgiLength(value.size());
  s.append(name);
  s.append(value);
  return s;
}

std::string fcgiRawNameValue(std::uint32_t nameLength, FcgiLengthForm nameForm,
                             std::uint32_t valueLength, FcgiLengthForm valueForm,
                             std::string_view bytes) {
  // The declared lengths need not match `bytes`, which is appended unchanged.
  std::string s = fcgiRawLength(nameLength, nameForm) + fcgiRawLength(valueLength, valueForm);
  s.append(bytes);
  return s;
}

std::string fcgiParamsContent(const FcgiParams& params) {
  std::string s;
  for (const auto& [name, value] : params) s += fcgiNameValue(name, value);
  return s;
}

std::string encodeFcgiRequest(const FcgiParams& params, std::string_view body,
                              std::uint16_t requestId) {
  return encodeFcgiRequestRaw(fcgiParamsContent(params), body, requestId);
}

std::string encodeFcgiRequestRaw(std::string_view paramsContent, std::string_view body,
                                 std::uint16_t requestId) {
  // The records come in the order decodeFcgiRequest requires: BEGIN_REQUEST, the PARAMS stream,
  // then the STDIN stream.
  return fcgiBeginRequest(requestId) + fcgiStream(kFcgiParams, paramsContent, requestId) +
         fcgiStream(kFcgiStdin, body, requestId);
}

std::string encodeFcgiResponse(std::string_view out, std::string_view err, std::uint32_t appStatus,
                               std::uint8_t protocolStatus, std::uint16_t requestId) {
  std::string s;
  // An empty output writes no stream at all, not even a closing record.
  if (!out.empty()) s += fcgiStream(kFcgiStdout, out, requestId);
  if (!err.empty()) s += fcgiStream(kFcgiStderr, err, requestId);
  std::string end;
  // The END_REQUEST content is the 4-byte app status, the protocol status and 3 zero bytes: the 8
  // bytes that feed requires.
  putU32(&end, appStatus);
  end.push_back(static_cast<char>(protocolStatus));
  end.append(3, '\0');
  return s + fcgiRecord(kFcgiEndRequest, end, requestId);
}

// --- Decoding ---------------------------------------------------------------------------------

FcgiResponseDecoder::FcgiResponseDecoder(std::uint16_t requestId) : requestId_(requestId) {}

// Clearing pending_ and setting Failed make every later feed return at once.
FcgiResponseDecoder::State FcgiResponseDecoder::fail(std::string message) {
  response_.error = std::move(message);
  pending_.clear();
  return state_ = State::Failed;
}

FcgiResponseDecoder::State FcgiResponseDecoder::feed(std::string_view bytes) {
  // Once Done, further input is only counted as trailing bytes.
  if (state_ == State::Done) response_.trailingBytes += bytes.size();
  if (state_ != State::More) return state_;
  pending_.append(bytes);
  std::size_t at = 0;
  // Each header is checked as soon as its 8 bytes arrive, before the rest of the record, so a bad
  // record fails without waiting for its content.
  while (pending_.size() - at >= kFcgiHeaderSize) {
    const Header h = headerAt(pending_, at);
    const std::size_t whole = kFcgiHeaderSize + h.contentLength + h.paddingLength;
    if (h.version != 1) return fail("record version " + std::to_string(h.version));
    if (h.requestId != requestId_) {
      return fail("record of request " + std::to_string(h.requestId) + " (type " +
                  std::to_string(h.type) + ")");
    }
    if (h.type != kFcgiStdout && h.type != kFcgiStderr && h.type != kFcgiEndRequest) {
      return fail("unexpected record type " + std::to_string(h.type));
    }
    if (h.type == kFcgiEndRequest && h.contentLength != 8) {
      return fail("END_REQUEST with " + std::to_string(h.contentLength) + " content bytes");
    }
    // For a partial record, the loop stops and its bytes stay in pending_ for the next feed.
    if (pending_.size() - at < whole) break;
    const std::string_view content =
        std::string_view(pending_).substr(at + kFcgiHeaderSize, h.contentLength);
    if (h.type == kFcgiEndRequest) {
      response_.appStatus = u32At(content, 0);
      response_.protocolStatus = byteAt(content, 4);
      response_.complete = true;
      // Bytes in this feed past END_REQUEST are counted as trailing.
      response_.trailingBytes = pending_.size() - at - whole;
      pending_.clear();
      return state_ = State::Done;
    }
    const bool isOut = h.type == kFcgiStdout;
    bool& ended = isOut ? response_.outEnded : response_.errEnded;
    if (ended) return fail(std::string(isOut ? "STDOUT" : "STDERR") + " record after its end");
    // An empty record closes its stream; any later record on that stream fails.
    if (content.empty()) ended = true;
    (isOut ? response_.out : response_.err).append(content);
    at += whole;
  }
  // Consumed records are erased in one step after the loop, not one at a time.
  pending_.erase(0, at);
  return state_;
}

FcgiResponseDecoder::State FcgiResponseDecoder::finish() {
  if (state_ != State::More) return state_;
  // The message tells an input that stopped cleanly between records from one cut inside a record.
  return fail(pending_.empty() ? "end of input before END_REQUEST"
                               : "end of input inside a record (" +
                                     std::to_string(pending_.size()) + " bytes of it)");
}

FcgiResponse decodeFcgiResponse(std::string_view bytes, std::uint16_t requestId) {
  FcgiResponseDecoder decoder(requestId);
  decoder.feed(bytes);
  decoder.finish();
  return decoder.response();
}

FcgiDecodedRequest decodeFcgiRequest(std::string_view bytes) {
  FcgiDecodedRequest req;
  std::string paramsContent;
  bool begun = false, paramsEnded = false, stdinEnded = false;
  std::size_t at = 0;
  // The lambda returns req with ok still false.
  auto fail = [&req](std::string message) {
    req.error = std::move(message);
    return req;
  };
  // Records must come as BEGIN_REQUEST, then PARAMS up to its empty record, then STDIN up to its
  // empty record; a STDIN record before PARAMS has ended counts as an unexpected type.
  while (!stdinEnded) {
    if (bytes.size() - at < kFcgiHeaderSize) return fail("truncated header");
    const Header h = headerAt(bytes, at);
    if (h.version != 1) return fail("record version " + std::to_string(h.version));
    // This checks that the content and the padding are both present before the content is sliced.
    if (bytes.size() - at - kFcgiHeaderSize < std::size_t{h.contentLength} + h.paddingLength) {
      return fail("truncated record");
    }
    const std::string_view content = bytes.substr(at + kFcgiHeaderSize, h.contentLength);
    at += kFcgiHeaderSize + h.contentLength + h.paddingLength;
    if (!begun) {
      // The first record must be an 8-byte BEGIN_REQUEST, and its request id binds every later
      // record.
      if (h.type != kFcgiBeginRequest || content.size() != 8) return fail("no BEGIN_REQUEST first");
      begun = true;
      req.requestId = h.requestId;
      req.role = u16At(content, 0);
      req.flags = byteAt(content, 2);
      continue;
    }
    if (h.requestId != req.requestId) return fail("record of another request");
    // The PARAMS contents are joined first because a name-value pair may span records; only
    // non-empty records are counted.
    if (h.type == kFcgiParams && !paramsEnded) {
      if (content.empty()) paramsEnded = true;
      else ++req.paramsRecords;
      paramsContent.append(content);
    } else if (h.type == kFcgiStdin && paramsEnded) {
      if (content.empty()) stdinEnded = true;
      else ++req.stdinRecords;
      req.body.append(content);
    } else {
      return fail("unexpected record type " + std::to_string(h.type));
    }
  }
  // Any bytes after the empty STDIN record make the whole request fail.
  if (at != bytes.size()) return fail("bytes after the end of STDIN");
  for (std::size_t pos = 0; pos < paramsContent.size();) {
    std::size_t nameLength = 0, valueLength = 0;
    // The bounds are written as subtractions so that a huge length such as 0x7fffffff cannot
    // overflow a sum.
    if (!readLength(paramsContent, &pos, &nameLength) ||
        !readLength(paramsContent, &pos, &valueLength) ||
        paramsContent.size() - pos < nameLength ||
        paramsContent.size() - pos - nameLength < valueLength) {
      return fail("truncated name-value pair");
    }
    req.params.emplace_back(paramsContent.substr(pos, nameLength),
                            paramsContent.substr(pos + nameLength, valueLength));
    pos += nameLength + valueLength;
  }
  // ok is set only after every record and every pair has parsed.
  req.ok = true;
  return req;
}

}  // namespace vztest
