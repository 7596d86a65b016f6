// The web setup (module vozarudu).
#include "app/web_setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/cross_site_refusal.h"
#include "app/proxy_commands.h"
#include "audit/audit_record.h"
#include "base/bounded_copy.h"
#include "base/error_log.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "config/user_credentials.h"
#include "page/error_page.h"
#include "page/html_escape.h"
#include "page/response.h"
#include "request/allow_list.h"
#include "request/cgi_url.h"
#include "request/server_address.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// What a field of the setup form sets.
// kId and kPassword are the calling web user's own credentials where VOZARUDU_USER_CREDENTIALS
// is prefer or require, the shared ones where it is off; kSharedId and kSharedPassword are
// always the shared ones.
enum class SetupTarget { kSharedId, kSharedPassword, kId, kPassword, kCgiUrl, kServer, kPort };

struct SetupField {
  const char* name;     // as the form sends it; matched over its length (IDENT counts as ID)
  SetupTarget target;
  bool emptyClears;     // an empty value is stored (clears the setting); else it is ignored
};

// The setup form's fields, in the order they are tested against each pair. The audit line names
// the settings a setup changed by these names.
constexpr SetupField kSetupFields[] = {
    // Before ID and PSWD, which they begin with; a name beginning with PSWD is a password
    // everywhere (never traced, never in the audit line's values).
    {"IDSHARED", SetupTarget::kSharedId, false},
    {"PSWDSHARED", SetupTarget::kSharedPassword, false},
    {"ID", SetupTarget::kId, false},
    {kPasswordFieldName, SetupTarget::kPassword, false},
    {"CGIURL", SetupTarget::kCgiUrl, false},
    {"DADDRESS", SetupTarget::kServer, true},
    {"DPORT", SetupTarget::kPort, true},
};

const SetupField* findField(const char* name) {
  for (const SetupField& f : kSetupFields) {
    if (std::strncmp(name, f.name, std::strlen(f.name)) == 0) return &f;
  }
  return nullptr;
}

constexpr const char* kTooLong = "is longer than 64 characters";
constexpr const char* kNotAPath = "is not an absolute path on this web server (such as /cgi-bin)";
constexpr const char* kNotAPort = "is not a port number (1 to 65535)";
constexpr const char* kLineEnd = "holds a line end";

// Replaces `field` by `value`. Null when it was stored or is unchanged; otherwise why it was
// refused (the field is then unchanged): a cut credential or setting is never stored.
const char* replaceValue(std::span<char> field, const char* value) {
  if (std::strcmp(field.data(), value) == 0) return nullptr;
  if (std::strlen(value) >= field.size()) return kTooLong;
  boundedCopy(field, value);
  return nullptr;
}

// The CGI URL as stored: decoded, and ending up under the proxy's own directory. A value the
// form brings back unchanged is not judged again, so a setup of the other fields still goes
// through where an older version stored one that is no path.
const char* replaceCgiUrl(std::span<char> field, char* value) {
  CleanURL(value);
  if (std::strcmp(field.data(), value) == 0) return nullptr;
  char stored[kFieldSize] = "";
  if (storeCgiUrl(stored, value) != 0) return kTooLong;
  if (!isCgiUrlPath(stored)) return kNotAPath;
  boundedCopy(field, stored);
  return nullptr;
}

// The form applied to working copies: the shared credentials, the web user's own (where the
// setting gives each web user their own; else the same as the shared ones) and the options.
struct SetupWork {
  PswdCredentials shared;
  PswdCredentials own;
  ProxyOptions options;
  bool perUser = false;  // VOZARUDU_USER_CREDENTIALS is prefer or require
  PswdCredentials& mine() { return perUser ? own : shared; }
};

// Applies one field's value; null, or why it was refused.
const char* applyField(const SetupField& f, char* value, SetupWork& work) {
  switch (f.target) {
    case SetupTarget::kSharedId: return replaceValue(work.shared.id, value);
    case SetupTarget::kSharedPassword: return replaceValue(work.shared.password, value);
    case SetupTarget::kId: return replaceValue(work.mine().id, value);
    case SetupTarget::kPassword: return replaceValue(work.mine().password, value);
    case SetupTarget::kCgiUrl: return replaceCgiUrl(work.options.cgiUrl, value);
    case SetupTarget::kServer: return replaceValue(work.options.server, value);
    case SetupTarget::kPort:
      if (const char* why = replaceValue(work.options.port, value)) return why;
      return value[0] != '\0' && parsePortSetting(value) == 0 ? kNotAPort : nullptr;
  }
  return nullptr;
}

