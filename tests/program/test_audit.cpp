// The audit log, run as the web server runs the program: one whole JSON line per request with
// who, from where, what and how it ended, written safely by simultaneous requests, and never a
// secret in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_json.h"
#include "audit/audit_log.h"
#include "support/relay_support.h"
#include "config/password_file.h"

namespace {

using vztest::CgiRequest;
using vztest::CgiRun;

// ---- A small JSON reader: enough to prove that a line is one whole, valid JSON object. ----

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                // kString, decoded
  std::vector<Json> items;         // kArray
  std::map<std::string, Json> members;  // kObject

  const Json& operator[](const std::string& key) const {
    static const Json missing{};
    const auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    for (const Json& j : items) out.push_back(j.text);
    return out;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // The whole text must be exactly one value.
  std::optional<Json> read() {
    Json value;
    if (!parseValue(value)) return std::nullopt;
    skipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool parseValue(Json& v) {
    skipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return parseObject(v);
    if (c == '[') return parseArray(v);
    if (c == '"') {
      v.type = Json::kString;
      return parseString(v.text);
    }
    if (literal("null")) {
      v.type = Json::kNull;
      return true;
    }
    if (literal("true") || literal("false")) {
      v.type = Json::kBool;
      v.boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
      return true;
    }
    return parseNumber(v);
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool parseNumber(Json& v) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.' && (++pos_, !digits())) return false;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    v.type = Json::kNumber;
    v.number = std::stod(std::string(s_.substr(start, pos_ - start)));
    return true;
  }
  bool parseArray(Json& v) {
    v.type = Json::kArray;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      Json item;
      if (!parseValue(item)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }
  bool parseObject(Json& v) {
    v.type = Json::kObject;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      skipSpace();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !parseString(key)) return false;
      if (v.members.count(key) != 0) return false;  // a name twice is a broken line
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      Json member;
      if (!parseValue(member)) return false;
      v.members.emplace(key, std::move(member));
      skipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Raw bytes must be valid UTF-8 without control characters; escapes are decoded (\u0000 to
  // \uFFFF; the log never needs surrogate pairs).
  bool parseString(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            if (pos_ + 4 > s_.size()) return false;
            unsigned cp = 0;
            for (int i = 0; i < 4; ++i) {
              const char h = s_[pos_++];
              cp <<= 4;
              if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
              else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
              else return false;
            }
            appendUtf8(out, cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                    : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || c == 0xC0 || c == 0xC1 || pos_ + n > s_.size()) return false;
      for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s_[pos_ + i]) & 0xC0) != 0x80) return false;
      }
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// True when `text` has the shape `shape`: 'd' a digit, 'D' a digit or a blank, 'A' an upper-case
// letter, 'a' a lower-case one, anything else itself.
bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case 'd': if (!digit) return false; break;
      case 'D': if (!digit && c != ' ') return false; break;
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      default: if (c != shape[i]) return false;
    }
  }
  return true;
}

// ---- The escaping and cutting of one value. ----

