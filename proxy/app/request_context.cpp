// Process-wide state of the front end.
#include "cgi/frontend.h"

ProxyOptions* optsP = nullptr;
char productName[kProductTextSize] = "";
char productVer[kProductTextSize] = "";

const char* const kCopyrightNotice =
    "vozarudu web administration proxy. Copyright (c) 2026 the vozarudu developers.";
