// Whether a request was made by a page of another site (module vozarudu).
#include "request/cross_site.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

// host[:port] without the port that is the default of `scheme`, in lower case.
std::string siteKey(std::string_view hostPort, std::string_view scheme) {
  const std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  if (hostPort.ends_with(defaultPort)) hostPort.remove_suffix(defaultPort.size());
  std::string key(hostPort);
  for (char& c : key) c = asciiLower(c);
  return key;
}

// An origin ("scheme://host[:port]") cut into its scheme, in lower case, and its host[:port].
// False when it has no "://" (the opaque origin "null", for one).
bool splitOrigin(std::string_view origin, std::string* scheme, std::string_view* hostPort) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  scheme->assign(origin.substr(0, sep));
  for (char& c : *scheme) c = asciiLower(c);
  *hostPort = origin.substr(sep + 3);
  *hostPort = hostPort->substr(0, hostPort->find('/'));
  return true;
}

// True when the Origin header names the site the browser sent the request to (Host). An
// opaque origin ("null") or a request without Host counts as another site.
bool originIsHost(std::string_view origin, const char* host) {
  std::string scheme;
  std::string_view hostPort;
  if (!splitOrigin(origin, &scheme, &hostPort) || host == nullptr || host[0] == '\0') {
    return false;
  }
  return siteKey(hostPort, scheme) == siteKey(host, scheme);
}

// True when the Origin header is one of VOZARUDU_TRUSTED_ORIGINS (origins separated by commas
// or blanks): the public origins of a front proxy that hands the program another Host.
bool originIsTrusted(std::string_view origin) {
  const char* list = std::getenv("VOZARUDU_TRUSTED_ORIGINS");
  std::string scheme;
  std::string_view hostPort;
  if (list == nullptr || !splitOrigin(origin, &scheme, &hostPort)) return false;
  const std::string wanted = scheme + "://" + siteKey(hostPort, scheme);
  const std::string_view text(list);
  constexpr std::string_view kSeparators = ", \t";
  for (std::size_t at = 0; (at = text.find_first_not_of(kSeparators, at)) != std::string_view::npos;) {
    std::size_t end = text.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = text.size();
    std::string entryScheme;
    std::string_view entryHostPort;
    if (splitOrigin(text.substr(at, end - at), &entryScheme, &entryHostPort) &&
        entryScheme + "://" + siteKey(entryHostPort, entryScheme) == wanted) {
      return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

bool madeByAnotherSite() {
  const char* site = std::getenv("HTTP_SEC_FETCH_SITE");
  if (site != nullptr && site[0] != '\0') {
    if (equalsIgnoreCase(site, "same-origin") || equalsIgnoreCase(site, "none")) return false;
    if (equalsIgnoreCase(site, "same-site") || equalsIgnoreCase(site, "cross-site")) return true;
    // A value this program does not know yet: the headers below decide.
  }
  const char* origin = std::getenv("HTTP_ORIGIN");
  if (origin == nullptr || origin[0] == '\0') return false;
  return !originIsHost(origin, std::getenv("HTTP_HOST")) && !originIsTrusted(origin);
}

