// Page templates (module vozarudu): the jump page and the setup form, copied from their files
// in the working directory with their marker lines replaced by generated markup.
#include "page/templates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/error_log.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "page/data_files.h"
#include "page/error_page.h"
#include "page/html_escape.h"
#include "page/product.h"
#include "page/response.h"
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
  const char* formAction;
  const char* adminId;
  const ProxyOptions* opts;
};

using MarkerWriter = void (*)(FILE* out, const TemplateValues& v);

void writeForm(FILE* out, const TemplateValues& v) {
  html(out, "<FORM METHOD=GET ACTION=");
  htmlUnquotedAttr(out, v.formAction);
  html(out, ">\n");
}

void writeCopyright(FILE* out, const TemplateValues&) {
  htmlText(out, kCopyrightNotice);
  html(out, "\n");
}

// One text input of the setup form holding `value`.
void writeTextInput(FILE* out, const char* name, const char* value) {
  html(out, "<INPUT TYPE=TEXT SIZE=32 MAXLENGTH=64 NAME=\"");
  html(out, name);
  html(out, "\" VALUE=\"");
  htmlAttr(out, value);
  html(out, "\">\n");
}

void writeId(FILE* out, const TemplateValues& v) {
  // The hidden SETUP field is what makes a submission of the form a setup request.
  html(out, "<INPUT TYPE=HIDDEN NAME=SETUP VALUE=SETUP>\n");
  writeTextInput(out, "ID", v.adminId);
}

void writePassword(FILE* out, const TemplateValues&) {
  // The stored password never goes into the page; the setup keeps it when the field comes
  // back empty.
  html(out, "<INPUT TYPE=PASSWORD SIZE=32 MAXLENGTH=64 NAME=\"PSWD\" VALUE=\"\">\n");
}

void writeCgiUrl(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "CGIURL", v.opts->cgiUrl);
}
void writeServer(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "DADDRESS", v.opts->server);
}
void writePort(FILE* out, const TemplateValues& v) {
  writeTextInput(out, "DPORT", v.opts->port);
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
    {"<!--ID-->", true, writeId},
    {"<!--PSWD-->", true, writePassword},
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
  values.formAction = proxyUrl();
  values.adminId = admin.id;
  values.opts = opts;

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
