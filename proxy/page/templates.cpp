// Page templates and product identity (module vozarudu).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "cgi/cgi_url.h"
#include "cgi/frontend.h"
#include "cgi/html_escape.h"
#include "cgi/response.h"
#include "config/password_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr int kTemplateLineSize = 512;
constexpr const char* kSetupFormFile = "pxycfgform.html";
constexpr const char* kProductFile = "prodname.txt";
constexpr const char* kDefaultProductName = "vozarudu";
constexpr const char* kDefaultProductVer = "1.0";
// Templates are small pages; anything larger is not one of ours.
constexpr off_t kMaxTemplateSize = 1024 * 1024;

// errno of a product file that exists but could not be read (a directory, a FIFO, an I/O
// error); 0 when it was read or is missing.
int productFileErrno = 0;

// Opens one of the program's own data files for reading. Only a regular file is taken: a
// directory would never report end of file, and a FIFO could block the request for good
// (which is also why the open does not wait). Null with *err set otherwise; ENOENT for a
// missing file.
FILE* openDataFile(const char* name, int* err) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTemplateSize) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : EFBIG;
    close(fd);
    return nullptr;
  }
  FILE* in = fdopen(fd, "r");
  if (in == nullptr) {
    *err = errno;
    close(fd);
  }
  return in;
}

// The error page for a template that cannot be used, with the details in the error log.
void reportTemplateError(const char* format, const char* fileName, int err) {
  char escapedName[kTemplateLineSize];
  htmlTextInto(escapedName, fileName);
  char message[kTemplateLineSize + 64];
  boundedFormat(message, format, escapedName, err);
  logProblem("cannot use the page file %s in the working directory: %s", fileName,
             std::strerror(err));
  reportErrorStatus(500, message, 0);
}

bool hasBodyTag(const char* line) {
  for (const char* p = std::strchr(line, '<'); p != nullptr; p = std::strchr(p + 1, '<')) {
    if (strncasecmp(p, "<body", 5) == 0) return true;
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

// Sets `field` from a product-file line "tag=value"; a tag without "=" gives the default.
void takeProductValue(const char* line, char* field, const char* fallback, const char* noValueTrace) {
  const char* eq = std::strchr(line, '=');
  if (eq != nullptr) {
    boundedCopy(std::span<char>(field, kProductTextSize), eq + 1);
  } else {
    boundedCopy(std::span<char>(field, kProductTextSize), fallback);
    VZ_TRACE_RAW("%s", noValueTrace);
  }
}

}  // namespace

// Stops at end of file and at a read error alike: the caller tells them apart with ferror().
void readLine(FILE* stream, char* buffer, int size) {
  if (size <= 0) return;
  int used = 0;
  int c = std::fgetc(stream);
  while (c != EOF && c != '\n') {
    if (c != '\r' && used < size - 1) buffer[used++] = static_cast<char>(c);
    c = std::fgetc(stream);
  }
  buffer[used] = '\0';
}

void showFile(const char* fileName) {
  // Only the ID is shown; the password read with it is wiped with the holder.
  PswdCredentials admin;
  if (psReadPswdFile(admin.id, admin.password) == -1) admin.id[0] = '\0';

  VZ_TRACE("showFile(%s) called\n", fileName);
  const bool setupForm = std::strcmp(fileName, kSetupFormFile) == 0;

  int err = 0;
  FILE* in = openDataFile(fileName, &err);
  if (in == nullptr) {
    reportTemplateError("Unable to open file %s.  Errno=%d", fileName, err);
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
    reportTemplateError("Unable to read file %s.  Errno=%d", fileName, readFailed ? readErr : ENOMEM);
    return;
  }

  noteHeaderSent(200);
  html(stdout, "Content-type: text/html\n\n");
  if (noticeDue) writeSettingsSavedNotice(stdout);  // a template without a BODY line
  std::fwrite(page, 1, pageSize, stdout);
}

void setupProdName() {
  int err = 0;
  FILE* in = openDataFile(kProductFile, &err);
  if (in == nullptr) {
    boundedCopy(productName, kDefaultProductName);
    boundedCopy(productVer, kDefaultProductVer);
    // A missing (or unreadable) file means the defaults; one that is there but is no file is
    // a broken installation, which every request then reports.
    if (err == EISDIR || err == EINVAL || err == EFBIG) productFileErrno = err;
    return;
  }
  char line[kProductTextSize];
  do {
    readLine(in, line, sizeof line);
    const std::string_view text(line);
    if (text.starts_with("#")) continue;
    if (text.starts_with("product.name")) {
      takeProductValue(line, productName, kDefaultProductName,
                       "Product Name tag specified, yet contains no value");
    } else if (text.starts_with("product.ver")) {
      takeProductValue(line, productVer, kDefaultProductVer,
                       "Product Version tag specified, yet contains no value");
    }
  } while (!std::feof(in) && !std::ferror(in));
  if (std::ferror(in)) {
    productFileErrno = errno != 0 ? errno : EIO;
    boundedCopy(productName, kDefaultProductName);
    boundedCopy(productVer, kDefaultProductVer);
  }
  std::fclose(in);
}

bool reportProductFileError() {
  if (productFileErrno == 0) return false;
  reportTemplateError("Unable to read file %s.  Errno=%d", kProductFile, productFileErrno);
  return true;
}

const char* proxyUrl() {
  const char* cgiUrl = cgiUrlInUse();
  if (cgiUrl[0] != '\0') return cgiUrl;
  const char* scriptName = std::getenv("SCRIPT_NAME");
  return scriptName != nullptr ? scriptName : "vozarudu";
}

void writeSettingsSavedNotice(FILE* out) {
  if (cgiResponse().settingsSaved == 0) return;
  html(out, "<P role=\"status\"><B>Settings saved</B></P>\n");
}
