// Page templates (module vozarudu): the jump page and the setup form, copied from their files
// in the working directory with their marker lines replaced by generated markup.
#include "page/templates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_log.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "config/user_credentials.h"
#include "page/data_files.h"
#include "page/error_page.h"
#include "page/html_escape.h"
#include "page/product.h"
#include "page/response.h"
#include "request/allow_list.h"
#include "request/cgi_url.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr int kTemplateLineSize = 512;
constexpr const char* kSetupFormFile = "pxycfgform.html";

// The error page for a template that could not be opened or read (`action`), with the details
// in the error log.
void reportTemplateError(const char* action, const char* fileName, int err) {
  logProblem("cannot use the page file %s in the working directory: %s", fileName,
             std::strerror(err));
  reportErrorf(500, "Unable to %s file %s.  Errno=%d", action, fileName, err);
}

bool hasBodyTag(const char* line) {
  for (const char* p = std::strchr(line, '<'); p != nullptr; p = std::strchr(p + 1, '<')) {
    if (startsWithIgnoreCase(p, "<body")) return true;
  }
  return false;
}

// What a template is filled from.
struct TemplateValues {
  bool setupForm;  // "pxycfgform.html": its form posts, so the password stays out of URLs
  const char* formAction;
  const char* adminId;    // the ID the form's ID field holds: the web user's own where perUser
  const ProxyOptions* opts;
  bool perUser = false;   // VOZARUDU_USER_CREDENTIALS is prefer or require
  const char* webUser = "";
  bool admin = true;      // may change the shared settings (named in VOZARUDU_ADMIN_USERS)
  const char* sharedId = "";
};

using MarkerWriter = void (*)(FILE* out, const TemplateValues& v);

void writeForm(FILE* out, const TemplateValues& v) {
  html(out, v.setupForm ? "<FORM METHOD=POST ACTION=" : "<FORM METHOD=GET ACTION=");
  htmlUnquotedAttr(out, v.formAction);
  html(out, ">\n");
}

void writeCopyright(FILE* out, const TemplateValues&) {
  htmlText(out, kCopyrightNotice);
  html(out, "\n");
}

// The servers the allow-list names, each a link to its start page through the proxy; an entry
// of any port is shown without a link, since a link must name the port. Nothing at all without
// an allow-list, so the page is then as its template is.
void writeServerList(FILE* out, const TemplateValues& v) {
  const std::vector<ListedServer> servers = listedServers();
  if (servers.empty()) return;
  html(out, "<P>Servers this proxy may connect to:</P>\n<UL>\n");
  for (const ListedServer& s : servers) {
    html(out, "<LI>");
    if (s.anyPort) {
      htmlText(out, s.address);
      html(out, " (any port: give it as host:port)");
    } else {
      std::string href = std::string(v.formAction) + "?SERVER=";
      for (const char c : s.address) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
          href += c;
        } else {
          appendPercentEncoded(href, b);
        }
      }
      href += "&URL=/";
      html(out, "<A href=\"");
      htmlAttr(out, href);
      html(out, "\">");
      htmlText(out, s.address);
      html(out, "</A>");
    }
    html(out, "</LI>\n");
  }
  html(out, "</UL>\n");
}

// One text input of the setup form holding `value`; shown read-only where the web user may not
// change it (the value still comes back unchanged, which is no change).
void writeTextInput(FILE* out, const char* name, const char* value, bool readOnly = false) {
  html(out, "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"");
  html(out, name);
  html(out, "\" VALUE=\"");
  htmlAttr(out, value);
  html(out, readOnly ? "\" READONLY>\n" : "\">\n");
}

bool sharedReadOnly(const TemplateValues& v) { return v.perUser && !v.admin; }

void writeId(FILE* out, const TemplateValues& v) {
  // The hidden SETUP field is what makes a submission of the form a setup request.
  html(out, "<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>\n");
  if (v.perUser) {
    html(out, "<SPAN class=\"hint\">Your own, as web user <B>");
    htmlText(out, v.webUser[0] != '\0' ? v.webUser : "(none: the web server gave no name)");
    html(out, "</B>: the servers see you as this ID. Leave it empty to remove yours.</SPAN><BR>\n");
  }
  writeTextInput(out, "ID", v.adminId);
}

// Where each web user has their own credentials: the shared ones, which web users without
// their own log on with (under prefer). Web users named in VOZARUDU_ADMIN_USERS change them;
// the others see the ID only. Nothing where the setting is off: ID and PSWD are the shared ones.
void writeShared(FILE* out, const TemplateValues& v) {
  if (!v.perUser) return;
  html(out, "<FIELDSET>\n<LEGEND>Shared administrator on the servers</LEGEND>\n"
            "<LABEL>Shared administrator ID<BR>\n");
  writeTextInput(out, "IDSHARED", v.sharedId, !v.admin);
  html(out, "</LABEL>\n");
  if (v.admin) {
    html(out,
         "<LABEL>Shared password<BR>\n<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 "
         "NAME=\"PSWDSHARED\" VALUE=\"\" autocomplete=\"new-password\">\n</LABEL>\n");
  } else {
    html(out, "<P class=\"hint\">Only the web users named in VOZARUDU_ADMIN_USERS change the "
              "shared settings.</P>\n");
  }
  html(out, "</FIELDSET>\n");
}

void writePassword(FILE* out, const TemplateValues&) {
  // The stored password never goes into the page; the setup keeps it when the field comes
  // back empty. A browser must not fill in a password it saved for the site either: the next
  // save would store that one over the proxy's.
  html(out,
       "<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 NAME=\"PSWD\" VALUE=\"\" "
       "autocomplete=\"new-password\">\n");
}

void writeCgiUrl(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "CGIURL", v.opts->cgiUrl, sharedReadOnly(v));
}
void writeServer(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "DADDRESS", v.opts->server, sharedReadOnly(v));
}
void writePort(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "DPORT", v.opts->port, sharedReadOnly(v));
}

