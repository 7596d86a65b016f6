// Command-line configuration (module vozarudu): install, uninstall, check and test the proxy from
// a shell. Messages are plain text: the long-standing ones and the usage on standard output, each
// followed by the lines that name the file it changed and, on a failure, why; newer diagnostics
// on standard error.
#pragma once

#include <string>

#include "config/config_file.h"

// Size of the request text of the command-line test mode.
inline constexpr int kRequestTextSize = 5000;

// Exit statuses of the command line.
inline constexpr int kCmdLineDone = 0;    // everything asked for was done
inline constexpr int kCmdLineFailed = 1;  // a file could not be written or removed, the
                                          // configuration is not root's alone, the test
                                          // request ended in the error page, or -check found
                                          // an error
inline constexpr int kCmdLineUsage = 2;   // wrong usage: an unknown or value-less option, a value
                                          // too long or not a port, an ID without a password

// `request` is a buffer of kRequestTextSize bytes; it is emptied on entry and receives the value
// of "-request=". *postFlag is set to 1 by "-post" (the caller starts it at 0). A value that
// does not fit its field (64 characters; 4,999 for the request) is refused with a message and
// nothing of it is stored. Writes the options file when a setting changed and the password file
// when both an ID and a password were given, and names the file after each message. A trace
// file given with "-trace=" is created for the web server's account when it is missing.
// "-help", "--help" and "-h" print the usage, "-version" and "--version" the program's version;
// "-check" runs the installation check (app/self_check.h); nothing else is done then.
// The password comes from "-proxyPassword=<password>", from one line of standard input with
// "-proxyPassword=-", or, at a terminal, from the prompt that "-proxyPassword" without a value
// shows (nothing is echoed). A password given in the arguments is overwritten with zero bytes in
// argv once it has been read, so that other users no longer see it in the process's arguments.
void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag);
void printUsage();

// The exit status earned by the last confPxyViaCmdLineOpts (the worst outcome when several
// happened); the test request that may follow is judged by the caller.
int cmdLineExitStatus();

// The name of the option `arg` is, as the audit line names it (never its value), or "(other)"
// for an argument that is none: it could be a password typed apart from its option.
const char* commandLineOptionName(const char* arg);

// Makes the last "-configDir=DIR" among the arguments the configuration directory, as
// VOZARUDU_CONFIG_DIR would (the option wins over the variable), wherever it stands; the caller
// runs it before anything reads the configuration. Returns kCmdLineDone, or kCmdLineUsage after
// saying on standard error that DIR is not an absolute path.
int applyConfigDirOption(int argc, char** argv);

// Run as root from a shell with `argc` > 1, checks the configuration directory, the directories
// above it and its files (checkConfigLayout) before any of them is read, unless the arguments
// ask for help, the version or the check (which reports the same itself). Returns kCmdLineDone
// when the command may go on; then `*traceFromFile` is false when the options file may be
// changed by another account than root, whose trace file root must not open (traceFileNotOpened
// says so). Returns kCmdLineFailed after saying on standard error what is wrong and which
// command fixes it.
int checkConfigForRoot(int argc, char** argv, bool* traceFromFile);

// Whether a command from a shell appends its trace to the trace file `name` of the options file:
// not for -check, which examines that file, and not as root where the file is missing, since a
// file root created could not be written by the web server's account ("-trace=" creates it for
// that account).
bool shellTracesToFile(int argc, char** argv, const char* name);

// Says on standard error that the trace file `name` the options file names was not opened.
void traceFileNotOpened(const char* name);

// The note a command from a shell that names no configuration directory writes on standard
// error when the directory `other` (the setup form's layout) exists but `inUse` (/etc) is the
// configuration directory: the command changes files the web server may not read. Empty when
// there is nothing to say. (-check reports the same whatever directory is named.)
std::string otherConfigDirNote(const std::string& inUse,
                               const std::string& other = kSetupFormConfigDir);
