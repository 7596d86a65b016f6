// The proxy's own commands (module vozarudu).
#include "app/proxy_commands.h"

#include <cstring>
#include <string_view>

#include "app/requests.h"
#include "app/web_setup.h"
#include "audit/audit_record.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "page/response.h"
#include "page/templates.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// Command and field names are matched over the keyword's length: JUMPX counts as JUMP.
bool hasPrefix(const char* name, std::string_view keyword) {
  return name != nullptr && std::strncmp(name, keyword.data(), keyword.size()) == 0;
}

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
    if (p->value != nullptr && hasPrefix(p->name, kPasswordFieldName)) value = "*****";
    VZ_TRACE_RAW("%s=%s,", traceSafe(p->name != nullptr ? p->name : "*NULL*").c_str(),
                 traceSafe(value).c_str());
  }
  VZ_TRACE_RAW("\n");
  return 0;
}

struct ProxyCommand {
  std::string_view name;
  int (*run)(QueryPair* list);  // 1 when it answered the request
  const char* auditKind;        // the request's kind in the audit line; null: not a kind
};

constexpr ProxyCommand kSetupCommand = {"SETUP", applySetup, "setup"};

// Tested in this order against each pair.
constexpr ProxyCommand kProxyCommands[] = {
    {"JUMP", showJumpPage, "jump"},
    kSetupCommand,
    {"CONFIG", showSetupForm, "config"},
    {"FORCETRACE", forceTrace, nullptr},
};

}  // namespace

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

void runSetupCommand(QueryPair* list) {
  auditSetKind(kSetupCommand.auditKind);
  kSetupCommand.run(list);
}

int processProxyCommands(QueryPair* list) {
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    for (const ProxyCommand& command : kProxyCommands) {
      if (!hasPrefix(p->name, command.name)) continue;
      if (command.auditKind != nullptr) auditSetKind(command.auditKind);
      if (command.run(list) != 0) return 1;
      break;
    }
  }
  return 0;
}
