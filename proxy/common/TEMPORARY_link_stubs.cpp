// TEMPORARY: stand-ins so that the program links until the options file, password file and
// relay modules are merged. This file is deleted then.
#include "common/vozarudu.h"
#include "sun/pssec.h"
#include "util/pxyutils.h"

int psReadDefaultFile(ProxyOptions*) { return -1; }
int psWriteDefaultFile(const ProxyOptions*) { return -1; }
void psDeleteDefaultFile() {}
int psReadPswdFile(char*, char*) { return -1; }
void psDeletePswdFile() {}
int utilUpdatePasswordFile(const char*, const char*) { return -1; }
int doGetRequest(const char*) { return 0; }
int doPostRequest(const char*) { return 0; }
