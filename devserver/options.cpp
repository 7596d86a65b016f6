/*
 * Turns the devserver's command line into a DevOptions value, or into a one-line reason why it
 * cannot. parseDevOptions reads argv once, takes each option's value from "--name=value" or from
 * the next argument, and passes it to a small checker (parseHostPort, parseNumber, credentialOk,
 * parseStartStatus) before storing it in *opts. --start-status requests are collected and joined
 * to their accounts only after the whole line is read. Parsing stops at the first bad argument, so
 * *opts is meaningful only when kOptionsRun comes back.
 */
#include "devserver/options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "session/wire.h"

namespace {

// Printed unchanged for --help. The defaults and ranges it states (listen address, 30-second idle
// timeout, 32 connections, slow-seconds 0 to 60) match DevOptions and the checks below, so change
// them together.
const char kUsage[] =
    "usage: vozarudu-devserver [options] --account ID:PASSWORD [--account ...]\n"
    "\n"
    "A stand-in administration server for trying vozarudu without a storage server. It\n"
    "answers the proxy's identify, start-session and logon verbs and serves a small\n"
    "administration site through the enciphered command exchange. It runs in the\n"
    "foreground, logs one line per connection to standard error and stops on SIGINT or\n"
    "SIGTERM.\n"
    "\n"
    "options:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:1580); HOST is a\n"
    "                         dotted IPv4 address, localhost, or an IPv6 address in\n"
    "                         brackets ([::1]:1580; [::]:1580 takes IPv4 too where the\n"
    "                         system allows it); PORT 0 picks a free port. The line\n"
    "                         \"listening on HOST:PORT\" on standard error gives the\n"
    "                         address actually used.\n"
    "  --account ID:PASSWORD  an administrator the server knows (repeatable). The ID is\n"
    "                         matched exactly; the password without regard to case, as\n"
    "                         the proxy upper-cases it. At most 64 characters each.\n"
    "  --account ID:PASSWORD:readonly\n"
    "                         the same for an administrator who may look at every page\n"
    "                         but run no command: each POST is answered RC_NOAUTH.\n"
    "  --start-status ID=STATUS\n"
    "                         make the start of a proxy session for ID fail: STATUS is\n"
    "                         expired (2), unknown (3), locked (11), nomem (13), ok (0)\n"
    "                         or a number 0-255. An ID without --account always gets 3.\n"
    "  --ebcdic               announce EBCDIC: the proxy then sends the ID and derives\n"
    "                         the password key in EBCDIC.\n"
    "  --no-proxy             clear the proxy-agent bit of the identify reply.\n"
    "  --public-name HOST:PORT\n"
    "                         server address written into links and forms (the SERVER\n"
    "                         value the proxy connects to); default: the address each\n"
    "                         connection reached, [V6ADDR]:PORT over IPv6.\n"
    "  --pages DIR            serve the files under DIR (a directory's index.html for a\n"
    "                         directory); paths not found there fall back to the built-in\n"
    "                         pages. Symbolic links and \"..\" are refused.\n"
    "  --idle-timeout SEC     longest wait for the peer's next bytes (default 30), also\n"
    "                         between two commands: a session idle longer is closed.\n"
    "  --max-connections N    connections served at once (default 32); more are closed.\n"
    "  --exit-after N         exit after N connections have been served.\n"
    "  --hang-up-after N      answer N commands on a connection, then close it when the\n"
    "                         next one arrives, without an answer (a server that goes\n"
    "                         away between a command and its page).\n"
    "  --slow-seconds N       how long the occupancy query takes (default 3, 0 to 60).\n"
    "  --help                 this text.\n"
    "\n"
    "pages (each relayed page links back through the proxy: PROXYURL, the URL of the\n"
    "proxy program as the proxy sends it, followed by ?SERVER=...&URL=...):\n"
    "  /                      server status, with links to every page below\n"
    "  /group/nodes, /group/pools, /group/volumes\n"
    "                         tables of client nodes, storage pools and volumes; each\n"
    "                         object at /group/TABLE/object/NAME/task/view, where NAME\n"
    "                         may hold blanks and \"/\" (the proxy sends them as %20, %2F)\n"
    "  /group/activity        the activity log (sessions, commands)\n"
    "  /group/commands        forms that register a node, update a pool or define a\n"
    "                         volume; they post to /group/commands/run. What they change\n"
    "                         is kept in memory until the server stops.\n"
    "  /group/occupancy       a query that takes --slow-seconds to answer\n"
    "test pages:\n"
    "  .../object/NAME/...    an object page that shows the segments as received\n"
    "  /forms/sample          a form posted back through the proxy\n"
    "  /forms/result          shows the fields posted to it\n"
    "  /big?size=N            a page of exactly N bytes (up to 64 MiB), for benchmarks\n"
    "Any other path, and an object the site does not have, is answered with\n"
    "RC_NOTFOUND.\n"
    "\n"
    "exit status: 0 after SIGINT, SIGTERM or --exit-after; 1 when the server cannot start;\n"
    "2 for bad arguments.\n";

// Accepts only a whole decimal number in [low, high]. from_chars takes no leading blank or '+', so
// "", " 5", "+5" and "5s" all fail, as does a value too large for long. *out is written only on
// success: "1580" with the range 0..65535 gives 1580.
bool parseNumber(std::string_view text, long low, long high, long* out) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

// HOST:PORT with an IPv4 address or "localhost", or [V6ADDR]:PORT; the port 0 to 65535. *host
// gets the address without brackets.
bool parseHostPort(std::string_view text, std::string* host, uint16_t* port, std::string* error,
                   const char* option) {
  // The last colon splits off the port, so an IPv6 host keeps its own colons: "[::1]:1580" gives
  // "[::1]" and "1580". Text with no colon, or with an empty host as in ":1580", is refused before
  // the port is read.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    *error = std::string(option) + " needs HOST:PORT or [IPV6]:PORT, got \"" + std::string(text) +
             "\"";
    return false;
  }
  std::string h(text.substr(0, colon));
  long p = 0;
  if (!parseNumber(text.substr(colon + 1), 0, 65535, &p)) {
    *error = std::string(option) + ": bad port in \"" + std::string(text) + "\"";
    return false;
  }
  // Brackets mark IPv6 and are stripped before inet_pton. The size test sends "[]" to the IPv4
  // branch, where it fails. An unbracketed "::1:1580" splits into "::1" and "1580" and fails there
  // too, with a hint about brackets.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    in6_addr addr6{};
    if (inet_pton(AF_INET6, h.c_str(), &addr6) != 1) {
      *error = std::string(option) + ": \"" + h + "\" is not an IPv6 address";
      return false;
    }
  } else {
    // Rewritten before the check, so *host always ends up as numeric text that inet_pton accepted.
    if (h == "localhost") h = "127.0.0.1";
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) != 1) {
      *error = std::string(option) + ": \"" + h +
               "\" is not an IPv4 address (an IPv6 address goes in brackets: [::1]:1580)";
      return false;
    }
  }
  *host = h;
  *port = static_cast<uint16_t>(p);
  return true;
}

