// Command-line configuration (module vozarudu): install, uninstall and test the proxy from a
// shell. Messages are plain text: the long-standing ones and the usage on standard output, newer
// diagnostics on standard error.
#pragma once

// Size of the request text of the command-line test mode.
inline constexpr int kRequestTextSize = 5000;

// Exit statuses of the command line.
inline constexpr int kCmdLineDone = 0;    // everything asked for was done
inline constexpr int kCmdLineFailed = 1;  // a file could not be written or removed, the
                                          // configuration is not root's alone, or the test
                                          // request ended in the error page
inline constexpr int kCmdLineUsage = 2;   // wrong usage: an unknown or value-less option, a value
                                          // too long or not a port, an ID without a password

// `request` is a buffer of kRequestTextSize bytes; it is emptied on entry and receives the value
// of "-request=". *postFlag is set to 1 by "-post" (the caller starts it at 0). A value that
// does not fit its field (64 characters; 4,999 for the request) is refused with a message and
// nothing of it is stored. Writes the options file when a setting changed and the password file
// when both an ID and a password were given. "-help", "--help" and "-h" print the usage,
// "-version" and "--version" the product name and version; nothing else is done then.
// The value of "-proxyPassword=" is overwritten with zero bytes in argv once it has been read,
// so that other users no longer see it in the process's arguments.
void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag);
void printUsage();

// The exit status earned by the last confPxyViaCmdLineOpts (the worst outcome when several
// happened); the test request that may follow is judged by the caller.
int cmdLineExitStatus();

// The name of the option `arg` is, as the audit line names it (never its value), or "(other)"
// for an argument that is none: it could be a password typed apart from its option.
const char* commandLineOptionName(const char* arg);

// Run as root from a shell with `argc` > 1, checks the configuration directory, the directories
// above it and its files (checkConfigLayout) before any of them is read, unless the arguments
// ask for help or the version. Returns kCmdLineDone when the command may go on; then
// `*traceFromFile` is false when the options file may be changed by another account than root,
// whose trace file root must not open (traceFileNotOpened says so). Returns kCmdLineFailed after
// saying on standard error what is wrong and which command fixes it.
int checkConfigForRoot(int argc, char** argv, bool* traceFromFile);

// Says on standard error that the trace file `name` the options file names was not opened.
void traceFileNotOpened(const char* name);
