// The server allow-list (module vozarudu).
#include "request/allow_list.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "request/server_address.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr std::string_view kSeparators = ", \t\r\n";

// `host` without the brackets of an IPv6 address.
std::string_view bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// One entry cut into its host and port (0 = any port). False when it is none of the forms.
bool parseEntry(std::string_view entry, std::string_view* host, int* port) {
  *port = 0;
  std::string_view portText;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    *host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    portText = rest.substr(1);
  } else {
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
      *host = entry;  // a name, or a bare IPv6 address
      return true;
    }
    *host = entry.substr(0, colon);
    portText = entry.substr(colon + 1);
    if (host->empty()) return false;
  }
  char digits[8] = "";
  if (portText.empty() || portText.size() >= sizeof digits) return false;
  std::memcpy(digits, portText.data(), portText.size());
  *port = parsePortNumber(digits);
  return *port != 0;
}

// Calls `use(entry, host, port)` for each entry of `list` in order until it returns true; an
// entry that is none of the forms is traced and skipped. Returns whether the list had any entry.
template <typename Use>
bool forEachEntry(const char* list, Use use) {
  if (list == nullptr) return false;
  const std::string_view text(list);
  bool anyEntry = false;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(at, end - at);
    at = end;
    anyEntry = true;
    std::string_view entryHost;
    int entryPort = 0;
    if (!parseEntry(entry, &entryHost, &entryPort)) {
      VZ_TRACE("Allowed-server entry (%.*s) is not host, host:port, [address] or "
               "[address]:port; it matches nothing.\n",
               static_cast<int>(entry.size() > 300 ? 300 : entry.size()), entry.data());
      continue;
    }
    if (use(entry, entryHost, entryPort)) break;
  }
  return anyEntry;
}

}  // namespace

int serverAllowedBy(const char* list, const char* host, int port) {
  const std::string_view wanted = bareHost(host != nullptr ? host : "");
  bool allowed = false;
  const bool anyEntry = forEachEntry(list, [&](std::string_view, std::string_view entryHost,
                                               int entryPort) {
    allowed = equalsIgnoreCase(entryHost, wanted) && (entryPort == 0 || entryPort == port);
    return allowed;
  });
  return allowed || !anyEntry ? 1 : 0;
}

std::vector<ListedServer> listedServersIn(const char* list) {
  std::vector<ListedServer> servers;
  forEachEntry(list, [&](std::string_view entry, std::string_view host, int port) {
    if (entry.size() > kMaxListedEntry) return false;
    if (port == 0) {
      servers.push_back({std::string(entry), true});
    } else {
      servers.push_back(
          {serverAddressText(std::string(host).c_str(), std::to_string(port).c_str()), false});
    }
    return servers.size() == kMaxListedServers;
  });
  return servers;
}

std::vector<ListedServer> listedServers() {
  return listedServersIn(std::getenv("VOZARUDU_ALLOWED_SERVERS"));
}

int serverAllowed(const char* host, int port) {
  return serverAllowedBy(std::getenv("VOZARUDU_ALLOWED_SERVERS"), host, port);
}