// Texts that end up in the proxy's 65-byte fields or inside verbs: printable, no NUL.
bool credentialOk(std::string_view text) {
  if (text.empty() || text.size() > kMaxCredentialLength) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass because each byte is read unsigned; only C0 controls and DEL are
    // refused. The length bound counts bytes, not characters.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

const char* devUsage() { return kUsage; }

int parseStartStatus(std::string_view text) {
  struct Word {
    const char* name;
    int status;
  };
  static const Word kWords[] = {{"ok", kStartStatusOk},
                                {"expired", kStartStatusExpired},
                                {"unknown", kStartStatusUnknownId},
                                {"locked", kStartStatusLocked},
                                {"nomem", kStartStatusNoMemory}};
  // Words are tried before numbers, so "ok" and "0" are both accepted. Any other value from 0 to
  // 255 passes through as a raw status byte, and -1 is left for the caller to report.
  for (const Word& w : kWords) {
    if (text == w.name) return w.status;
  }
  long n = 0;
  if (parseNumber(text, 0, 255, &n)) return static_cast<int>(n);
  return -1;
}

// Options not given keep whatever *opts held on entry, which is the DevOptions defaults when the
// caller passes a fresh value, as main does.
int parseDevOptions(int argc, char** argv, DevOptions* opts, std::string* error) {
  struct StatusRequest {
    std::string id;
    int status;
  };
  // Kept aside until every argument is read, so that a --start-status may come before the
  // --account it names.
  std::vector<StatusRequest> statuses;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    // Only arguments starting with "--" are split, at the first '=': "--listen=[::1]:1580" gives
    // the name "--listen". Any other word keeps its whole text as its name and, unless it is -h,
    // fails as an unknown option.
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        hasValue = true;
      }
    }
    // Options that take no value.
    if (name == "--help" || name == "-h") return kOptionsHelp;
    // --help and -h, checked just above, return at once even as "--help=x", so arguments after
    // them are never checked. The two flags here refuse an attached value such as "--ebcdic=1"
    // rather than ignore it.
    if (name == "--ebcdic" || name == "--no-proxy") {
      if (hasValue) {
        *error = std::string(name) + " takes no value";
        return kOptionsBad;
      }
      if (name == "--ebcdic") {
        opts->ebcdic = true;
      } else {
        opts->proxySupport = false;
      }
      continue;
    }
    // Every option that takes a value. A new option needs both an entry here and a branch in the
    // dispatch below; one listed here but never dispatched would fall into the --exit-after
    // branch.
    static const char* const kWithValue[] = {"--listen",        "--account",      "--start-status",
                                             "--public-name",   "--pages",        "--idle-timeout",
                                             "--max-connections", "--exit-after",
                                             "--slow-seconds",  "--hang-up-after"};
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    if (!known) {
      *error = "unknown option \"" + std::string(arg) + "\" (see --help)";
      return kOptionsBad;
    }
    // Without '=', the next argument is taken whatever it looks like: "--pages --ebcdic" uses
    // "--ebcdic" as the directory. A value option at the end of the line is an error.
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return kOptionsBad;
      }
      value = argv[++i];
    }

    if (name == "--listen") {
      if (!parseHostPort(value, &opts->listenHost, &opts->listenPort, error, "--listen")) {
        return kOptionsBad;
      }
    } else if (name == "--public-name") {
      // The port rule is stricter than for --listen (1 to 65535), but the host part is not parsed
      // as an address. It is only bounded by the 200-byte limit and screened byte by byte below.
      const std::size_t colon = value.rfind(':');
      long p = 0;
      if (colon == std::string_view::npos || colon == 0 ||
          !parseNumber(value.substr(colon + 1), 1, 65535, &p) || value.size() > 200) {
        *error = "--public-name needs HOST:PORT, got \"" + std::string(value) + "\"";
        return kOptionsBad;
      }
      for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Refused here are blanks, control bytes, non-ASCII bytes and & " < >, characters that
        // carry meaning in query strings and HTML, where this name is written into links and
        // forms.
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '"' || c == '<' || c == '>') {
          *error = "--public-name: \"" + std::string(value) + "\" holds characters a host can't";
          return kOptionsBad;
        }
      }
      opts->publicName = std::string(value);
    } else if (name == "--account") {
      // The ID ends at the first colon, so only the password may hold one: "adm:pa:ss" gives ID
      // "adm" and password "pa:ss".
      const std::size_t colon = value.find(':');
      if (colon == std::string_view::npos) {
        *error = "--account needs ID:PASSWORD";
        return kOptionsBad;
      }
      DevAccount account;
      account.id = std::string(value.substr(0, colon));
      std::string_view password = value.substr(colon + 1);
      constexpr std::string_view kReadOnly = ":readonly";
      // The suffix counts only after a non-empty password: "adm:pw:readonly" is read-only with
      // password "pw", while "adm::readonly" is not read-only and keeps ":readonly" as its
      // password.
      if (password.size() > kReadOnly.size() && password.ends_with(kReadOnly)) {
        account.readOnly = true;
        password.remove_suffix(kReadOnly.size());
      }
      account.password = std::string(password);
      // Checked after the suffix is removed, so the length bound applies to the password alone.
      if (!credentialOk(account.id) || !credentialOk(account.password)) {
        *error = "--account: ID and password must be 1 to 64 printable characters";
        return kOptionsBad;
      }
      // IDs compare exactly, case included. A repeated ID is refused rather than replaced, so each
      // start-status request matches at most one account.
      for (const DevAccount& a : opts->accounts) {
        if (a.id == account.id) {
          *error = "--account: ID \"" + account.id + "\" given twice";
          return kOptionsBad;
        }
      }
      opts->accounts.push_back(std::move(account));
    } else if (name == "--start-status") {
      // The last '=' splits ID from status, so an ID may itself hold '=': "a=b=expired" names ID
      // "a=b". Text with no '=' yields -1 and a refusal. An empty ID passes here but later matches
      // no account, since credentialOk refuses empty IDs.
      const std::size_t eq = value.rfind('=');
      const int status = eq == std::string_view::npos ? -1 : parseStartStatus(value.substr(eq + 1));
      if (status < 0) {
        *error = "--start-status needs ID=STATUS with STATUS ok, expired, unknown, locked, nomem "
                 "or 0-255";
        return kOptionsBad;
      }
      statuses.push_back({std::string(value.substr(0, eq)), status});
    } else if (name == "--pages") {
      // Only emptiness is checked here; main finds out whether DIR opens as a directory.
      if (value.empty()) {
        *error = "--pages needs a directory";
        return kOptionsBad;
      }
      opts->pagesDir = std::string(value);
    } else {
      // Each range also keeps the narrowing cast to int exact. Every option in this branch refuses
      // 0 except --slow-seconds.
      long n = 0;
      if (name == "--idle-timeout") {
        if (!parseNumber(value, 1, 3600, &n)) {
          *error = "--idle-timeout needs seconds from 1 to 3600";
          return kOptionsBad;
        }
        opts->idleTimeoutSec = static_cast<int>(n);
      } else if (name == "--max-connections") {
        if (!parseNumber(value, 1, 1024, &n)) {
          *error = "--max-connections needs a number from 1 to 1024";
          return kOptionsBad;
        }
        opts->maxConnections = static_cast<int>(n);
      } else if (name == "--slow-seconds") {
        if (!parseNumber(value, 0, 60, &n)) {
          *error = "--slow-seconds needs a number from 0 to 60";
          return kOptionsBad;
        }
        opts->slowSeconds = static_cast<int>(n);
      } else if (name == "--hang-up-after") {
        if (!parseNumber(value, 1, 1000000, &n)) {
          *error = "--hang-up-after needs a positive number";
          return kOptionsBad;
        }
        opts->hangUpAfter = static_cast<int>(n);
      } else {  // --exit-after
        // Reached only by --exit-after, the one listed name not matched above. Its value 0, which
        // means never, can only come from the default.
        if (!parseNumber(value, 1, 1000000000L, &n)) {
          *error = "--exit-after needs a positive number";
          return kOptionsBad;
        }
        opts->exitAfter = n;
      }
    }
  }

  if (opts->accounts.empty()) {
    *error = "at least one --account ID:PASSWORD is needed";
    return kOptionsBad;
  }
  // Requests apply in line order, so when an ID is named twice the last --start-status wins. An ID
  // with no --account makes the whole line bad.
  for (const StatusRequest& s : statuses) {
    bool found = false;
    for (DevAccount& a : opts->accounts) {
      if (a.id == s.id) {
        a.startStatus = s.status;
        found = true;
      }
    }
    if (!found) {
      *error = "--start-status: no --account with ID \"" + s.id + "\"";
      return kOptionsBad;
    }
  }
  return kOptionsRun;
}