// The field's value in the credentials `shared` and `own` (which are the same where each web
// user has none of their own) and the options `opts`.
const char* fieldValue(const SetupField& f, const PswdCredentials& shared,
                       const PswdCredentials& own, const ProxyOptions& opts) {
  switch (f.target) {
    case SetupTarget::kSharedId: return shared.id;
    case SetupTarget::kSharedPassword: return shared.password;
    case SetupTarget::kId: return own.id;
    case SetupTarget::kPassword: return own.password;
    case SetupTarget::kCgiUrl: return opts.cgiUrl;
    case SetupTarget::kServer: return opts.server;
    case SetupTarget::kPort: return opts.port;
  }
  return "";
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
      appendPercentEncoded(location, c);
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
  CgiHeader header;
  header.status = 303;
  header.location = location;
  writeCgiHeader(header);
  FILE* out = pageOut();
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
    message += f.text;
    message += "<br>\nThe file ";
    appendHtmlText(message, path);
    message += " could not be written: ";
    appendHtmlText(message, why);
    message += "\n";
  }
  reportErrorStatus(500, message.c_str(), 0);
}

}  // namespace

namespace {

// Reads a password file into `cred` with `read` (psReadPswdFile's results); unreadable: both
// empty (1 delivers the ID alone).
template <typename Read>
void readOrEmpty(PswdCredentials& cred, Read read) {
  const int rc = read(cred.id, cred.password);
  if (rc != 0 && rc != 1) {
    secureZero(cred.id, sizeof cred.id);
    secureZero(cred.password, sizeof cred.password);
  }
}

bool isCredential(SetupTarget t) { return t == SetupTarget::kId || t == SetupTarget::kPassword; }

// Who the setup is for where each web user has credentials of their own.
struct SetupCaller {
  bool perUser = false;    // VOZARUDU_USER_CREDENTIALS is prefer or require
  const char* webUser = "";  // REMOTE_USER, "" when none
  bool admin = true;       // may change the shared settings (always, where perUser is false)
};

}  // namespace

