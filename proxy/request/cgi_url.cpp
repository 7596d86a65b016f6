/*
 * Works out the CGI URL that links and forms are built from. storeCgiUrl fills the options field,
 * appending the program directory when it is missing. isCgiUrlPath decides which values may be
 * used. cgiUrlInUse and proxyUrl read optsP and SCRIPT_NAME again on each call, falling back from
 * the stored value to SCRIPT_NAME and then to a fixed name.
 */
#include "request/cgi_url.h"

#include <cstdlib>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "config/options_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

constexpr std::string_view kProgramDir = "derezadud";

}  // namespace

int storeCgiUrl(std::span<char> field, std::string_view value) {
  // The directory is appended only when the name appears nowhere in the value: "/cgi-bin" gives
  // "/cgi-bin/derezadud" (8 + 1 + 9 = 18 bytes), while "/a/derezadud/" is stored as it is.
  const bool append = !value.empty() && value.find(kProgramDir) == std::string_view::npos;
  // "/cgi-bin/" must not become "/cgi-bin//derezadud": web servers match the alias of the
  // program's directory literally, so a doubled slash breaks every relayed link.
  const std::string_view separator = append && !value.ends_with('/') ? "/" : "";
  const std::size_t length = value.size() + (append ? separator.size() + kProgramDir.size() : 0);
  // One byte stays free for the NUL, so a result of 18 bytes needs a field of at least 19.
  if (length >= field.size()) return -1;
  if (append) {
    boundedFormat(field, "%.*s%.*s%.*s", static_cast<int>(value.size()), value.data(),
                  static_cast<int>(separator.size()), separator.data(),
                  static_cast<int>(kProgramDir.size()), kProgramDir.data());
  } else {
    boundedCopy(field, value);
  }
  return 0;
}

bool isCgiUrlPath(std::string_view value) {
  if (value.empty()) return true;
  if (!value.starts_with('/') || value.starts_with("//")) return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes up to 0x20 are the blank and the control bytes; bytes from 0x7F up are DEL and
    // anything outside ASCII.
    if (b <= 0x20 || b >= 0x7F) return false;
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') return false;
  }
  return true;
}

const char* cgiUrlInUse() {
  if (optsP == nullptr) return "";
  if (isCgiUrlPath(optsP->cgiUrl)) return optsP->cgiUrl;
  const char* scriptName = std::getenv("SCRIPT_NAME");
  // SCRIPT_NAME must pass the same check; a refused one leaves the CGI URL empty rather than
  // falling back further.
  return scriptName != nullptr && isCgiUrlPath(scriptName) ? scriptName : "";
}

void traceIgnoredCgiUrl() {
  if (optsP == nullptr || isCgiUrlPath(optsP->cgiUrl)) return;
  VZ_TRACE("The stored CGI URL (%s) is not an absolute path on this web server; it is "
           "ignored.\n",
           traceSafe(optsP->cgiUrl).c_str());
}

const char* proxyUrl() {
  const char* cgiUrl = cgiUrlInUse();
  // When the CGI URL in use is empty, SCRIPT_NAME is taken here without isCgiUrlPath, and
  // "vozarudu" only when it is unset.
  if (cgiUrl[0] != '\0') return cgiUrl;
  const char* scriptName = std::getenv("SCRIPT_NAME");
  return scriptName != nullptr ? scriptName : "vozarudu";
}
