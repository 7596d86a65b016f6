// The site's start page and the pages the tests and benchmarks use: an object page that shows the
// path's segments as received, a form that posts back through the proxy and the page that shows
// what was posted, and a page of any size. Each shows what the proxy sent.
#pragma once

#include "devserver/site/route.h"

// Answers "/", "/forms/sample", "/forms/result", "/big?size=N" (or "/big/N") and any path with an
// "object" segment followed by a name, with RC_OK as the caller set it. False, with *reply
// untouched, for every other path.
bool answerTestPage(const Route& route, CommandReply* reply);
