// The readers of the files the program trusts least to be well formed: the options file, the
// password file, the product file and the page templates. The input's first byte picks the
// file, the rest is its contents. Every byte 0x01 in the contents becomes a script canary, so
// that values from the files reach the pages with markup in them; the pages must never show a
// canary raw.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "page/error_page.h"
#include "session/session.h"
#include "page/product.h"
#include "page/templates.h"
#include "config/options_file.h"
#include "config/password_file.h"
#include "fuzz_check.h"
#include "fuzz_env.h"

namespace {

constexpr std::string_view kCanary = "<script>vzcanary</script>";
constexpr std::string_view kCanaryRaw = "<script>vzcanary";

vzfuzz::Dirs* dirs;
vzfuzz::StdoutCapture* out;

std::string expandCanaries(std::string_view in) {
  std::string s;
  for (const char c : in) {
    if (c == '\x01') {
      s += kCanary;
    } else {
      s += c;
    }
  }
  return s;
}

// Options and an administrator ID that carry canaries, for the runs that fuzz something else
// (made once: writing the password file is slow on purpose).
std::string canaryOptions;
std::string canaryPswd;

void writeCanaryConfig() {
  vzfuzz::writeFile(dirs->configFile(kOptionsFileName), canaryOptions);
  vzfuzz::writeFile(dirs->configFile(kPasswordFileName), canaryPswd);
}

void checkField(const char* field, std::size_t size, const char* what) {
  FUZZ_CHECK(strnlen(field, size) < size, "%s is not terminated within its %zu bytes", what, size);
}

void checkNoCanary(const std::string& page, const char* what) {
  FUZZ_CHECK(page.find(kCanaryRaw) == std::string::npos, "a value reached the %s raw:\n%s", what,
             page.c_str());
}

// The jump page's form goes to the program itself: to a path on this web server, never to a
// script URL or another host, whatever the stored CGI URL says ("vozarudu" when there is none).
void checkFormAction(const std::string& page) {
  constexpr std::string_view kForm = "<FORM METHOD=GET ACTION=";
  const std::size_t at = page.find(kForm);
  if (at == std::string::npos) return;
  const std::string action = page.substr(at + kForm.size(), page.find('>', at) - at - kForm.size());
  FUZZ_CHECK(action == "vozarudu" || (action.starts_with("/") && !action.starts_with("//") &&
                                      action.find('\\') == std::string::npos),
             "the form goes to \"%s\"", action.c_str());
}

void showPages(ProxyOptions* opts) {
  optsP = opts;
  out->take();
  showFile("pxycfgform.html");
  checkNoCanary(out->take(), "setup form");
  showFile("pxyjump.html");
  const std::string jump = out->take();
  checkNoCanary(jump, "jump page");
  checkFormAction(jump);
  optsP = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dirs = new vzfuzz::Dirs;
  out = new vzfuzz::StdoutCapture;
  unsetenv("SCRIPT_NAME");
  const std::string c(kCanary);
  canaryOptions = "DEFAULTSERVERADDRESS=" + c + "\nDEFAULTSERVERPORT=" + c + "\nCGIURL=" + c +
                  "\nTRACEFILE=null\n";
  FUZZ_CHECK(psWritePswdFile(c.c_str(), "SECRET") == 0, "cannot write the password file");
  canaryPswd = vzfuzz::readFile(dirs->configFile(kPasswordFileName));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The canary spelt out in the input would be the fuzzer's markup, not a value's.
  if (raw.find("vzcanary") != std::string_view::npos) return -1;
  const std::string contents = expandCanaries(raw);
  const vzfuzz::InWorkDir inWork(*dirs);
  std::remove(dirs->configFile(kOptionsFileName).c_str());
  std::remove(dirs->configFile(kPasswordFileName).c_str());

  switch (data[0] % 4) {
    case 0: {  // the options file
      vzfuzz::writeFile(dirs->configFile(kOptionsFileName), contents);
      ProxyOptions opts{};
      FUZZ_CHECK(psReadDefaultFile(&opts) == 0, "the options file was not read");
      checkField(opts.server, sizeof opts.server, "server");
      checkField(opts.port, sizeof opts.port, "port");
      checkField(opts.traceFile, sizeof opts.traceFile, "traceFile");
      checkField(opts.cgiUrl, sizeof opts.cgiUrl, "cgiUrl");
      showPages(&opts);
      break;
    }
    case 1: {  // the password file
      vzfuzz::writeFile(dirs->configFile(kPasswordFileName), contents);
      PswdCredentials cred;
      const int rc = psReadPswdFile(cred.id, cred.password);
      FUZZ_CHECK(rc == 0 || rc == 1 || rc == -1, "psReadPswdFile returned %d", rc);
      checkField(cred.id, sizeof cred.id, "id");
      checkField(cred.password, sizeof cred.password, "password");
      ProxyOptions opts{};
      showPages(&opts);
      break;
    }
    case 2: {  // a template as it stands (no canaries of its own), filled from canary values
      writeCanaryConfig();
      vzfuzz::writeFile(dirs->work + "/fuzzed.html", raw);
      vzfuzz::writeFile(dirs->work + "/pxycfgform.html", raw);
      ProxyOptions opts{};
      psReadDefaultFile(&opts);
      optsP = &opts;
      out->take();
      showFile("pxycfgform.html");
      checkNoCanary(out->take(), "setup form template");
      showFile("fuzzed.html");
      checkNoCanary(out->take(), "template");
      optsP = nullptr;
      std::filesystem::copy_file(std::string(VZ_SOURCE_DATA_DIR) + "/pxycfgform.html",
                                 dirs->work + "/pxycfgform.html",
                                 std::filesystem::copy_options::overwrite_existing);
      break;
    }
    case 3: {  // the product file, shown on the error page
      writeCanaryConfig();
      vzfuzz::writeFile(dirs->work + "/prodname.txt", contents);
      setupProdName();
      checkField(productIdentity().name, sizeof productIdentity().name, "productName");
      checkField(productIdentity().version, sizeof productIdentity().version, "productVer");
      ProxyOptions opts{};
      psReadDefaultFile(&opts);
      optsP = &opts;
      out->take();
      reportError("Command issued against the server failed.\n", 0);
      reportError("", SM_RC_SESSION_ERROR);
      checkNoCanary(out->take(), "error page");
      optsP = nullptr;
      break;
    }
  }
  return 0;
}
