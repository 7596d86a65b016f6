// The audit line (module vozarudu).
#include "audit/audit_json.h"

#include <cstring>
#include <ctime>

#include "base/bounded_copy.h"
#include "base/text.h"

namespace {

// Budgets of the escaped values, quotes included. Their sum with the fixed text and the numbers
// stays below kAuditMaxLine, so a line never needs cutting as a whole.
constexpr std::size_t kUserBudget = 512;
constexpr std::size_t kAddrBudget = 128;
constexpr std::size_t kMethodBudget = 64;
constexpr std::size_t kKindBudget = 32;
constexpr std::size_t kServerBudget = 640;
constexpr std::size_t kAddressBudget = 128;     // "[v6 address]:port"
constexpr std::size_t kPathBudget = 1536;
constexpr std::size_t kNameBudget = 256;        // one name of a list
constexpr std::size_t kFieldsBudget = 2048;     // the whole "fields" array
constexpr std::size_t kSettingsBudget = 256;    // at most five short names
constexpr std::size_t kOptionsBudget = 1024;
constexpr std::size_t kAdminIdBudget = 400;     // at most 64 bytes, each escaped
constexpr std::size_t kCredentialsBudget = 16;  // "own" or "shared"
constexpr std::size_t kOutcomeBudget = 32;      // "unknown"
constexpr std::size_t kFixedBudget = 512;       // field names, punctuation, time and numbers
static_assert(kUserBudget + kAddrBudget + kMethodBudget + kKindBudget + kServerBudget +
                  kAddressBudget + kPathBudget + kFieldsBudget + kSettingsBudget + kOptionsBudget + kAdminIdBudget +
                  kCredentialsBudget + kOutcomeBudget + kFixedBudget <
              kAuditMaxLine);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The JSON form of the character at the start of `s` into `piece`; returns the bytes of `s` it
// stands for.
std::size_t escapeOne(std::string_view s, std::string& piece) {
  piece.clear();
  const unsigned char c = static_cast<unsigned char>(s[0]);
  switch (c) {
    case '"': piece = "\\\""; return 1;
    case '\\': piece = "\\\\"; return 1;
    case '\n': piece = "\\n"; return 1;
    case '\r': piece = "\\r"; return 1;
    case '\t': piece = "\\t"; return 1;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    appendHexEscape(piece, c);
    return 1;
  }
  const std::size_t n = utf8Length(s);
  if (n == 0) {
    appendHexEscape(piece, c);
    return 1;
  }
  piece.assign(s.substr(0, n));
  return n;
}

void appendJsonOrNull(std::string& out, const std::optional<std::string>& value,
                      std::size_t budget) {
  if (value) {
    auditJsonString(out, *value, budget);
  } else {
    out += "null";
  }
}

// A JSON array of strings, each within `itemBudget`, the whole within `budget`; names that do
// not fit are left out and a last item kAuditCutMarker says so.
void appendJsonArray(std::string& out, const std::vector<std::string>& items,
                     std::size_t itemBudget, std::size_t budget) {
  const std::size_t markerSize = std::strlen(kAuditCutMarker) + 3;  // quotes and comma
  const std::size_t start = out.size();
  out += '[';
  std::string item;
  for (std::size_t i = 0; i < items.size(); ++i) {
    item.clear();
    auditJsonString(item, items[i], itemBudget);
    if (out.size() - start + item.size() + 1 + markerSize + 1 > budget) {
      if (i > 0) out += ',';
      auditJsonString(out, kAuditCutMarker, markerSize);
      break;
    }
    if (i > 0) out += ',';
    out += item;
  }
  out += ']';
}

// The kind when no page set one: from the request method, or the command line.
std::string resolvedKind(const AuditRecord& r) {
  // A test request from a shell is a command-line action, whatever page it shows.
  if (r.commandLine) return "cmdline";
  if (!r.kind.empty()) return r.kind;
  if (r.method == "GET") return "get";
  if (r.method == "POST") return "post";
  return "other";
}

std::string formatTime(const timespec& t) {
  struct tm utc {};
  gmtime_r(&t.tv_sec, &utc);
  char text[64];
  boundedFormat(text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t.tv_nsec / 1000000L);
  return text;
}

}  // namespace

