// The proxy's own commands (JUMP, SETUP, CONFIG, FORCETRACE) and the web setup form.
#include <cstring>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "cgi/frontend.h"
#include "cgi/query.h"
#include "config/password_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr std::string_view kDerezadud = "derezadud";
constexpr std::string_view kDerezadudSuffix = "/derezadud";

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
  VZ_TRACE("optsP -> server (%s) port (%s) traceFile (%s) cgiUrl (%s)\n", optsP->server,
           optsP->port, optsP->traceFile, optsP->cgiUrl);
  VZ_TRACE("Query was: ");
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    const char* value = p->value != nullptr ? p->value : "*NULL*";
    // The administrator password never reaches a trace.
    if (p->value != nullptr && hasPrefix(p->name, "PSWD")) value = "*****";
    VZ_TRACE_RAW("%s=%s,", p->name != nullptr ? p->name : "*NULL*", value);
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

// The CGI URL as stored: decoded, and ending up under the proxy's own directory.
bool replaceCgiUrl(char (&field)[kFieldSize], char* value, bool* changed) {
  CleanURL(value);
  if (std::strcmp(field, value) == 0) return true;
  const std::string_view text(value);
  const bool append = text.find(kDerezadud) == std::string_view::npos;
  const std::size_t length = text.size() + (append ? kDerezadudSuffix.size() : 0);
  if (length >= kFieldSize) return false;
  boundedFormat(field, "%s%s", value, append ? kDerezadudSuffix.data() : "");
  *changed = true;
  return true;
}

}  // namespace

int processProxyCommands(QueryPair* list) {
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    for (const ProxyCommand& command : kProxyCommands) {
      if (!hasPrefix(p->name, command.name)) continue;
      if (command.run(list) != 0) return 1;
      break;
    }
  }
  return 0;
}

void doSetupProxy(QueryPair* list) {
  VZ_TRACE("Configuring the server via the ?config option");

  PswdCredentials cred;
  const int readRc = psReadPswdFile(cred.id, cred.password);
  if (readRc != 0 && readRc != 1) {
    // Unreadable: both start empty (1 delivers the ID alone).
    secureZero(cred.id, sizeof cred.id);
    secureZero(cred.password, sizeof cred.password);
  }

  // The form is applied to a copy; nothing is changed unless every value fits.
  ProxyOptions work = *optsP;
  bool optionsChanged = false;
  bool passwordChanged = false;
  const char* refused = nullptr;
  for (QueryPair* p = list; p != nullptr && refused == nullptr; p = p->next) {
    char* value = p->value;
    const bool empty = isEmpty(value);
    if (!empty && hasPrefix(p->name, "ID")) {
      if (!replaceIfChanged(cred.id, value, &passwordChanged)) refused = "ID";
    } else if (!empty && hasPrefix(p->name, "PSWD")) {
      if (!replaceIfChanged(cred.password, value, &passwordChanged)) refused = "PSWD";
    } else if (!empty && hasPrefix(p->name, "CGIURL")) {
      if (!replaceCgiUrl(work.cgiUrl, value, &optionsChanged)) refused = "CGIURL";
    } else if (hasPrefix(p->name, "DADDRESS")) {
      if (!replaceIfChanged(work.server, empty ? "" : value, &optionsChanged)) refused = "DADDRESS";
    } else if (hasPrefix(p->name, "DPORT")) {
      if (!replaceIfChanged(work.port, empty ? "" : value, &optionsChanged)) refused = "DPORT";
    }
  }
  if (refused != nullptr) {
    char message[160] = "";
    boundedFormat(message,
                  "The value given for %s is longer than 64 characters.  Nothing was changed.\n",
                  refused);
    reportError(message, 0);
    return;
  }

  if (optionsChanged) {
    VZ_TRACE("Updating default options\n");
    const ProxyOptions stored = *optsP;
    *optsP = work;
    const int rc = psUpdateDefaultFile(&stored, optsP);
    VZ_TRACE("Options updated rc=%d\n", rc);
    if (rc != 0) {
      // The page below follows the settings that are actually stored.
      *optsP = stored;
      reportError("An error occured while updating the default options.\n", 0);
    }
  }

  if (passwordChanged) {
    VZ_TRACE("Updating nodename and password\n");
    const int rc = utilUpdatePasswordFile(cred.id, cred.password);
    VZ_TRACE("Nodename and password updated rc=%d\n", rc);
    if (rc != 0) reportError("An error occured while updating the password file\n", 0);
  }

  if (optsP->server[0] != '\0' && optsP->port[0] != '\0') {
    doGetRequest("URL=/");
  } else {
    showFile("pxyjump.html");
  }
}