void doSetupProxy(QueryPair* list) {
  VZ_TRACE("Configuring the server via the ?config option");
  if (refuseCrossSiteRequest()) return;

  SetupCaller caller;
  UserCredentialsMode mode = UserCredentialsMode::kOff;
  if (!userCredentialsMode(&mode)) {
    reportErrorStatus(500,
                      "The proxy's setting VOZARUDU_USER_CREDENTIALS is not one of off, prefer "
                      "or require; nothing was changed.",
                      0);
    return;
  }
  if (mode != UserCredentialsMode::kOff) {
    caller.perUser = true;
    const char* remoteUser = std::getenv("REMOTE_USER");
    caller.webUser = remoteUser != nullptr ? remoteUser : "";
    caller.admin = isAdminWebUser(caller.webUser);
  }

  // The credentials and options as read; only what the form changes is stored over the files
  // as they are then.
  PswdCredentials sharedAsRead;
  readOrEmpty(sharedAsRead, psReadPswdFile);
  PswdCredentials ownAsRead;
  if (caller.perUser && caller.webUser[0] != '\0') {
    readOrEmpty(ownAsRead, [&](char* id, char* password) {
      return psReadUserPswdFile(caller.webUser, id, password);
    });
  }
  const PswdCredentials& mineAsRead = caller.perUser ? ownAsRead : sharedAsRead;
  // The form is applied to copies; nothing is changed unless every value is acceptable.
  SetupWork work;
  work.perUser = caller.perUser;
  boundedCopy(work.shared.id, sharedAsRead.id);
  boundedCopy(work.shared.password, sharedAsRead.password);
  boundedCopy(work.own.id, ownAsRead.id);
  boundedCopy(work.own.password, ownAsRead.password);
  work.options = *optsP;
  // A web user removes their own credentials with an empty ID.
  bool removeOwn = false;

  for (QueryPair* p = list; p != nullptr; p = p->next) {
    const SetupField* field = findField(p->name);
    if (field == nullptr) continue;
    char empty[] = "";
    char* value = p->value != nullptr ? p->value : empty;
    if (value[0] == '\0' && caller.perUser && field->target == SetupTarget::kId) {
      removeOwn = ownAsRead.id[0] != '\0';
      continue;
    }
    if (value[0] == '\0' && !field->emptyClears) continue;
    const char* why = applyField(*field, value, work);
    // A line end would end the stored line early: refused before anything is written.
    if (why == nullptr && std::strpbrk(value, "\r\n") != nullptr) why = kLineEnd;
    if (why != nullptr) {
      // Named as the form sent it for a line end, by the field's own name otherwise.
      reportErrorf(400, "The value given for %s %s.  Nothing was changed.\n",
                   why == kLineEnd ? p->name : field->name, why);
      return;
    }
  }

  bool optionsChanged = false;
  bool sharedChanged = false;
  bool ownChanged = false;
  const ProxyOptions& stored = *optsP;
  const char* changed[std::size(kSetupFields)];
  std::size_t changedCount = 0;
  for (const SetupField& f : kSetupFields) {
    // With one set of credentials a change of the shared ones is a change of ID and PSWD.
    const bool sharedField =
        f.target == SetupTarget::kSharedId || f.target == SetupTarget::kSharedPassword;
    if (sharedField && !caller.perUser) continue;
    if (std::strcmp(fieldValue(f, sharedAsRead, mineAsRead, stored),
                    fieldValue(f, work.shared, work.mine(), work.options)) == 0) {
      continue;
    }
    changed[changedCount++] = f.name;
    if (isCredential(f.target)) {
      (caller.perUser ? ownChanged : sharedChanged) = true;
    } else if (sharedField) {
      sharedChanged = true;
    } else {
      optionsChanged = true;
    }
  }
  if (removeOwn) {
    ownChanged = false;
    changed[changedCount++] = "ID";
  }

  // Where each web user has their own credentials, only the web users named in
  // VOZARUDU_ADMIN_USERS change what every web user shares.
  if ((optionsChanged || sharedChanged) && !caller.admin) {
    VZ_TRACE("A web user not in VOZARUDU_ADMIN_USERS tried to change the shared settings.\n");
    reportErrorf(403,
                 "Only the web users named in VOZARUDU_ADMIN_USERS may change the shared "
                 "credentials, the default server and the CGI URL, and %s is not one of them.  "
                 "Nothing was changed.\n",
                 caller.webUser[0] != '\0' ? caller.webUser : "a request without a web user");
    return;
  }
  if ((ownChanged || removeOwn) && caller.webUser[0] == '\0') {
    reportErrorStatus(403,
                      "The web server did not say who you are (no REMOTE_USER), so there are no "
                      "credentials of your own to set.  Nothing was changed.\n",
                      0);
    return;
  }
  if (std::string path; (ownChanged || removeOwn) &&
                        userPasswordPath(caller.webUser, &path) == kUserPathTooLong) {
    reportErrorStatus(403,
                      "Your web user name is too long to hold credentials of its own on this "
                      "host (once encoded for a file name it is longer than the file system "
                      "allows).  Nothing was changed.\n",
                      0);
    return;
  }

  // A new default server that the allow-list refuses is not stored: every request to it would
  // be refused later.
  const bool serverChanged = std::strcmp(work.options.server, stored.server) != 0 ||
                             std::strcmp(work.options.port, stored.port) != 0;
  if (serverChanged && work.options.server[0] != '\0' && work.options.port[0] != '\0' &&
      serverAllowed(work.options.server, parsePortSetting(work.options.port)) == 0) {
    reportErrorf(403,
                 "The server %s is not allowed by this proxy's configuration.  Nothing was "
                 "changed.\n",
                 serverAddressText(work.options.server, work.options.port).c_str());
    return;
  }
  auditNoteSettings(std::span<const char* const>(changed, changedCount));

  // Every file is written even when another fails: the credentials of a setup must not be lost
  // because the options file could not be written, nor the reverse.
  WriteFailure failures[3];
  std::size_t failed = 0;
  if (optionsChanged) {
    VZ_TRACE("Updating default options\n");
    const ProxyOptions before = *optsP;
    *optsP = work.options;
    errno = 0;
    const int rc = psUpdateDefaultFile(&before, optsP);
    const int err = errno;
    VZ_TRACE("Options updated rc=%d\n", rc);
    if (rc != 0) {
      // The page follows the settings that are actually stored.
      *optsP = before;
      failures[failed++] = {"An error occured while updating the default options.\n",
                            kOptionsFileName, err};
    }
  }

  if (sharedChanged) {
    VZ_TRACE("Updating nodename and password\n");
    errno = 0;
    const int rc = psUpdatePswdFile(sharedAsRead.id, sharedAsRead.password, work.shared.id,
                                    work.shared.password);
    const int err = errno;
    VZ_TRACE("Nodename and password updated rc=%d\n", rc);
    if (rc != 0) {
      failures[failed++] = {"An error occured while updating the password file\n",
                            kPasswordFileName, err};
    }
  }

  if (ownChanged || removeOwn) {
    if (removeOwn) {
      VZ_TRACE("Removing the web user's own credentials\n");
    } else {
      VZ_TRACE("Updating the web user's own credentials, ID (%s)\n", traceSafe(work.own.id).c_str());
    }
    errno = 0;
    const int rc = removeOwn ? psDeleteUserPswdFile(caller.webUser)
                             : psUpdateUserPswdFile(caller.webUser, ownAsRead.id,
                                                    ownAsRead.password, work.own.id,
                                                    work.own.password);
    const int err = errno;
    VZ_TRACE("The web user's own credentials updated rc=%d\n", rc);
    if (rc != 0) {
      failures[failed++] = {"An error occured while updating your own credentials\n",
                            kUsersDirName, err};
    }
  }

  if (failed != 0) {
    reportWriteFailures(std::span<const WriteFailure>(failures, failed));
    return;
  }
  redirectToSavedPage();
}
