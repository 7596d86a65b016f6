// The request front end: process-wide state and the entry points of its pages and relays.
#pragma once

#include <cstdio>

#include "common/query.h"
#include "sm/smsess.h"
#include "sun/psopts.h"

inline constexpr int kProductTextSize = 256;
extern char productName[kProductTextSize];
extern char productVer[kProductTextSize];

// The one-line product notice shown in the footer of the proxy's own pages.
extern const char* const kCopyrightNotice;

// Size of the request text of the command-line test mode.
inline constexpr int kRequestTextSize = 5000;

// Error page (reason 0: `message` itself; 1..12: the session return code's text).
void reportError(const char* message, int reason);

// The relays; `request` is empty in CGI use.
int doGetRequest(const char* request);
int doPostRequest(const char* request);

// Connection set-up and page transfer.
int openConnection(SessionDesc* session, char* target);
int transferData(SessionDesc* session, const char* requestLine);
int closeConnection(SessionDesc* session);

// The proxy's own commands: 1 when one of them answered the request.
int processProxyCommands(QueryPair* list);
void doSetupProxy(QueryPair* list);

// Templates and product identity.
void showFile(const char* fileName);
void setupProdName();
// Reads one line (without its newline, carriage returns dropped) into buffer of `size` bytes;
// a longer line is cut and its rest consumed.
void readLine(FILE* stream, char* buffer, int size);

// Command-line configuration.
void confPxyViaCmdLineOpts(int argc, char** argv, char* request, int* postFlag);
void printUsage();
