// The proxy's own commands (JUMP, SETUP, CONFIG, FORCETRACE), the page after a web setup and the
// web setup form.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <strings.h>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "cgi/allow_list.h"
#include "cgi/audit.h"
#include "cgi/cgi_url.h"
#include "cgi/frontend.h"
#include "cgi/html_escape.h"
#include "cgi/query.h"
#include "cgi/response.h"
#include "config/config_file.h"
#include "config/password_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// Command and field names are matched over the keyword's length: IDENT counts as ID.
bool hasPrefix(const char* name, std::string_view keyword) {
  return name != nullptr && std::strncmp(name, keyword.data(), keyword.size()) == 0;
}

bool isEmpty(const char* value) { return value == nullptr || value[0] == '\0'; }

int showJumpPage(QueryPair*) {
  showFile("pxyjump.html");
  return 1;
}

int applySetup(QueryPair* list) {
  doSetupProxy(list);
  return 1;
}

int showSetupForm(QueryPair*) {
  showFile("pxycfgform.html");
  return 1;
}

// Starts tracing into "proxytrace.txt" (unless a trace is already open) and traces the request.
// The request goes on.
int forceTrace(QueryPair* list) {
  startTracing("proxytrace.txt");
  if (debug == nullptr) return 0;
  VZ_TRACE("FORCETRACE option specified\n");
  VZ_TRACE("optsP -> server (%s) port (%s) traceFile (%s) cgiUrl (%s)\n",
           traceSafe(optsP->server).c_str(), traceSafe(optsP->port).c_str(),
           traceSafe(optsP->traceFile).c_str(), traceSafe(optsP->cgiUrl).c_str());
  VZ_TRACE("Query was: ");
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    const char* value = p->value != nullptr ? p->value : "*NULL*";
    // The administrator password never reaches a trace.
    if (p->value != nullptr && hasPrefix(p->name, "PSWD")) value = "*****";
    VZ_TRACE_RAW("%s=%s,", traceSafe(p->name != nullptr ? p->name : "*NULL*").c_str(),
                 traceSafe(value).c_str());
  }
  VZ_TRACE_RAW("\n");
  return 0;
}

struct ProxyCommand {
  std::string_view name;
  int (*run)(QueryPair* list);  // 1 when it answered the request
};

// Tested in this order against each pair.
constexpr ProxyCommand kProxyCommands[] = {
    {"JUMP", showJumpPage},
    {"SETUP", applySetup},
    {"CONFIG", showSetupForm},
    {"FORCETRACE", forceTrace},
};

// Replaces `field` by `value` when they differ. False when the value does not fit the field
// (the field is then unchanged); a cut credential or setting is never stored.
template <std::size_t N>
bool replaceIfChanged(char (&field)[N], const char* value, bool* changed) {
  if (std::strcmp(field, value) == 0) return true;
  if (!fitsField(field, value)) return false;
  boundedCopy(field, value);
  *changed = true;
  return true;
}

constexpr const char* kTooLong = "is longer than 64 characters";
constexpr const char* kNotAPath = "is not an absolute path on this web server (such as /cgi-bin)";

// The CGI URL as stored: decoded, and ending up under the proxy's own directory. Null when it
// was stored or is unchanged; otherwise why it was refused (the field is then unchanged). A
// value the form brings back unchanged is not judged again, so a setup of the other fields
// still goes through where an older version stored one that is no path.
const char* replaceCgiUrl(char (&field)[kFieldSize], char* value, bool* changed) {
  CleanURL(value);
  if (std::strcmp(field, value) == 0) return nullptr;
  char stored[kFieldSize] = "";
  if (storeCgiUrl(stored, value) != 0) return kTooLong;
  if (!isCgiUrlPath(stored)) return kNotAPath;
  boundedCopy(field, stored);
  *changed = true;
  return nullptr;
}

// host[:port] without the port that is the default of `scheme`, in lower case.
std::string siteKey(std::string_view hostPort, std::string_view scheme) {
  std::string key(hostPort);
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  if (key.ends_with(defaultPort)) key.resize(key.size() - defaultPort.size());
  return key;
}

