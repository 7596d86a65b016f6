// The command line's commands for web users' own credentials (module vozarudu).
#include "app/user_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "base/trace.h"
#include "config/password_file.h"
#include "config/user_credentials.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// Control bytes of a name from the command line are shown spelled out, never sent to a terminal.
std::string shown(const char* webUser) { return traceSafe(webUser); }

// Any code other than kUserPathEmpty gets the too-long message, so callers pass only
// kUserPathEmpty or kUserPathTooLong; both end as a usage error (kCmdLineUsage) rather than a
// failure.
int refuseName(const char* webUser, int rc) {
  if (rc == kUserPathEmpty) {
    std::fprintf(stderr, "ERROR: -webUser needs a web user name.\n");
  } else {
    std::fprintf(stderr,
                 "ERROR: The web user name (%s) is too long to hold credentials of its own on "
                 "this host.\n",
                 shown(webUser).c_str());
  }
  return kCmdLineUsage;
}

}  // namespace

int storeWebUserCredentials(const char* webUser, const char* id, const char* password) {
  VZ_TRACE("Storing the credentials of web user (%s), ID (%s)\n", shown(webUser).c_str(),
           traceSafe(id).c_str());
  // psWriteUserPswdFile's two name codes are a usage error; any other nonzero result is a write
  // failure, reported on standard output, not standard error.
  const int rc = psWriteUserPswdFile(webUser, id, password);
  if (rc == kUserPathEmpty || rc == kUserPathTooLong) return refuseName(webUser, rc);
  if (rc != 0) {
    std::printf("An error occured while updating the password file of web user %s.\n",
                shown(webUser).c_str());
    return kCmdLineFailed;
  }
  std::printf("Password file of web user %s has been updated\n", shown(webUser).c_str());
  return kCmdLineDone;
}

int removeWebUserCredentials(const char* webUser) {
  std::string path;
  // The path is worked out first so that a refused name ends as a usage error before anything is
  // removed, and so that the removal error can name the file.
  if (const int rc = userPasswordPath(webUser, &path); rc != kUserPathOk) {
    return refuseName(webUser, rc);
  }
  if (psDeleteUserPswdFile(webUser) != 0) {
    std::fprintf(stderr, "ERROR: %s could not be removed.\n", path.c_str());
    return kCmdLineFailed;
  }
  std::printf("Removed the credentials of web user %s\n", shown(webUser).c_str());
  return kCmdLineDone;
}

const char* webUserArgument(int argc, char** argv) {
  constexpr char kPrefix[] = "-webUser=";
  for (int i = 1; i < argc; ++i) {
    // Returns a pointer into argv just past the prefix, so "-webUser=" alone gives an empty name,
    // not null; only the first match counts.
    if (std::strncmp(argv[i], kPrefix, sizeof kPrefix - 1) == 0) return argv[i] + sizeof kPrefix - 1;
  }
  return nullptr;
}

int listWebUserCredentials() {
  for (const std::string& user : listWebUsers()) {
    PswdCredentials cred;
    // Only a negative result shows "(unreadable)"; zero or any positive result prints whatever ID
    // the read left in cred.id.
    const int rc = psReadUserPswdFile(user.c_str(), cred.id, cred.password);
    std::printf("%s\t%s\n", shown(user.c_str()).c_str(),
                rc >= 0 ? traceSafe(cred.id).c_str() : "(unreadable)");
  }
  return kCmdLineDone;
}
