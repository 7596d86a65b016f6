// Command-line configuration (module vozarudu): install, uninstall and test from a shell.
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/trace.h"
#include "cgi/frontend.h"
#include "config/password_file.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// What a value option sets.
enum class Target { kServer, kPort, kCgiUrl, kTraceFile, kAdminId, kAdminPassword, kRequest };

// Matching uses the shorter prefix while messages use the full name, so "-proxyPass=x" and
// "-proxyPassword=x" both set the administrator password.
struct ValueOption {
  const char* prefix;  // an argument beginning with this selects the option
  const char* shown;   // the option's name in messages and in the usage text
  Target target;
};

// Value options in the order they are tested; the first prefix that matches wins.
constexpr ValueOption kValueOptions[] = {
    {"-tcps", "-tcps", Target::kServer},
    {"-tcpp", "-tcpp", Target::kPort},
    {"-cgiUrl", "-cgiUrl", Target::kCgiUrl},
    {"-trace", "-trace", Target::kTraceFile},
    {"-proxyI", "-proxyId", Target::kAdminId},
    {"-proxyP", "-proxyPassword", Target::kAdminPassword},
    {"-request", "-request", Target::kRequest},
};

constexpr const char* kUsageBanner[] = {
    "\n",
    "vozarudu web administration proxy\n",
    "Installation, removal and test of the proxy from a shell\n",
    "\n",
    "Copyright (c) 2026 the vozarudu developers.\n",
    "All rights reserved.\n",
    "\n",
    "Run without arguments by a web server, the program serves one request;\n",
    "run from a shell, it takes the options below.\n",
    "\n",
};

constexpr const char* kUsageText[] = {
    "Usage for zvtproxy: \n",
    "   -proxyId=<id>\n\tAdministrator id on the server\n\n",
    "   -proxyPassword=<password>\n\tAdministrator password on the server\n\n",
    "   -cgiUrl=<URL>\n\tURL to cgi-bin directory\n\n",
    "   [-tcps=<ip address>]\n\tSet the default Server TCP/IP address\n\n",
    "   [-tcpp=<ip port>]\n\tSet the default Server TCP/IP port \n\n",
    "   [-trace=<trace filename>]\n\tSet the trace file name. This turns tracing on.\n\n",
    "   [-request=<request>]\n\tGet or post request in the following format\n",
    ("   \tSERVER=<http://adminhost.example.com:1500>&URL=<url> where <> denotes input\n"
     "\tinformation\n"),
    "   -uninstall\n\tUninstall the web proxy.\n\n",
};

// Only the first strlen(prefix) bytes are compared, so any argument that merely begins with the
// prefix matches: "-uninstallNow" counts as -uninstall and "-tcpport=1" as -tcpp.
bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The option trace line; a password given on the command line is not written to the trace.
void traceOption(const char* arg, int index) {
  if (debug == nullptr) return;
  const char* eq = std::strchr(arg, '=');
  // Only the part before "=" is traced, and the stars hide the password's length too:
  // "-proxyPassword=abc" traces as "-proxyPassword=********". Without "=" the argument is traced
  // whole.
  if (startsWith(arg, "-proxyP") && eq != nullptr) {
    VZ_TRACE_RAW("Processing command option (%.*s=********) i = %i\n",
                 static_cast<int>(eq - arg), arg, index);
  } else {
    VZ_TRACE_RAW("Processing command option (%s) i = %i\n", arg, index);
  }
}

}  // namespace

void printUsage() {
  for (const char* piece : kUsageBanner) std::printf("%s", piece);
  for (const char* piece : kUsageText) std::printf("%s", piece);
}