// An origin ("scheme://host[:port]") cut into its scheme, in lower case, and its host[:port].
// False when it has no "://" (the opaque origin "null", for one).
bool splitOrigin(std::string_view origin, std::string* scheme, std::string_view* hostPort) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  scheme->assign(origin.substr(0, sep));
  for (char& c : *scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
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

// True when the browser says a page of another site made the request. Fetch metadata decides
// when the browser sends it: the browser itself compares the origins, so neither a page's
// referrer policy (which can make its own requests carry "Origin: null") nor a front proxy
// that rewrites Host can mislead it. Only without it are Origin and Host compared.
bool madeByAnotherSite() {
  const char* site = std::getenv("HTTP_SEC_FETCH_SITE");
  if (site != nullptr && site[0] != '\0') {
    if (strcasecmp(site, "same-origin") == 0 || strcasecmp(site, "none") == 0) return false;
    if (strcasecmp(site, "same-site") == 0 || strcasecmp(site, "cross-site") == 0) return true;
    // A value this program does not know yet: the headers below decide.
  }
  const char* origin = std::getenv("HTTP_ORIGIN");
  if (origin == nullptr || origin[0] == '\0') return false;
  return !originIsHost(origin, std::getenv("HTTP_HOST")) && !originIsTrusted(origin);
}

// The browser's own URL back to the proxy for the redirect after a setup: the path the web
// server says it ran us under (it is what the browser used), else the stored CGI URL. Bytes
// that may not stand in a header are percent-encoded.
std::string savedPageLocation() {
  const char* script = std::getenv("SCRIPT_NAME");
  const char* base = script != nullptr && script[0] != '\0' ? script : proxyUrl();
  std::string location;
  for (const char* p = base; *p != '\0' && location.size() < 1024; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += static_cast<char>(c);
    }
  }
  return location + "?" + kSavedPageQuery;
}

// Sends the browser on to the page after a setup with a 303, so that the form's values (the
// password among them) leave the address bar and a reload does not submit them again.
void redirectToSavedPage() {
  const std::string location = savedPageLocation();
  noteHeaderSent(303);
  FILE* out = stdout;
  html(out, "Status: 303 See Other\n");
  html(out, "Location: ");
  html(out, location);
  html(out, "\n");
  html(out, "Content-type: text/html\n\n");
  html(out, "<a href=\"");
  htmlAttr(out, location);
  html(out, "\">Settings saved</a>\n");
}

// A configuration file a setup could not write, and why.
struct WriteFailure {
  const char* text;      // the long-standing message for that file
  const char* fileName;  // inside the configuration directory
  int err;               // errno of the failure, 0 when unknown
};

// The error page for the files a setup could not write: each one named, with the reason.
void reportWriteFailures(std::span<const WriteFailure> failures) {
  std::string message;
  for (const WriteFailure& f : failures) {
    const std::string path = configPath(f.fileName);
    const char* why = f.err != 0 ? std::strerror(f.err) : "reason unknown";
    logProblem("cannot write %s: %s", path.c_str(), why);
    char escapedPath[512];
    htmlTextInto(escapedPath, path);
    char escapedWhy[256];
    htmlTextInto(escapedWhy, why);
    char block[1024];
    boundedFormat(block, "%s<br>\nThe file %s could not be written: %s\n", f.text, escapedPath,
                  escapedWhy);
    message += block;
  }
  reportErrorStatus(500, message.c_str(), 0);
}

bool holdsLineEnd(const char* value) { return std::strpbrk(value, "\r\n") != nullptr; }

}  // namespace

bool refuseCrossSiteRequest() {
  if (!madeByAnotherSite()) return false;
  VZ_TRACE("Request made by a page of another site refused\n");
  logProblem("refused a request made by a page of another site");
  reportErrorStatus(403,
                    "This request was sent by a page of another site, so the proxy refused it: "
                    "settings and forms are only taken from the proxy's own pages.<br>\n"
                    "Open the proxy's page yourself and submit the form from there.\n",
                    0);
  return true;
}

bool isSavedPageQuery(const char* query) {
  return query != nullptr && std::strcmp(query, kSavedPageQuery) == 0;
}

void showSavedPage() {
  cgiResponse().settingsSaved = 1;
  if (optsP->server[0] != '\0' && optsP->port[0] != '\0') {
    doGetRequest("URL=/");
  } else {
    showFile("pxyjump.html");
  }
}

int processProxyCommands(QueryPair* list) {
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    for (const ProxyCommand& command : kProxyCommands) {
      if (!hasPrefix(p->name, command.name)) continue;
      auditNoteCommand(command.name.data());
      if (command.run(list) != 0) return 1;
      break;
    }
  }
  return 0;
}

