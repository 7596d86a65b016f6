// Page templates and product identity (module vozarudu).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "cgi/frontend.h"
#include "cgi/html_escape.h"
#include "config/password_file.h"

// Fills HTML templates to standard output line by line: a line holding a marker is replaced
// entirely by markup that the marker's writer builds from TemplateValues (form action,
// administrator ID, options), and every other line is copied with a newline. Markers flagged
// setupFormOnly count only when the file is exactly pxycfgform.html. setupProdName fills
// productName and productVer from prodname.txt with built-in defaults, and both readers share
// readLine.
static constexpr const char* kTraceModule = "vozarudu";

namespace {

// readLine cuts longer template lines to 511 characters and drops the rest of the line.
constexpr int kTemplateLineSize = 512;
constexpr const char* kSetupFormFile = "pxycfgform.html";
constexpr const char* kProductFile = "prodname.txt";
constexpr const char* kDefaultProductName = "vozarudu";
constexpr const char* kDefaultProductVer = "1.0";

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
  // The value is escaped for a double-quoted attribute; the name is written as given.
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

// The first marker in kMarkers order wins, so a line holding both <!--FORM--> and <!--ID--> gets
// the form tag, and the text around the marker is dropped.
const Marker* findMarker(const char* line, bool setupForm) {
  for (const Marker& m : kMarkers) {
    if (m.setupFormOnly && !setupForm) continue;
    if (std::strstr(line, m.text) != nullptr) return &m;
  }
  return nullptr;
}

// Sets `field` from a product-file line "tag=value"; a tag without "=" gives the default.
void takeProductValue(const char* line, char* field, const char* fallback, const char* noValueTrace) {
  // The value starts after the first '=', so "product.name=a=b" gives "a=b", cut to
  // kProductTextSize.
  const char* eq = std::strchr(line, '=');
  if (eq != nullptr) {
    boundedCopy(std::span<char>(field, kProductTextSize), eq + 1);
  } else {
    boundedCopy(std::span<char>(field, kProductTextSize), fallback);
    VZ_TRACE_RAW("%s", noValueTrace);
  }
}

}  // namespace

// Carriage returns are dropped, characters past size - 1 are skipped while the rest of the line is
// still read, and the newline is consumed. With size 4, "abcdef\r\n" gives "abc". A size of 0 or
// less leaves the buffer untouched.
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
  const char* scriptName = std::getenv("SCRIPT_NAME");

  char adminId[kFieldSize] = "";
  char adminPassword[kFieldSize] = "";
  // Only -1 empties the ID; other read codes keep whatever was read.
  if (psReadPswdFile(adminId, adminPassword) == -1) adminId[0] = '\0';
  // Only the ID is shown; the password is not needed here.
  secureZero(adminPassword, sizeof adminPassword);

  VZ_TRACE("showFile(%s) called\n", fileName);
  const bool setupForm = std::strcmp(fileName, kSetupFormFile) == 0;

  FILE* in = std::fopen(fileName, "r");
  if (in == nullptr) {
    const int err = errno;
    char escapedName[kTemplateLineSize];
    htmlTextInto(escapedName, fileName);
    char message[kTemplateLineSize + 64];
    boundedFormat(message, "Unable to open file %s.  Errno=%d", escapedName, err);
    reportError(message, 0);
    return;
  }

  static const ProxyOptions kNoOptions{};
  // Before optsP is allocated, the empty kNoOptions serves, so every option field reads as empty.
  const ProxyOptions* opts = optsP != nullptr ? optsP : &kNoOptions;
  TemplateValues values{};
  // The action is the stored CGI URL, then SCRIPT_NAME, then "vozarudu".
  values.formAction = opts->cgiUrl[0] != '\0' ? opts->cgiUrl
                      : scriptName != nullptr ? scriptName
                                              : "vozarudu";
  values.adminId = adminId;
  values.opts = opts;

  FILE* out = stdout;
  html(out, "Content-type: text/html\n\n");
  char line[kTemplateLineSize];
  // feof becomes true only after a read hits end of file, so that last read yields an empty line:
  // a file ending in a newline gets one extra "\n", and an empty file gives a single "\n".
  do {
    readLine(in, line, sizeof line);
    if (const Marker* m = findMarker(line, setupForm)) {
      m->write(out, values);
    } else {
      html(out, line);
      html(out, "\n");
    }
  } while (!std::feof(in));
  std::fclose(in);
}

void setupProdName() {
  FILE* in = std::fopen(kProductFile, "r");
  // Without the file, both fields get the defaults; a file lacking a tag leaves that field as it
  // was.
  if (in == nullptr) {
    boundedCopy(productName, kDefaultProductName);
    boundedCopy(productVer, kDefaultProductVer);
    return;
  }
  char line[kProductTextSize];
  do {
    readLine(in, line, sizeof line);
    const std::string_view text(line);
    // In a do-while, continue still goes to the feof test, so comment lines cannot stop the loop
    // from ending.
    if (text.starts_with("#")) continue;
    if (text.starts_with("product.name")) {
      takeProductValue(line, productName, kDefaultProductName,
                       "Product Name tag specified, yet contains no value");
    } else if (text.starts_with("product.ver")) {
      takeProductValue(line, productVer, kDefaultProductVer,
                       "Product Version tag specified, yet contains no value");
    }
  } while (!std::feof(in));
  std::fclose(in);
}