// Writes into optsP and into the caller's request buffer, which must hold kRequestTextSize bytes;
// postFlag is set only by -post and is otherwise left as the caller had it.
void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag) {
  // Cleared first, so the caller sees an empty request when argc is below 2 or no -request option
  // was given.
  request[0] = '\0';
  if (argc < 2) {
    printUsage();
    return;
  }

  // The credentials stay local and are never written into the options; adminPassword is wiped on
  // every path that leaves after the loop.
  char adminId[kFieldSize] = "";
  char adminPassword[kFieldSize] = "";
  bool uninstall = false;
  bool optionsChanged = false;

  // The copy must be taken before the loop writes into optsP.
  const ProxyOptions asRead = *optsP;  // only the options changed below are stored
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    traceOption(arg, i);
    // -uninstall ends processing at once: later arguments are neither traced nor applied, and
    // options set by earlier arguments are not stored either.
    if (startsWith(arg, "-uninstall")) {
      uninstall = true;
      break;
    }
    if (startsWith(arg, "-post")) {
      *postFlag = 1;
      continue;
    }
    // An argument without "=" is reported and skipped, and the remaining arguments are still
    // processed.
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr) {
      std::printf("ERROR: Invalid option entered (%s), no value specified.\n", arg);
      continue;
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& o : kValueOptions) {
      if (startsWith(arg, o.prefix)) {
        option = &o;
        break;
      }
    }
    if (option == nullptr) {
      std::printf("ERROR: Invalid option entered (%s).\n", arg);
      continue;
    }

    std::span<char> dst;
    switch (option->target) {
      case Target::kServer: dst = optsP->server; break;
      case Target::kPort: dst = optsP->port; break;
      case Target::kCgiUrl: dst = optsP->cgiUrl; break;
      case Target::kTraceFile: dst = optsP->traceFile; break;
      case Target::kAdminId: dst = adminId; break;
      case Target::kAdminPassword: dst = adminPassword; break;
      // Only a pointer is passed in, so the request buffer's size comes from kRequestTextSize.
      case Target::kRequest: dst = std::span<char>(request, kRequestTextSize); break;
    }
    // A value that does not fit is refused whole: a cut server name, credential or request
    // would be stored or sent as something the administrator never typed.
    const std::string_view value(eq + 1);
    // The terminator needs a byte of its own: in a 64-byte field, 63 characters are accepted and
    // 64 are refused, and the message then says at most 63.
    if (value.size() >= dst.size()) {
      std::printf("ERROR: The value of option (%s) is too long; at most %zu characters are "
                  "allowed.\n",
                  option->shown, dst.size() - 1);
      continue;
    }
    boundedCopy(dst, value);
    // The id, password and request apply to this run only; just the four stored options mark the
    // defaults for rewriting.
    if (option->target != Target::kAdminId && option->target != Target::kAdminPassword &&
        option->target != Target::kRequest) {
      optionsChanged = true;
    }
  }

  if (uninstall) {
    VZ_TRACE("Uninstalling the web proxy.");
    // The password may already hold a value taken from an earlier argument.
    secureZero(adminPassword, sizeof adminPassword);
    psDeletePswdFile();
    psDeleteDefaultFile();
    return;
  }

  if (optionsChanged) {
    // An empty trace file name is stored as the text "null".
    if (optsP->traceFile[0] == '\0') boundedCopy(optsP->traceFile, "null");
    if (psUpdateDefaultFile(&asRead, optsP) == 0) {
      std::printf("Default options have been updated.\n");
    } else {
      std::printf("An error occured while updating the default options.\n");
    }
  }

  // Both the id and the password are needed; either one alone updates nothing.
  if (adminId[0] != '\0' && adminPassword[0] != '\0') {
    const int rc = utilUpdatePasswordFile(adminId, adminPassword);
    // Wiped right after use, before the result is reported.
    secureZero(adminPassword, sizeof adminPassword);
    if (rc == 0) {
      std::printf("Password file has been updated\n");
    } else {
      std::printf("An error occured while updating the password file (rc = %i).\n", rc);
    }
    return;
  }
  secureZero(adminPassword, sizeof adminPassword);

  // Reached only when no complete credentials were given. Usage is printed when no stored option
  // changed and no request was given either.
  if (!optionsChanged) {
    if (request[0] == '\0') {
      printUsage();
    } else {
      std::printf("Processing request (%s)\n", request);
    }
  }
}
