// The whole GET handler: the query string comes from the input, and a scripted server on
// 127.0.0.1 accepts the logon and answers the command with a return-code text and a page that
// also come from the input. The administrator password must never show in the page or the
// trace, whatever the request and the server's answer.
//
// Input: the query string up to the first line feed; then the server's answer: its
// return-code text up to a zero byte and the page after it, or, without a zero byte, the page
// alone behind "RC_OK <its size>". The query always starts with a SERVER pair naming the
// scripted server (the first SERVER pair wins), so no other host is ever contacted; requests
// for the proxy's own pages and setup form submissions are skipped (the setup would store a new
// default server). A SETUP pair that only the decoding of the query makes must be refused.
//
// Whatever the query holds, the page path reaches the server as one piece of the request line:
// no blank, double quote or control byte that could make the line say something else.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/trace.h"
#include "app/request_context.h"
#include "app/requests.h"
#include "page/product.h"
#include "page/response.h"
#include "request/query.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "devserver/protocol/command.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "support/scripted_peer.h"

namespace {

// Long and unlikely, so that finding it in the output means it leaked.
constexpr const char* kPassword = "PZ8QK3W7XV";
vzfuzz::Dirs* dirs;
vzfuzz::StdoutCapture* out;
// The command the scripted server received in this run (read by its thread, which has ended
// when it is looked at).
std::string* sentCommand;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads the proxy's command, then sends `rcText`, a zero byte and `page` enciphered under the
// session key, and ends the conversation.
vztest::Step answer(std::string rcText, std::string page) {
  return [rcText, page](const vztest::PeerIo& io, vztest::PeerState& st) {
    DesKeyHandle raw = nullptr;
    if (desOpenKey(st.sessionKey, &raw) != 0) return false;
    const DesKeyPtr key(raw);
    std::string command;
    if (readCommand(io.fd, key.get(), 1000, &command) != CommandRead::Line) return false;
    *sentCommand = command;
    vztest::Bytes reply(rcText.begin(), rcText.end());
    reply.push_back(0);
    const std::size_t at = reply.size();
    reply.insert(reply.end(), page.begin(), page.end());
    desEncodeData(key.get(), kDesEncipher, kDesIv, reply.data() + at,
                  static_cast<int>(page.size()));
    io.write(reply);
    return false;
  };
}

// The trace without the relayed page's text: each piece runs from "cleaned: " to the line
// that ends it.
std::string withoutRelayedPages(std::string_view traced) {
  constexpr std::string_view kStart = " cleaned: ";
  constexpr std::string_view kEnd = "<-----------END--------------->";
  std::string rest;
  for (;;) {
    const std::size_t start = traced.find(kStart);
    if (start == std::string_view::npos) break;
    const std::size_t end = traced.find(kEnd, start);
    if (end == std::string_view::npos) break;
    rest.append(traced.substr(0, start));
    traced.remove_prefix(end + kEnd.size());
  }
  rest.append(traced);
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);  // the scripted server hangs up before the farewell arrives
  dirs = new vzfuzz::Dirs;
  out = new vzfuzz::StdoutCapture;
  sentCommand = new std::string;
  unsetenv("SCRIPT_NAME");
  // Belt and braces: only the scripted server may be reached, and no wait lasts long.
  setenv("VOZARUDU_ALLOWED_SERVERS", "127.0.0.1", 1);
  setenv("VOZARUDU_IO_TIMEOUT", "2", 1);
  setenv("VOZARUDU_CONNECT_TIMEOUT", "2", 1);
  setenv("VOZARUDU_REQUEST_TIMEOUT", "5", 1);
  vzfuzz::writeFile(dirs->configFile(kOptionsFileName),
                    "DEFAULTSERVERADDRESS=\nDEFAULTSERVERPORT=\nTRACEFILE=null\nCGIURL=/cgi-bin\n");
  FUZZ_CHECK(psWritePswdFile("ADMIN", kPassword) == 0, "cannot write the password file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string query(input.substr(0, lf));
  const std::string_view rest = lf == std::string_view::npos ? "" : input.substr(lf + 1);
  const std::size_t zero = rest.find('\0');
  const std::string page(zero == std::string_view::npos ? rest : rest.substr(zero + 1));
  const std::string rcText = zero == std::string_view::npos
                                 ? "RC_OK " + std::to_string(page.size())
                                 : std::string(rest.substr(0, zero));

  std::string decoded = query;
  CleanURL(decoded.data());
  decoded = upper(decoded.c_str());
  // Pairs named like the proxy's own page commands answer without the server.
  bool decodedSetup = false;
  for (std::size_t start = 0; start <= decoded.size();) {
    std::size_t end = decoded.find('&', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string name = decoded.substr(start, std::min(decoded.find('=', start), end) - start);
    for (const char* command : {"JUMP", "CONFIG"}) {
      if (name.rfind(command, 0) == 0) return -1;
    }
    if (name.rfind("SETUP", 0) == 0) decodedSetup = true;
    start = end + 1;
  }
  if (isProxyFormQuery(query)) return -1;
  // An input that spells the password out can show it legitimately.
  const bool passwordGiven = upper(std::string(input)).find(kPassword) != std::string::npos ||
                             decoded.find(kPassword) != std::string::npos;

  vztest::step::AuthServer auth;
  auth.password = kPassword;
  std::vector<vztest::Step> script = vztest::step::openToReady(auth);
  script.push_back(answer(rcText, page));
  vztest::ScriptedPeer::Options options;
  options.timeout = vztest::Millis(1000);
  vztest::ScriptedPeer peer(script, options);
  const std::string queryString = "SERVER=127.0.0.1:" + peer.portText() + "&" + query;
  setenv("QUERY_STRING", queryString.c_str(), 1);

  char* traceText = nullptr;
  std::size_t traceSize = 0;
  FILE* trace = open_memstream(&traceText, &traceSize);
  if (trace == nullptr) return 0;
  out->take();
  sentCommand->clear();
  // Each input is a request of its own, begun as the program begins one.
  const auto started = std::chrono::steady_clock::now();
  {
    const vzfuzz::InWorkDir inWork(*dirs);
    beginRequest();
    setupProdName();
    psReadDefaultFile(optsP);
    traceToStream(trace);
    doGetRequest("");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  stopTracing();
  std::fclose(trace);
  const std::string traced(traceText, traceSize);
  std::free(traceText);
  const std::string page_out = out->take();
  peer.finish();

  FUZZ_CHECK(!page_out.empty(), "no response at all");
  // The same input gets the same answer however long the run has gone on: a wait runs out only
  // within this input's own time (the shortest bound is 2 s), never on a clock of an input before.
  FUZZ_CHECK(!page_out.starts_with("Status: 504") || took >= std::chrono::milliseconds(1900),
             "a timeout after %lld ms:\n%s",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
             page_out.c_str());
  if (decodedSetup) {
    FUZZ_CHECK(page_out.starts_with("Status: 400 Bad Request\n") && sentCommand->empty(),
               "a SETUP pair made by decoding the query was not refused:\n%s", page_out.c_str());
  }
  if (!sentCommand->empty()) {
    constexpr std::string_view kVerb = "HTML ";
    constexpr std::string_view kTail = " PROXYURL=/cgi-bin";
    const std::string& line = *sentCommand;
    FUZZ_CHECK(line.size() >= kVerb.size() + kTail.size() && line.starts_with(kVerb) &&
                   line.ends_with(kTail),
               "the server got \"%s\"", line.c_str());
    const std::string_view path =
        std::string_view(line).substr(kVerb.size(), line.size() - kVerb.size() - kTail.size());
    for (const char c : path) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b > 0x20 && b != 0x7F && b != '"', "the path the server got is not one piece: %s",
                 line.c_str());
    }
  }
  if (std::getenv("VZ_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "---- page\n%s\n---- trace\n%s\n", page_out.c_str(), traced.c_str());
  }
  // Values from the request and the server's return-code text are traced with their control
  // bytes spelled out; only the relayed page itself is traced as it came. What the proxy
  // deciphered need not be `page` (the return-code text may announce another amount, so the
  // blocks are cut elsewhere), so the page's own trace lines are taken out before looking.
  FUZZ_CHECK(withoutRelayedPages(traced).find('\r') == std::string::npos,
             "a carriage return reached the trace:\n%s", traced.c_str());
  if (!passwordGiven) {
    FUZZ_CHECK(upper(page_out).find(kPassword) == std::string::npos, "password in the page");
    FUZZ_CHECK(upper(traced).find(kPassword) == std::string::npos, "password in the trace");
  }
  return 0;
}