TEST(AuditJsonString, EscapesAndCutsBetweenCharacters) {
  struct Row {
    const char* name;
    std::string value;
    std::size_t budget;
    std::string json;
  };
  const Row rows[] = {
      {"plain", "alice", 64, "\"alice\""},
      {"quote, backslash and control characters", "q\"b\\n\n\r\t\x01\x1f\x7f", 128,
       R"("q\"b\\n\n\r\t\u0001\u001f\u007f")"},
      {"valid UTF-8 kept, every stray byte escaped",
       "\xc3\xa9 \xff \xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82\xac", 128,
       "\"\xc3\xa9 \\u00ff \\u00c3 \\u00ed\\u00a0\\u0080 \\u00f4\\u0090\\u0080\\u0080 "
       "\xe2\x82\xac\""},
      {"exactly the budget", std::string(14, 'x'), 16, "\"" + std::string(14, 'x') + "\""},
      {"one over: cut, with the marker", std::string(15, 'x'), 16,
       "\"" + std::string(6, 'x') + "...[cut]\""},
      {"a cut never splits a character", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 16,
       "\"\xc3\xa9\xc3\xa9\xc3\xa9...[cut]\""},
      {"nor an escape", "\x01\x01\x01", 16, "\"\\u0001...[cut]\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "prefix:";
    auditJsonString(out, row.value, row.budget);
    EXPECT_EQ(out, "prefix:" + row.json);
    EXPECT_LE(out.size() - 7, row.budget);
  }
}

// The syslog datagram: the daemon's form, and a daemon that takes nothing never holds the
// request.
TEST(AuditSyslog, SendsOneDatagramAndWaitsOnlyABoundedTime) {
  vztest::TempDir dir;
  const std::string path = dir.file("log.sock");
  const int daemonFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(daemonFd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(daemonFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Row {
    int facility;
    std::string priority;
  };
  for (const Row& row : {Row{LOG_AUTHPRIV, "<86>"}, Row{LOG_DAEMON, "<30>"}}) {
    SCOPED_TRACE(row.priority);
    ASSERT_EQ(auditSendSyslog(path.c_str(), row.facility, "{\"user\":\"alice\"}\n"), 0);
    char buf[512];
    const ssize_t n = recv(daemonFd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<std::size_t>(n));
    // "<priority>Mmm dd hh:mm:ss vozarudu[pid]: line"
    ASSERT_EQ(got.rfind(row.priority, 0), 0u) << got;
    const std::string rest = got.substr(row.priority.size());
    EXPECT_TRUE(hasShape(std::string_view(rest).substr(0, 16), "Aaa Dd dd:dd:dd ")) << got;
    const std::string tail = "]: {\"user\":\"alice\"}";
    ASSERT_GT(rest.size(), 16 + 9 + tail.size()) << got;
    EXPECT_EQ(rest.substr(16, 9), "vozarudu[") << got;
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << got;
    const std::string pid = rest.substr(25, rest.size() - tail.size() - 25);
    EXPECT_TRUE(hasShape(pid, std::string(pid.size(), 'd')) && !pid.empty()) << got;
  }

  // Nobody reads: the queue fills. A daemon that is behind is waited for a short while (within
  // kSyslogWaitMs), never longer: the line is then lost. Run in a child so that a send which
  // waited for ever would fail the test instead of hanging it.
  const std::string line(1000, 'x');
  const auto fillQueue = [&] {
    for (int i = 0; i < 100000; ++i) {
      if (auditSendSyslog(path.c_str(), LOG_DAEMON, line, 0) != 0) return errno == EAGAIN;
    }
    return false;
  };
  const std::string out = vztest::captureStdout([&] {
    if (!fillQueue()) {
      std::printf("queue never filled");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const int rc = auditSendSyslog(path.c_str(), LOG_DAEMON, line);
    const int err = errno;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    std::printf("rc %d %s, waited %s", rc, err == EAGAIN ? "EAGAIN" : "other",
                ms >= kSyslogWaitMs - 10 && ms < 2000 ? "the bound" : std::to_string(ms).c_str());
  });
  EXPECT_EQ(out, "rc -1 EAGAIN, waited the bound");

  // A daemon that catches up within the bound gets the line.
  ASSERT_TRUE(fillQueue());
  std::thread reader([daemonFd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[2048];
    while (recv(daemonFd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  });
  EXPECT_EQ(auditSendSyslog(path.c_str(), LOG_DAEMON, "{\"late\":true}\n"), 0);
  reader.join();
  close(daemonFd);

  EXPECT_EQ(auditSendSyslog(dir.file("nobody.sock").c_str(), LOG_DAEMON, "x"), -1);
}

// A daemon listening on a stream socket gets the message ended by a NUL byte.
TEST(AuditSyslog, StreamSocketGetsTheMessageEndedByNul) {
  vztest::TempDir dir;
  const std::string path = dir.file("log.sock");
  const int daemonFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(daemonFd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(daemonFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(daemonFd, 4), 0);

  ASSERT_EQ(auditSendSyslog(path.c_str(), LOG_AUTHPRIV, "{}\n"), 0);
  const int conn = accept(daemonFd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const vztest::Bytes got = vztest::readAvailable(conn, std::chrono::milliseconds(200));
  const std::string text(got.begin(), got.end());
  ASSERT_GT(text.size(), 4u);
  EXPECT_EQ(text.rfind("<86>", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 5), std::string(": {}\0", 5)) << text;
  close(conn);
  close(daemonFd);
}

// ---- The program. ----

constexpr int kFailed = 255;  // the relays' -1 as a process status

// The HTTP status the page announced, 200 when it has no Status line.
double announcedStatus(const std::string& out) {
  if (out.rfind("Status: ", 0) == 0) return std::stod(out.substr(8, 3));
  return 200;
}

std::string closedPort() {
  vztest::Listener probe;
  return probe.portText();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

class Audit : public vztest::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    setOptions("", "", "/cgi-bin");
  }

  std::string logPath() const { return logs_.file("audit.log"); }

  CgiRequest request(const std::string& method, const std::string& input,
                     const std::string& user = "alice") {
    CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["VOZARUDU_AUDIT_LOG"] = logPath();
    req.env["REMOTE_USER"] = user;
    req.env["REMOTE_ADDR"] = "192.0.2.7";
    vztest::setMethodAndInput(req, method, input);
    return req;
  }

  // Every line of the log, each required to be one whole JSON object ending in a line feed.
  std::vector<Json> logLines() const {
    const std::string text = logs_.read("audit.log");
    std::vector<Json> lines;
    if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "last line unfinished: " << text;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      EXPECT_LE(line.size() + 1, kAuditMaxLine);
      std::optional<Json> json = JsonReader(line).read();
      if (!json || json->type != Json::kObject) {
        ADD_FAILURE() << "not a JSON object: " << line;
        continue;
      }
      lines.push_back(std::move(*json));
    }
    return lines;
  }

  // The one line a single run added.
  Json onlyLine() const {
    std::vector<Json> lines = logLines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json{} : lines.back();
  }

  void resetLog() { std::remove(logPath().c_str()); }

  vztest::TempDir logs_;
};

// Bytes of the response in what the program wrote: all of it, except from a shell, where the
// command line's own messages come first and only a test request's page (after its "Processing
// request (...)" line) is a response.
double responseBytes(const Json& line, const std::string& out) {
  if (line["method"].type != Json::kNull) return static_cast<double>(out.size());
  const std::size_t at = out.find("Processing request (");
  if (at == std::string::npos) return 0;
  return static_cast<double>(out.size() - (out.find('\n', at) + 1));
}

// The fields every line has, whatever the request was.
void expectCommonFields(const Json& line, const CgiRun& run) {
  EXPECT_TRUE(hasShape(line["time"].text, "dddd-dd-ddTdd:dd:dd.dddZ")) << line["time"].text;
  for (const char* key : {"user", "addr", "method", "kind", "server", "address", "path", "fields",
                          "settings", "options", "status", "bytes", "session_rc", "term_reason",
                          "timed_out", "duration_ms", "abort", "admin_id", "credentials"}) {
    EXPECT_TRUE(line.has(key)) << key;
  }
  // Only a request the alarm ended says why it was ended.
  EXPECT_EQ(line["abort"].type, Json::kNull);
  EXPECT_EQ(line["bytes"].number, responseBytes(line, run.out));
  EXPECT_EQ(line["timed_out"].type, Json::kBool);
  EXPECT_GE(line["duration_ms"].number, 0);
}

TEST_F(Audit, EachKindOfRequestWithItsFields) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  const std::string port = server.portText();
  const std::string refusedPort = closedPort();

  struct Row {
    const char* name;
    std::string method;               // empty: from a shell
    std::string input;                // query, body, or nothing
    std::vector<std::string> args;    // from a shell
    std::pair<std::string, std::string> defaults;  // default server and port
    std::string kind;
    std::optional<std::string> server;
    std::optional<std::string> path;
    std::vector<std::string> fields, settings, options;
    bool sessionFails = false;
  };
  const Row rows[] = {
      {"relayed GET", "GET", "SERVER=127.0.0.1:{port}&URL=/", {}, {}, "get",
       "127.0.0.1:{port}", "/", {}, {}, {}},
      {"relayed POST: names of the form's fields, server and path as the user wrote them",
       "POST", "SERVER=127.0.0.1%3A{port}&URL=%2Fforms%2Fresult&pool=disk%2F1&comment=a+b", {},
       {}, "post", "127.0.0.1:{port}", "/forms/result", {"POOL", "COMMENT"}, {}, {}},
      {"the default server's start page", "GET", "", {}, {"127.0.0.1", "{port}"}, "get",
       "127.0.0.1:{port}", "/", {}, {}, {}},
      {"an IPv6 default server in brackets", "GET", "", {}, {"::1", "{refused}"}, "get",
       "[::1]:{refused}", "/", {}, {}, {}, true},
      {"refused connection", "GET", "SERVER=127.0.0.1:{refused}&URL=/x", {}, {}, "get",
       "127.0.0.1:{refused}", "/x", {}, {}, {}, true},
      {"a port out of range: refused before any session", "GET", "SERVER=127.0.0.1:70000&URL=/x",
       {}, {}, "get", "127.0.0.1:70000", "/x", {}, {}, {}},
      {"setup: only the settings it changed, answered with a redirect", "GET",
       "SETUP=1&ID=ADMIN&PSWD=SECRET&DADDRESS=127.0.0.1&DPORT={port}", {}, {}, "setup",
       std::nullopt, std::nullopt, {}, {"DADDRESS", "DPORT"}, {}},
      {"setup of the password, then the jump page", "GET", "SETUP=1&ID=ADMIN&PSWD=OTHER", {}, {},
       "setup", std::nullopt, std::nullopt, {}, {"PSWD"}, {}},
      {"setup posted by the form", "POST", "SETUP=SETUP&ID=ADMIN&PSWD=OTHER&DPORT=1", {}, {},
       "setup", std::nullopt, std::nullopt, {}, {"PSWD", "DPORT"}, {}},
      {"jump command", "GET", "JUMP=1", {}, {}, "jump", std::nullopt, std::nullopt, {}, {}, {}},
      {"jump page for want of a server", "GET", "", {}, {}, "jump", std::nullopt, std::nullopt,
       {}, {}, {}},
      {"setup form", "GET", "CONFIG=1", {}, {}, "config", std::nullopt, std::nullopt, {}, {}, {}},
      {"refused before any connection: no server", "POST", "URL=/x&A=1&B=2", {}, {}, "post",
       std::nullopt, std::nullopt, {}, {}, {}},
      {"unsupported method", "HEAD", "", {}, {}, "other", std::nullopt, std::nullopt, {}, {}, {}},
      {"command line: option names only", "", "", {"-tcps=h", "-proxyPassword=x", "stray"}, {},
       "cmdline", std::nullopt, std::nullopt, {}, {}, {"-tcps", "-proxyPassword", "(other)"}},
      {"command-line test request", "", "",
       {"-request=SERVER=127.0.0.1:{port}&URL=/"}, {}, "cmdline", "127.0.0.1:{port}", "/", {}, {},
       {"-request"}},
  };
  const auto fill = [&](const std::string& text) {
    return replaced(replaced(text, "{port}", port), "{refused}", refusedPort);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    setOptions(fill(row.defaults.first), fill(row.defaults.second), "/cgi-bin");
    ASSERT_EQ(psWritePswdFile(vztest::kAdminId.c_str(), vztest::kAdminPassword.c_str()), 0);

    CgiRequest req = request(row.method, fill(row.input));
    if (row.method.empty()) {
      for (const char* name : {"REQUEST_METHOD", "REMOTE_USER", "REMOTE_ADDR", "QUERY_STRING"}) {
        req.env.erase(name);
      }
      for (const std::string& a : row.args) req.args.push_back(fill(a));
    }
    const CgiRun run = vztest::runCgi(req);
    ASSERT_FALSE(run.timedOut);
    const Json line = onlyLine();
    expectCommonFields(line, run);

    EXPECT_EQ(line["kind"].text, row.kind);
    if (row.method.empty()) {
      EXPECT_EQ(line["user"].type, Json::kNull);
      EXPECT_EQ(line["addr"].type, Json::kNull);
      EXPECT_EQ(line["method"].type, Json::kNull);
      // A test request that relayed a page has that page's status; options alone have none.
      if (row.server) {
        EXPECT_EQ(line["status"].number, 200);
      } else {
        EXPECT_EQ(line["status"].type, Json::kNull);
      }
    } else {
      EXPECT_EQ(line["user"].text, "alice");
      EXPECT_EQ(line["addr"].text, "192.0.2.7");
      EXPECT_EQ(line["method"].text, row.method);
      EXPECT_EQ(line["status"].number, announcedStatus(run.out));
    }
    if (row.server) {
      EXPECT_EQ(line["server"].text, fill(*row.server));
    } else {
      EXPECT_EQ(line["server"].type, Json::kNull);
    }
    if (row.path) {
      EXPECT_EQ(line["path"].text, *row.path);
    } else {
      EXPECT_EQ(line["path"].type, Json::kNull);
    }
    EXPECT_EQ(line["fields"].strings(), row.fields);
    EXPECT_EQ(line["settings"].strings(), row.settings);
    EXPECT_EQ(line["options"].strings(), row.options);
    if (row.sessionFails) {
      EXPECT_NE(line["session_rc"].number, 0);
    } else {
      EXPECT_EQ(line["session_rc"].number, 0);
    }
  }
}

// 32 requests at once, each with a line long enough that interleaved writes would show.
// The line names the server the proxy connected to and the address it reached, however the
// request's text was escaped: a target that decodes once more into another host is recorded as
// that host, not as the name in front of it.
TEST_F(Audit, TheLineNamesTheServerConnectedTo) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  const std::string port = server.portText();
  struct Row {
    std::string name, method, input;
  };
  const Row rows[] = {
      {"GET, escaped twice", "GET",
       "SERVER=storage-prod.example%253A1580%252F%252F127.0.0.1:" + port + "&URL=/"},
      {"POST, escaped once", "POST",
       "SERVER=storage-prod.example%3A1580%2F%2F127.0.0.1:" + port + "&URL=/forms/sample&A=1"},
      {"a scheme in front", "GET", "SERVER=http%3A%2F%2F127.0.0.1%3A" + port + "&URL=/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    const CgiRun run = vztest::runCgi(request(row.method, row.input));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(announcedStatus(run.out), 200) << run.out;
    const Json line = onlyLine();
    EXPECT_EQ(line["server"].text, "127.0.0.1:" + port);
    EXPECT_EQ(line["address"].text, "127.0.0.1:" + port);
  }
  // No connection, no address.
  resetLog();
  (void)vztest::runCgi(request("GET", "SERVER=127.0.0.1:" + closedPort() + "&URL=/"));
  EXPECT_EQ(onlyLine()["address"].type, Json::kNull);
}

TEST_F(Audit, SimultaneousRequestsWriteOneWholeLineEach) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  constexpr int kRequests = 32;
  std::vector<CgiRun> runs(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    const std::string user = "user-" + std::to_string(i) + "-" + std::string(400, 'u');
    CgiRequest req = request("GET",
                             "SERVER=127.0.0.1:" + server.portText() + "&URL=/" +
                                 std::string(1200, static_cast<char>('a' + i % 26)),
                             user);
    req.timeoutMs = 60000;
    threads.emplace_back([&runs, i, req] { runs[static_cast<std::size_t>(i)] = vztest::runCgi(req); });
  }
  for (std::thread& t : threads) t.join();

  const std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests));
  std::map<std::string, const Json*> byUser;
  for (const Json& line : lines) byUser[line["user"].text] = &line;
  ASSERT_EQ(byUser.size(), static_cast<std::size_t>(kRequests)) << "a request logged twice";
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const CgiRun& run = runs[static_cast<std::size_t>(i)];
    EXPECT_FALSE(run.timedOut);
    const auto it = byUser.find("user-" + std::to_string(i) + "-" + std::string(400, 'u'));
    ASSERT_NE(it, byUser.end());
    EXPECT_EQ((*it->second)["path"].text, "/" + std::string(1200, static_cast<char>('a' + i % 26)));
    EXPECT_EQ((*it->second)["bytes"].number, static_cast<double>(run.out.size()));
    EXPECT_EQ((*it->second)["session_rc"].number, 0);
  }
}

// What keeps the lines of simultaneous requests whole is that each goes out in one write() on the
// O_APPEND descriptor: written as its text and then its line feed, another request's line could
// land between the two. The same request with and without the log differs by one write call.
TEST_F(Audit, TheLineGoesOutInOneWrite) {
  CgiRequest quiet = request("GET", "JUMP=1");
  quiet.env.erase("VOZARUDU_AUDIT_LOG");
  const CgiRun without = vztest::runCgi(quiet);
  const CgiRun with = vztest::runCgi(request("GET", "JUMP=1"));
  if (with.writeCalls < 0 || without.writeCalls < 0) {
    GTEST_SKIP() << "this system does not count a process's write calls";
  }
  ASSERT_EQ(with.out, without.out);  // the page itself took the same writes
  EXPECT_EQ(with.writeCalls - without.writeCalls, 1);
  EXPECT_EQ(logLines().size(), 1u);
}

// Passwords, form values and page content never reach the log, whichever way they come in.
TEST_F(Audit, NoSecretEverReachesTheLog) {
  const std::string storedPassword = "PWCANARY1";
  const std::string pageCanary = "PAGECANARY2";
  const std::string fieldCanary = "FIELDCANARY3";
  const std::string setupCanary = "SETUPCANARY4";
  const std::string cliCanary = "CLICANARY5";
  const std::string looseCanary = "CLICANARY6";
  ASSERT_EQ(psWritePswdFile(vztest::kAdminId.c_str(), storedPassword.c_str()), 0);

  // A relayed POST: the stored password logs on, a field carries a value, the page a secret.
  {
    vztest::step::AuthServer auth;
    auth.password = storedPassword;
    std::vector<vztest::Step> script = vztest::step::openToReady(auth);
    script.push_back(vztest::step::command(
        "HTML \"/x\" POST=\"NOTE=" + fieldCanary + "\" PROXYURL=/cgi-bin\n", "",
        vztest::bytesOf("<html>" + pageCanary + "</html>")));
    script.push_back(vztest::step::bye());
    vztest::ScriptedPeer peer(script);
    const CgiRun run = vztest::runCgi(
        request("POST", "SERVER=127.0.0.1:" + peer.portText() + "&URL=/x&NOTE=" + fieldCanary));
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_NE(run.out.find(pageCanary), std::string::npos) << run.out;  // it was really relayed
  }
  // A web setup of the password, with FORCETRACE in front.
  const CgiRun setup =
      vztest::runCgi(request("GET", "FORCETRACE=1&SETUP=1&ID=ADMIN&PSWD=" + setupCanary));
  EXPECT_EQ(setup.status, 0);
  // The command line, with the password as an option's value and as a word of its own.
  CgiRequest cli = vztest::proxyRequest(work_.path());
  cli.env["VOZARUDU_AUDIT_LOG"] = logPath();
  cli.args = {"-proxyId=ADMIN", "-proxyPassword=" + cliCanary, "-proxyPassword", looseCanary};
  vztest::runCgi(cli);

  char id[kFieldSize] = "";
  char password[kFieldSize] = "";
  ASSERT_EQ(psReadPswdFile(id, password), 0);
  EXPECT_EQ(std::string(password), cliCanary);  // the setups did take effect

  const std::string log = logs_.read("audit.log");
  EXPECT_EQ(logLines().size(), 3u);
  EXPECT_NE(log.find("\"NOTE\""), std::string::npos);
  EXPECT_NE(log.find("\"PSWD\""), std::string::npos);
  for (const std::string& canary :
       {storedPassword, pageCanary, fieldCanary, setupCanary, cliCanary, looseCanary}) {
    EXPECT_EQ(log.find(canary), std::string::npos) << canary << " in " << log;
  }
}

// A log that cannot be written: the request is served as without a log, and the web server's
// error log gets one message.
TEST_F(Audit, UnwritableLogNeverStopsTheRequest) {
  const std::string plain = logs_.file("plain");
  logs_.write("plain", "");
  ASSERT_EQ(mkdir(logs_.file("dir").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo(logs_.file("fifo").c_str(), 0640), 0);
  struct Row {
    const char* name;
    std::string path;
    std::string syslogFacility;
  };
  const Row rows[] = {
      {"directory missing", plain + "/audit.log", ""},
      {"a directory", logs_.file("dir"), ""},
      {"a FIFO without reader (never waited on)", logs_.file("fifo"), ""},
      {"an unknown syslog facility", logPath(), "local7"},
      {"both at once: still one message", plain + "/audit.log", "local7"},
  };
  CgiRequest quiet = request("GET", "JUMP=1");
  quiet.env.erase("VOZARUDU_AUDIT_LOG");
  const CgiRun expected = vztest::runCgi(quiet);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiRequest req = request("GET", "JUMP=1");
    req.env["VOZARUDU_AUDIT_LOG"] = row.path;
    if (!row.syslogFacility.empty()) req.env["VOZARUDU_AUDIT_SYSLOG"] = row.syslogFacility;
    req.timeoutMs = 10000;
    const CgiRun run = vztest::runCgi(req);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err.rfind("vozarudu: audit log ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // The good file of the syslog row still got its line.
  EXPECT_EQ(logLines().size(), 1u);

  // A log at the web server's file-size limit: the write fails and is reported, and the limit's
  // signal does not end the process. The limit is set in this process (the child inherits it)
  // with the signal left at its default, as a web server leaves it.
  logs_.write("full", std::string(2048, 'x'));
  CgiRequest req = request("GET", "JUMP=1");
  req.env["VOZARUDU_AUDIT_LOG"] = logs_.file("full");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const CgiRun run = vztest::runCgi(req);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(run.status, expected.status);
  EXPECT_EQ(run.out, expected.out);
  EXPECT_EQ(run.err, "vozarudu: audit log " + logs_.file("full") + ": File too large\n");
}

// A new log is 0640 whatever the umask; an existing log keeps its mode.
TEST_F(Audit, FileModes) {
  struct Row {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  };
  const Row rows[] = {
      {"new, permissive umask", 0, std::nullopt, 0640},
      {"new, strict umask", 077, std::nullopt, 0640},
      {"existing 0600 stays", 022, 0600, 0600},
      {"existing 0644 stays", 022, 0644, 0644},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    if (row.existing) {
      logs_.write("audit.log", "");
      ASSERT_EQ(chmod(logPath().c_str(), *row.existing), 0);
    }
    const mode_t previous = umask(row.umask);
    const CgiRun run = vztest::runCgi(request("GET", "JUMP=1"));
    umask(previous);
    EXPECT_EQ(run.err, "");
    struct stat st {};
    ASSERT_EQ(stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.expected);
    EXPECT_EQ(logLines().size(), 1u);
  }
}

// Values from outside too long for a line are cut with a marker; the line stays whole JSON.
TEST_F(Audit, LongAndStrangeValuesKeepTheLineWhole) {
  const std::string strangeUser = "a\"b\\c\x01\x7f\xff\xc3\xa9";
  EXPECT_EQ(vztest::runCgi(request("GET", "JUMP=1", strangeUser)).status, 0);
  EXPECT_NE(logs_.read("audit.log").find(R"("user":"a\"b\\c\u0001\u007f\u00ff)" "\xc3\xa9\""),
            std::string::npos)
      << logs_.read("audit.log");

  resetLog();
  const CgiRun run = vztest::runCgi(
      request("GET", "SERVER=127.0.0.1:" + closedPort() + "&URL=/" + std::string(100000, 'p'),
              std::string(20000, '\x01')));
  EXPECT_EQ(run.status, kFailed);
  const Json line = onlyLine();
  EXPECT_EQ(line["kind"].text, "get");
  for (const char* key : {"user", "path"}) {
    SCOPED_TRACE(key);
    const std::string& text = line[key].text;
    ASSERT_GE(text.size(), 8u);
    EXPECT_EQ(text.substr(text.size() - 8), kAuditCutMarker);
  }
  EXPECT_EQ(line["path"].text.rfind("/ppp", 0), 0u);
}

}  // namespace
