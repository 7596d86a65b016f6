// The installation check of "-check" (module vozarudu): what a web server's request needs, looked
// at from a shell without changing anything, one line each.
#pragma once

#include <cstdio>
#include <string>

#include "config/config_file.h"

struct SelfCheckSetup {
  std::string account;          // the web server's account; empty: kDefaultWebAccount
  std::string workDir = ".";    // where the templates and prodname.txt are looked for
  std::string setupFormDir = kSetupFormConfigDir;  // the other layout's directory (tests name
                                                   // one of their own)
};

// Checks, in this order, and writes one line for each to `out`, beginning "ok: " when it
// passed, "note: " for what may be meant so (the setup form cannot store settings), "warning: "
// for what is probably a mistake but does not stop a request, and "error: " followed by what is
// wrong and how to fix it:
//  - the web server's account exists;
//  - the templates and prodname.txt are in the working directory and the account can read them;
//  - the configuration directory exists, which one it is, that the other layout's directory is
//    not left beside it, and that root's commands accept its owners and modes;
//  - the options file and the password file: the account can read them; whether it can change
//    them (for the setup form);
//  - the credentials decipher on this host;
//  - the trace file (from the options file) and the audit log (VOZARUDU_AUDIT_LOG of this
//    environment), when named, can be written by the account, or created where they are missing;
//  - the default server, when set: the allow-list lets it through, its name resolves, it answers,
//    and it accepts the logon with the stored credentials (no command is sent; the session is
//    closed at once).
// Permissions are judged from owners, groups and modes against the account's user and groups,
// never by switching user. Nothing is written anywhere. Returns 0 when no line is an error, 1
// otherwise.
int runSelfCheck(const SelfCheckSetup& setup, FILE* out);
