// The command line's commands for web users' own credentials (module vozarudu): store, remove
// and list them from a shell. Messages are plain text; each returns the command line's exit
// status for what it did (kCmdLine*).
#pragma once

// Room for the value of -webUser=NAME, its terminating NUL included.
inline constexpr int kWebUserArgSize = 1024;

// Stores `id` and `password` as the web user `webUser`'s own credentials.
int storeWebUserCredentials(const char* webUser, const char* id, const char* password);

// Removes the web user `webUser`'s own credentials (the shared files stay).
int removeWebUserCredentials(const char* webUser);

// The web user named by the first -webUser=NAME among the arguments, or null.
const char* webUserArgument(int argc, char** argv);

// Prints each web user with credentials of their own and their administrator ID, one a line
// ("<web user>\t<ID>"), never a password.
int listWebUserCredentials();