void doSetupProxy(QueryPair* list) {
  VZ_TRACE("Configuring the server via the ?config option");
  if (refuseCrossSiteRequest()) return;

  PswdCredentials cred;
  const int readRc = psReadPswdFile(cred.id, cred.password);
  if (readRc != 0 && readRc != 1) {
    // Unreadable: both start empty (1 delivers the ID alone).
    secureZero(cred.id, sizeof cred.id);
    secureZero(cred.password, sizeof cred.password);
  }
  // The credentials as read: only what the form changes is stored over the file as it is then.
  PswdCredentials asRead;
  boundedCopy(asRead.id, cred.id);
  boundedCopy(asRead.password, cred.password);

  // The form is applied to a copy; nothing is changed unless every value is acceptable.
  ProxyOptions work = *optsP;
  bool optionsChanged = false;
  bool passwordChanged = false;
  const AuditSetupWatch auditWatch(cred.id, cred.password, work);
  const char* refused = nullptr;
  const char* why = kTooLong;
  for (QueryPair* p = list; p != nullptr && refused == nullptr; p = p->next) {
    char* value = p->value;
    const bool empty = isEmpty(value);
    if (!empty && hasPrefix(p->name, "ID")) {
      if (!replaceIfChanged(cred.id, value, &passwordChanged)) refused = "ID";
    } else if (!empty && hasPrefix(p->name, "PSWD")) {
      if (!replaceIfChanged(cred.password, value, &passwordChanged)) refused = "PSWD";
    } else if (!empty && hasPrefix(p->name, "CGIURL")) {
      if (const char* reason = replaceCgiUrl(work.cgiUrl, value, &optionsChanged)) {
        refused = "CGIURL";
        why = reason;
      }
    } else if (hasPrefix(p->name, "DADDRESS")) {
      if (!replaceIfChanged(work.server, empty ? "" : value, &optionsChanged)) refused = "DADDRESS";
    } else if (hasPrefix(p->name, "DPORT")) {
      if (!replaceIfChanged(work.port, empty ? "" : value, &optionsChanged)) {
        refused = "DPORT";
      } else if (!empty && parsePortSetting(value) == 0) {
        refused = "DPORT";
        why = "is not a port number (1 to 65535)";
      }
    } else {
      continue;
    }
    // A line end would end the stored line early: refused before anything is written.
    if (refused == nullptr && !empty && holdsLineEnd(value)) {
      refused = p->name;
      why = "holds a line end";
    }
  }
  if (refused != nullptr) {
    char name[kFieldSize];
    htmlTextInto(name, refused);
    char message[200] = "";
    boundedFormat(message, "The value given for %s %s.  Nothing was changed.\n", name, why);
    reportErrorStatus(400, message, 0);
    return;
  }
  // A new default server that the allow-list refuses is not stored: every request to it would
  // be refused later.
  const bool serverChanged =
      std::strcmp(work.server, optsP->server) != 0 || std::strcmp(work.port, optsP->port) != 0;
  if (serverChanged && work.server[0] != '\0' && work.port[0] != '\0' &&
      serverAllowed(work.server, parsePortSetting(work.port)) == 0) {
    char address[2 * kFieldSize + 4];
    formatServerAddress(address, work.server, work.port);
    char shown[sizeof address * 6];
    htmlTextInto(shown, address);
    char message[sizeof shown + 120];
    boundedFormat(message,
                  "The server %s is not allowed by this proxy's configuration.  Nothing was "
                  "changed.\n",
                  shown);
    reportErrorStatus(403, message, 0);
    return;
  }
  auditWatch.record();

  // Both files are written even when the first one fails: the credentials of a setup must not
  // be lost because the options file could not be written, nor the reverse.
  WriteFailure failures[2];
  std::size_t failed = 0;
  if (optionsChanged) {
    VZ_TRACE("Updating default options\n");
    const ProxyOptions stored = *optsP;
    *optsP = work;
    errno = 0;
    const int rc = psUpdateDefaultFile(&stored, optsP);
    const int err = errno;
    VZ_TRACE("Options updated rc=%d\n", rc);
    if (rc != 0) {
      // The page follows the settings that are actually stored.
      *optsP = stored;
      failures[failed++] = {"An error occured while updating the default options.\n",
                            kOptionsFileName, err};
    }
  }

  if (passwordChanged) {
    VZ_TRACE("Updating nodename and password\n");
    errno = 0;
    const int rc = psUpdatePswdFile(asRead.id, asRead.password, cred.id, cred.password);
    const int err = errno;
    VZ_TRACE("Nodename and password updated rc=%d\n", rc);
    if (rc != 0) {
      failures[failed++] = {"An error occured while updating the password file\n",
                            kPasswordFileName, err};
    }
  }

  if (failed != 0) {
    reportWriteFailures(std::span<const WriteFailure>(failures, failed));
    return;
  }
  redirectToSavedPage();
}