struct Marker {
  const char* text;
  bool setupFormOnly;
  MarkerWriter write;
};

// Markers in the order they are looked for; the first one a line contains replaces the line.
constexpr Marker kMarkers[] = {
    {"<!--FORM-->", false, writeForm},
    {"<!--COPYRIGHT-->", false, writeCopyright},
    {"<!--SERVERS-->", false, writeServerList},
    {"<!--ID-->", true, writeId},
    {"<!--PSWD-->", true, writePassword},
    {"<!--SHARED-->", true, writeShared},
    {"<!--CGIURL-->", true, writeCgiUrl},
    {"<!--DADDRESS-->", true, writeServer},
    {"<!--DPORT-->", true, writePort},
};

const Marker* findMarker(const char* line, bool setupForm) {
  for (const Marker& m : kMarkers) {
    if (m.setupFormOnly && !setupForm) continue;
    if (std::strstr(line, m.text) != nullptr) return &m;
  }
  return nullptr;
}

}  // namespace

void showFile(const char* fileName) {
  // Only the ID is shown; the password read with it is wiped with the holder.
  PswdCredentials admin;
  if (psReadPswdFile(admin.id, admin.password) == -1) admin.id[0] = '\0';

  VZ_TRACE("showFile(%s) called\n", fileName);
  const bool setupForm = std::strcmp(fileName, kSetupFormFile) == 0;

  int err = 0;
  FILE* in = openDataFile(fileName, &err);
  if (in == nullptr) {
    reportTemplateError("open", fileName, err);
    return;
  }

  static const ProxyOptions kNoOptions{};
  const ProxyOptions* opts = optsP != nullptr ? optsP : &kNoOptions;
  TemplateValues values{};
  values.setupForm = setupForm;
  values.formAction = proxyUrl();
  values.adminId = admin.id;
  values.opts = opts;
  // Where each web user has their own credentials, the ID field is theirs.
  PswdCredentials own;
  UserCredentialsMode mode = UserCredentialsMode::kOff;
  if (setupForm && userCredentialsMode(&mode) && mode != UserCredentialsMode::kOff) {
    const char* webUser = std::getenv("REMOTE_USER");
    values.perUser = true;
    values.webUser = webUser != nullptr ? webUser : "";
    values.admin = isAdminWebUser(values.webUser);
    values.sharedId = admin.id;
    if (values.webUser[0] == '\0' || psReadUserPswdFile(values.webUser, own.id, own.password) < 0) {
      own.id[0] = '\0';
    }
    values.adminId = own.id;
  }

  // The page is made in memory first, so that a file that fails half-way gives the error page
  // alone rather than half a page with an error page behind it.
  char* page = nullptr;
  std::size_t pageSize = 0;
  FILE* out = open_memstream(&page, &pageSize);
  if (out == nullptr) {
    std::fclose(in);
    reportErrorStatus(500, "Out of Memory!", 0);
    return;
  }
  bool noticeDue = cgiResponse().settingsSaved != 0;
  char line[kTemplateLineSize];
  do {
    readLine(in, line, sizeof line);
    if (const Marker* m = findMarker(line, setupForm)) {
      m->write(out, values);
    } else {
      html(out, line);
      html(out, "\n");
    }
    if (noticeDue && hasBodyTag(line)) {
      writeSettingsSavedNotice(out);
      noticeDue = false;
    }
  } while (!std::feof(in) && !std::ferror(in));
  const bool readFailed = std::ferror(in) != 0;
  const int readErr = errno;
  std::fclose(in);
  const bool madeFailed = std::fclose(out) != 0;
  const std::unique_ptr<char, decltype(&std::free)> pageOwner(page, &std::free);
  if (readFailed || madeFailed) {
    reportTemplateError("read", fileName, readFailed ? readErr : ENOMEM);
    return;
  }

  writeCgiHeader(CgiHeader{});
  if (noticeDue) writeSettingsSavedNotice(pageOut());  // a template without a BODY line
  std::fwrite(page, 1, pageSize, pageOut());
}

void writeSettingsSavedNotice(FILE* out) {
  if (cgiResponse().settingsSaved == 0) return;
  html(out, "<P role=\"status\"><B>Settings saved</B></P>\n");
}