long long auditMillisecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000L;
}

std::string formatAuditPrefix(const AuditRecord& r) {
  std::string line;
  line.reserve(1024);
  line += "{\"time\":";
  auditJsonString(line, formatTime(r.startReal), 64);
  line += ",\"user\":";
  appendJsonOrNull(line, r.user, kUserBudget);
  line += ",\"addr\":";
  appendJsonOrNull(line, r.addr, kAddrBudget);
  line += ",\"method\":";
  appendJsonOrNull(line, r.method, kMethodBudget);
  line += ",\"kind\":";
  auditJsonString(line, resolvedKind(r), kKindBudget);
  line += ",\"server\":";
  appendJsonOrNull(line, r.server, kServerBudget);
  line += ",\"address\":";
  appendJsonOrNull(line, r.address, kAddressBudget);
  line += ",\"path\":";
  appendJsonOrNull(line, r.path, kPathBudget);
  line += ",\"fields\":";
  appendJsonArray(line, r.fields, kNameBudget, kFieldsBudget);
  line += ",\"settings\":";
  appendJsonArray(line, r.settings, kNameBudget, kSettingsBudget);
  line += ",\"options\":";
  appendJsonArray(line, r.options, kNameBudget, kOptionsBudget);
  line += ",\"admin_id\":";
  appendJsonOrNull(line, r.adminId, kAdminIdBudget);
  line += ",\"credentials\":";
  appendJsonOrNull(line, r.credentials, kCredentialsBudget);
  // Only a relay whose command's fate is not known says so.
  if (r.outcome.has_value()) {
    line += ",\"outcome\":";
    appendJsonOrNull(line, r.outcome, kOutcomeBudget);
  }
  return line;
}

namespace {

// Appends to a fixed buffer with byte copies only, never past its end.
class FixedWriter {
 public:
  FixedWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void text(const char* t) {
    while (*t != '\0' && used_ < size_) buffer_[used_++] = *t++;
  }
  void number(long long value) {
    char digits[24];
    std::size_t n = 0;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative && used_ < size_) buffer_[used_++] = '-';
    while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
  }
  std::size_t used() const { return used_; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace

std::size_t formatAuditTail(char* out, const AuditTail& t) {
  FixedWriter w(out, kAuditTailSize);
  w.text(",\"status\":");
  if (t.status != 0) {
    w.number(t.status);
  } else {
    w.text("null");
  }
  w.text(",\"bytes\":");
  w.number(static_cast<long long>(t.bytes));
  w.text(",\"session_rc\":");
  w.number(t.sessionRc);
  w.text(",\"term_reason\":");
  w.number(t.termReason);
  w.text(",\"timed_out\":");
  w.text(t.timedOut ? "true" : "false");
  w.text(",\"duration_ms\":");
  w.number(t.durationMs);
  w.text(",\"abort\":");
  if (t.abort != nullptr) {
    w.text("\"");
    w.text(t.abort);
    w.text("\"");
  } else {
    w.text("null");
  }
  w.text("}\n");
  return w.used();
}

void auditJsonString(std::string& out, std::string_view value, std::size_t maxBytes) {
  const std::size_t markerSize = std::strlen(kAuditCutMarker);
  const std::size_t start = out.size();
  out += '"';
  std::string piece;
  std::size_t i = 0;
  // First try the whole value within the budget; cut it only when it does not fit.
  while (i < value.size()) {
    i += escapeOne(value.substr(i), piece);
    out += piece;
  }
  if (out.size() - start + 1 <= maxBytes) {
    out += '"';
    return;
  }
  out.resize(start + 1);
  const std::size_t room = maxBytes > markerSize + 2 ? maxBytes - markerSize - 2 : 0;
  for (i = 0; i < value.size();) {
    const std::size_t used = escapeOne(value.substr(i), piece);
    if (out.size() - start - 1 + piece.size() > room) break;
    out += piece;
    i += used;
  }
  out += kAuditCutMarker;
  out += '"';
}

