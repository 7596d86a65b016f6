// The request front end: process-wide state and the entry points of its pages and relays.
#pragma once

#include <cstdio>
#include <span>

#include "cgi/query.h"
#include "config/options_file.h"
#include "session/session.h"

inline constexpr int kProductTextSize = 256;
extern char productName[kProductTextSize];
extern char productVer[kProductTextSize];

// The one-line product notice shown in the footer of the proxy's own pages.
extern const char* const kCopyrightNotice;

// Size of the request text of the command-line test mode.
inline constexpr int kRequestTextSize = 5000;

// Writes a complete error page (its own CGI header included) to standard output; the caller
// returns after it. `message` is never null.
//   reason 0: `message` is ready HTML and written unchanged, so it may carry the caller's
//             markup. A caller that puts a value from outside into it (a request field, a
//             server's text, a file name) escapes that value first, with htmlTextInto
//             (cgi/html_escape.h).
//   reason 2 (SM_RC_SESSION_ERROR): `message` is plain text (the session's tcpErrorText) and is
//             escaped here; an empty one shows "None.".
//   reasons 1, 3..12: the fixed text of that session return code; `message` is not shown.
//   any other reason: a generic internal-error text.
void reportError(const char* message, int reason);
// The same page sent with the HTTP status `httpStatus` (400, 403, 405, 500, 502, 504, ...); 0
// lets the page choose the status that fits `reason`.
void reportErrorStatus(int httpStatus, const char* message, int reason);
// For openConnection: fill `text` (the session's tcpErrorText) with what the administrator
// should do, shown under the generic internal-error text, and write the details (file, system
// error, the process's user; never a secret) to standard error for the web server's error log.
// A missing port also makes the response a 400.
void explainUnreadableCredentials(std::span<char> text);
void explainMissingPort(std::span<char> text, const char* target);
// One line "vozarudu: <message>" on standard error, which web servers keep in their error log.
void logProblem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The URL under which browsers reach the program: the stored CGI URL, else SCRIPT_NAME, else
// "vozarudu".
const char* proxyUrl();
// True (after writing a 403 page) when the browser says the request was made by a page of
// another site: refused for the setup and for POST relays, whose effects a foreign page must
// not trigger with the administrator's login.
bool refuseCrossSiteRequest();
// The "Settings saved" notice on the page a web setup redirects to; writes nothing otherwise.
void writeSettingsSavedNotice(FILE* out);

// The relays; `request` is empty in CGI use.
int doGetRequest(const char* request);
int doPostRequest(const char* request);

// Connection set-up and page transfer.
int openConnection(SessionDesc* session, char* target);
int transferData(SessionDesc* session, const char* requestLine);
int closeConnection(SessionDesc* session);

// The proxy's own commands: 1 when one of them answered the request.
int processProxyCommands(QueryPair* list);

// The query a web setup redirects the browser to. It is recognised only as the whole query
// string, exactly, before anything is decoded: a relayed page's link always carries SERVER and
// URL pairs, so no link of a server can produce it, and a pair named SAVED inside a relayed
// query is relayed like any other.
inline constexpr const char* kSavedPageQuery = "SAVED=1";
bool isSavedPageQuery(const char* query);
// The page after a successful setup: the default server's start page, or the jump page when
// there is no default server, with a "Settings saved" notice.
void showSavedPage();
void doSetupProxy(QueryPair* list);

// Templates and product identity.
// Writes the template `fileName` (relative to the working directory) as a complete page, its
// markers replaced by generated markup; the setup-form markers are honoured only for
// "pxycfgform.html". A template that cannot be opened gives the error page instead.
void showFile(const char* fileName);
// Fills productName and productVer from "prodname.txt" in the working directory ("vozarudu" and
// "1.0" when it is missing). Lines are read in 256-byte pieces: a longer line is cut.
void setupProdName();
// When "prodname.txt" is there but could not be read (a directory, a FIFO, a read error), writes
// the error page (500) and returns true; the request then ends. False otherwise.
bool reportProductFileError();
// Reads one line into `buffer` (`size` bytes) as a NUL-terminated text without its newline;
// carriage returns are dropped. A line longer than size - 1 characters is cut there and the
// rest of it, up to and including its newline, is read and dropped. At end of file the buffer
// holds the empty text; a caller tells a last line without newline from the end by feof().
void readLine(FILE* stream, char* buffer, int size);

// Command-line configuration. `request` is a buffer of kRequestTextSize bytes; it is emptied on
// entry and receives the value of "-request=". *postFlag is set to 1 by "-post" (the caller
// starts it at 0). A value that does not fit its field (64 characters; 4,999 for the request)
// is refused with a message and nothing of it is stored. Writes the options file when a setting
// changed and the password file when both an ID and a password were given. Messages are plain
// text: the long-standing ones and the usage on standard output, newer diagnostics on standard
// error.
// "-help", "--help" and "-h" print the usage, "-version" and "--version" the product name and
// version; nothing else is done then.
// The value of "-proxyPassword=" is overwritten with zero bytes in argv once it has been read,
// so that other users no longer see it in the process's arguments.
void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag);
void printUsage();

// Run as root from a shell with `argc` > 1, checks the configuration directory, the directories
// above it and its files (checkConfigLayout) before any of them is read, unless the arguments
// ask for help or the version. Returns kCmdLineDone when the command may go on; then
// `*traceFromFile` is false when the options file may be changed by another account than root,
// whose trace file root must not open (traceFileNotOpened says so). Returns kCmdLineFailed after
// saying on standard error what is wrong and which command fixes it.
int checkConfigForRoot(int argc, char** argv, bool* traceFromFile);

// Says on standard error that the trace file `name` the options file names was not opened.
void traceFileNotOpened(const char* name);

// Exit statuses of the command line.
inline constexpr int kCmdLineDone = 0;    // everything asked for was done
inline constexpr int kCmdLineFailed = 1;  // a file could not be written or removed, or the
                                          // test request ended in the error page
inline constexpr int kCmdLineUsage = 2;   // wrong usage: an unknown or value-less option, a value
                                          // too long or not a port, an ID without a password
// The exit status earned by the last confPxyViaCmdLineOpts (the worst outcome when several
// happened); the test request that may follow is judged by the caller.
int cmdLineExitStatus();
