#include "devserver/protocol/command.h"

#include <array>
#include <cstdio>
#include <span>

#include "devserver/protocol/netio.h"
#include "base/bounded_copy.h"

namespace {

constexpr std::size_t kBlock = 8;
// Where the PROXYURL part of a request line is looked for: the end of the line.
constexpr std::size_t kUrlWindow = 1024;

// The request line's fixed parts.
constexpr std::string_view kRequestVerb = "HTML ";
constexpr std::string_view kProxyUrl = " PROXYURL=";
constexpr std::string_view kPost = "\" POST=\"";

}  // namespace

CommandDecipher::~CommandDecipher() {
  secureZero(plain_.data(), plain_.size());
}

void CommandDecipher::append(const unsigned char* data, std::size_t length) {
  const std::size_t oldWhole = cipher_.size() / kBlock * kBlock;
  cipher_.append(reinterpret_cast<const char*>(data), length);
  const std::size_t whole = cipher_.size() / kBlock * kBlock;
  plain_.resize(oldWhole);  // the old tail was only a guess at the end

  if (whole > oldWhole) {
    // New whole blocks chain from the ciphertext block before them.
    std::array<unsigned char, kBlock> iv;
    for (std::size_t i = 0; i < kBlock; ++i) {
      iv[i] = oldWhole == 0 ? kDesIv[i] : static_cast<unsigned char>(cipher_[oldWhole - kBlock + i]);
    }
    std::string blocks = cipher_.substr(oldWhole, whole - oldWhole);
    desEncodeData(key_, kDesDecipher, iv.data(), reinterpret_cast<unsigned char*>(blocks.data()),
                  static_cast<int>(blocks.size()));
    plain_ += blocks;
  }

  const std::size_t tail = cipher_.size() - whole;
  if (tail > 0) {
    // Trailing bytes are XORed with E(last whole ciphertext block), or E(iv) without one:
    // deciphering that block together with the tail yields the tail's reading as an end.
    const std::size_t from = whole == 0 ? 0 : whole - kBlock;
    std::string piece = cipher_.substr(from);
    desEncodeData(key_, kDesDecipher, kDesIv, reinterpret_cast<unsigned char*>(piece.data()),
                  static_cast<int>(piece.size()));
    plain_.append(piece, piece.size() - tail, tail);
  }
}

CommandForm classifyCommand(std::string_view text) {
  if (text == "BYE") return CommandForm::Bye;
  if (text.empty() || text.back() != '\n') return CommandForm::Incomplete;
  if (text.starts_with(kRequestVerb)) {
    const std::string_view window =
        text.size() > kUrlWindow ? text.substr(text.size() - kUrlWindow) : text;
    const std::size_t at = window.rfind(kProxyUrl);
    if (at != std::string_view::npos) {
      const std::string_view url =
          window.substr(at + kProxyUrl.size(), window.size() - 1 - (at + kProxyUrl.size()));
      bool printable = true;
      for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        printable = printable && c >= 0x20 && c < 0x7F;
      }
      if (printable) return CommandForm::RequestLine;
    }
  }
  return CommandForm::OtherLine;
}

CommandRead readCommand(int fd, DesKeyHandle key, int idleTimeoutMs, std::string* command) {
  CommandDecipher decipher(key);
  std::array<unsigned char, 4096> chunk;
  bool eof = false;
  for (;;) {
    const int n = readSome(fd, chunk, idleTimeoutMs);
    if (n == kIoTimeout) return CommandRead::Timeout;
    if (n == kIoError) return CommandRead::Error;
    if (n == kIoClosed) {
      eof = true;
    } else {
      if (decipher.size() + static_cast<std::size_t>(n) > kMaxCommandLength) {
        return CommandRead::TooLong;
      }
      decipher.append(chunk.data(), static_cast<std::size_t>(n));
      // More is already waiting (or the end of the stream): read it before judging.
      if (waitReadable(fd, 0) == 1) continue;
    }
    const CommandForm form = classifyCommand(decipher.text());
    if (form == CommandForm::Bye) return CommandRead::Bye;
    if (form == CommandForm::RequestLine ||
        (form == CommandForm::OtherLine && (eof || waitReadable(fd, kCommandQuietMs) == 0))) {
      const std::string_view text = decipher.text();
      command->assign(text.substr(0, text.size() - 1));
      return CommandRead::Line;
    }
    if (eof) return decipher.size() == 0 ? CommandRead::Closed : CommandRead::Truncated;
  }
}

int sendCommandReply(int fd, DesKeyHandle key, std::string_view rcName, std::string* page) {
  char head[96];
  const int len = std::snprintf(head, sizeof head, "%.*s %zu", static_cast<int>(rcName.size()),
                                rcName.data(), page->size());
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof head) return -1;
  // The zero byte that ends the return-code text travels too.
  const std::size_t headLength = static_cast<std::size_t>(len) + 1;
  if (!page->empty()) {
    desEncodeData(key, kDesEncipher, kDesIv, reinterpret_cast<unsigned char*>(page->data()),
                  static_cast<int>(page->size()));
  }
  const std::span<const unsigned char> parts[] = {
      {reinterpret_cast<const unsigned char*>(head), headLength},
      {reinterpret_cast<const unsigned char*>(page->data()), page->size()},
  };
  return writeAll(fd, parts);
}

bool parseRequestLine(std::string_view line, CommandRequest* out) {
  if (!line.starts_with(kRequestVerb)) return false;
  line.remove_prefix(kRequestVerb.size());
  const std::size_t at = line.rfind(kProxyUrl);
  if (at == std::string_view::npos) return false;
  CommandRequest r = *out;
  r.post = false;
  r.postData = {};
  r.proxyUrl = line.substr(at + kProxyUrl.size());
  std::string_view head = line.substr(0, at);
  // Form data arrives as the browser encoded it, so it holds no raw quote: the last
  // '" POST="' is the one that separates path and data.
  const std::size_t post = head.rfind(kPost);
  if (head.size() >= 2 && head.front() == '"' && head.back() == '"' &&
      post != std::string_view::npos && post >= 1) {
    r.post = true;
    r.path = head.substr(1, post - 1);
    r.postData = head.substr(post + kPost.size(), head.size() - 1 - (post + kPost.size()));
  } else {
    r.path = head;
  }
  if (r.path.empty()) return false;
  *out = r;
  return true;
}

CommandReply answerCommand(std::string_view command, std::string_view publicName, Site& site,
                           bool readOnly) {
  if (!command.starts_with(kRequestVerb)) return {"RC_UNKNOWN", {}};
  CommandRequest request;
  request.publicName = publicName;
  request.readOnly = readOnly;
  if (!parseRequestLine(command, &request)) return {"RC_SYNTAX", {}};
  return site.answer(request);
}
