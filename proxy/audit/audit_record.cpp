// The audit record of a request (module vozarudu).
#include "audit/audit_record.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audit/audit_json.h"
#include "base/text.h"
#include "net/tcp_stream.h"
#include "request/server_address.h"

namespace {

// The record used when none is bound. auditRecord() prefers the pointer set by bindAuditRecord,
// and the listener is called by changed() after each change.
AuditRecord fallbackRecord;
AuditRecord* boundRecord = nullptr;
AuditRecordListener listener = nullptr;

void changed() {
  if (listener != nullptr) listener();
}

std::string keep(std::string_view value) { return std::string(value.substr(0, kAuditMaxKeptValue)); }

void addName(std::vector<std::string>& names, const char* name) {
  // Null names are skipped; once kAuditMaxKeptNames names are held, later ones are dropped without
  // notice.
  if (name == nullptr || names.size() >= kAuditMaxKeptNames) return;
  names.push_back(keep(name));
}

// An environment variable; absent and empty both count as not given.
std::optional<std::string> envText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return keep(value);
}

// A copy of a value as the browser encoded it, decoded (plus signs and percent escapes).
std::string decoded(const char* value) {
  // The value is cut before it is decoded, so the result never exceeds kAuditMaxKeptValue bytes.
  // The resize keeps the text up to the first NUL that the in-place CleanURL leaves.
  std::string text = keep(value);
  CleanURL(text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

AuditRecord& auditRecord() { return boundRecord != nullptr ? *boundRecord : fallbackRecord; }

void bindAuditRecord(AuditRecord* record) { boundRecord = record; }

void setAuditRecordListener(AuditRecordListener l) { listener = l; }

void auditStart(bool commandLine, std::span<const char* const> optionNames) {
  AuditRecord& r = auditRecord();
  clock_gettime(CLOCK_REALTIME, &r.startReal);
  // The monotonic start is what auditMillisecondsSince measures durationMs from, so clock changes
  // do not skew it.
  clock_gettime(CLOCK_MONOTONIC, &r.startMono);
  r.user = envText("REMOTE_USER");
  r.addr = envText("REMOTE_ADDR");
  r.method = envText("REQUEST_METHOD");
  r.commandLine = commandLine;
  if (commandLine) {
    for (const char* name : optionNames) addName(r.options, name);
  }
  changed();
}

void auditSetKind(const char* kind) {
  AuditRecord& r = auditRecord();
  // Only the first non-null kind is stored; later calls change nothing and do not notify the
  // listener.
  if (r.kind.empty() && kind != nullptr) {
    r.kind = keep(kind);
    changed();
  }
}

void auditSetRelay(const char* server, const QueryPair* list, bool percentEncoded) {
  AuditRecord& r = auditRecord();
  if (server != nullptr) r.server = percentEncoded ? decoded(server) : keep(server);
  // A null list means the default page "/"; fields are left as they were.
  if (list == nullptr) {
    r.path.emplace(1, '/');  // (assigning "/" trips a false -Wrestrict in GCC 12)
    changed();
    return;
  }
  QueryPair* head = const_cast<QueryPair*>(list);
  const QueryPair* serverPair = findServerPair(head);
  const QueryPair* urlPair = findUrlPair(head);
  if (urlPair != nullptr) {
    r.path = percentEncoded ? decoded(urlPair->value) : keep(urlPair->value);
  }
  // Fields are rebuilt on each call. Target pairs are excluded by pointer identity, so only the
  // pairs the finders returned are left out.
  r.fields.clear();
  for (const QueryPair* p = list; p != nullptr; p = p->next) {
    if (p != serverPair && p != urlPair) addName(r.fields, p->name);
  }
  changed();
}

void auditSetServer(const char* host, const char* port) {
  // Without both parts the record is left as it was and the listener is not called.
  if (host == nullptr || port == nullptr) return;
  auditRecord().server = keep(serverAddressText(host, port));
  changed();
}

void auditNoteSession(const SessionDesc* session, int rc, bool refused) {
  if (refused) return;
  AuditRecord& r = auditRecord();
  // A return code is kept only while none is recorded: a later call fills a 0 but never replaces a
  // nonzero code.
  if (r.sessionRc == 0) r.sessionRc = rc;
  if (r.termReason == 0 && session != nullptr) r.termReason = session->termReason;
  // Each connected session overwrites the address. port holds five digits and its NUL.
  if (session != nullptr && session->link.connection != nullptr) {
    char host[64] = "";
    char port[6] = "";
    tcpQueryAddress(session->link.connection, host, sizeof host, port);
    if (host[0] != '\0') r.address = serverAddressText(host, port);
  }
  changed();
}

void auditNoteCredentials(const char* adminId, bool own) {
  AuditRecord& r = auditRecord();
  // A null ID is recorded as the empty text, so the field is still present.
  r.adminId = keep(adminId != nullptr ? adminId : "");
  r.credentials = own ? "own" : "shared";
  changed();
}

void auditNoteOutcome(const char* outcome) {
  auditRecord().outcome = keep(outcome != nullptr ? outcome : "");
  changed();
}

void auditNoteSettings(std::span<const char* const> names) {
  AuditRecord& r = auditRecord();
  // The list is replaced, not added to.
  r.settings.clear();
  for (const char* name : names) addName(r.settings, name);
  changed();
}
