// Process-wide state of the front end.
#include "common/vozarudu.h"

ProxyOptions* optsP = nullptr;
char productName[kProductTextSize] = "";
char productVer[kProductTextSize] = "";
