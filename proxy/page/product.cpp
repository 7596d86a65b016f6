// The product identity (module vozarudu).
#include "page/product.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/error_log.h"
#include "base/trace.h"
#include "page/data_files.h"
#include "page/error_page.h"

const char* const kCopyrightNotice =
    "vozarudu web administration proxy. Copyright (c) 2026 the vozarudu developers.";

namespace {

constexpr const char* kProductFile = "prodname.txt";
constexpr const char* kDefaultProductName = "vozarudu";
constexpr const char* kDefaultProductVer = "1.0";

// productIdentity() returns this one while no identity is bound; bindProductIdentity(nullptr)
// returns to it.
ProductIdentity fallbackIdentity;
ProductIdentity* boundIdentity = nullptr;

// Sets `field` from a product-file line "tag=value"; a tag without "=" gives the default.
void takeProductValue(const char* line, std::span<char> field, const char* fallback,
                      const char* noValueTrace) {
  // The value is everything after the first '=', so "product.name=A=B" gives "A=B".
  const char* eq = std::strchr(line, '=');
  if (eq != nullptr) {
    boundedCopy(field, eq + 1);
  } else {
    boundedCopy(field, fallback);
    VZ_TRACE_RAW("%s", noValueTrace);
  }
}

}  // namespace

ProductIdentity& productIdentity() {
  return boundIdentity != nullptr ? *boundIdentity : fallbackIdentity;
}

void bindProductIdentity(ProductIdentity* identity) { boundIdentity = identity; }

const char* productName() { return productIdentity().name; }

const char* productVer() { return productIdentity().version; }

void setupProdName() {
  // The identity is chosen once, here, so a binding made while the file is read does not receive
  // these values.
  ProductIdentity& product = productIdentity();
  int err = 0;
  FILE* in = openDataFile(kProductFile, &err);
  if (in == nullptr) {
    boundedCopy(product.name, kDefaultProductName);
    boundedCopy(product.version, kDefaultProductVer);
    // A missing (or unreadable) file means the defaults; one that is there but is no file is
    // a broken installation, which every request then reports.
    if (err == EISDIR || err == EINVAL || err == EFBIG) product.fileErrno = err;
    return;
  }
  char line[kProductTextSize];
  // Runs at least once. Each matching line copies its value again, so the last one in the file
  // wins.
  do {
    readLine(in, line, sizeof line);
    const std::string_view text(line);
    if (text.starts_with("#")) continue;
    // These are prefix tests: "product.version=2" takes the product.ver branch, and "product.name"
    // is tested first.
    if (text.starts_with("product.name")) {
      takeProductValue(line, product.name, kDefaultProductName,
                       "Product Name tag specified, yet contains no value");
    } else if (text.starts_with("product.ver")) {
      takeProductValue(line, product.version, kDefaultProductVer,
                       "Product Version tag specified, yet contains no value");
    }
  } while (!std::feof(in) && !std::ferror(in));
  // A read error throws away what was read so far and puts the defaults back. It keeps the errno
  // (EIO when errno is 0), so that every request reports the file.
  if (std::ferror(in)) {
    product.fileErrno = errno != 0 ? errno : EIO;
    boundedCopy(product.name, kDefaultProductName);
    boundedCopy(product.version, kDefaultProductVer);
  }
  std::fclose(in);
}

// Reads the errno setupProdName kept. 0 means the file was read, or was absent and the defaults
// were taken.
bool reportProductFileError() {
  const int err = productIdentity().fileErrno;
  if (err == 0) return false;
  logProblem("cannot use the page file %s in the working directory: %s", kProductFile,
             std::strerror(err));
  // The file name goes in as a %s argument, so reportErrorf escapes it like any outside value.
  reportErrorf(500, "Unable to read file %s.  Errno=%d", kProductFile, err);
  return true;
}
