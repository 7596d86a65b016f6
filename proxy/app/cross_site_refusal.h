// The refusal of what a page of another site must not trigger with the administrator's login:
// a setup, and a relayed form (module vozarudu).
#pragma once

// True, after writing the 403 page (and a line for the error log), when the browser says a page
// of another site made the request (request/cross_site.h); false, writing nothing, otherwise.
bool refuseCrossSiteRequest();
