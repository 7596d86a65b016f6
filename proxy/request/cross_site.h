// Whether a request was made by a page of another site (module vozarudu): a predicate that
// writes nothing; the caller refuses what a foreign page must not trigger with the
// administrator's login (a setup, a relayed form).
#pragma once

// True when the browser says a page of another site made the request. Fetch metadata decides
// when the browser sends it (HTTP_SEC_FETCH_SITE: "same-origin" and "none" pass, "same-site" and
// "cross-site" do not): the browser itself compares the origins, so neither a page's referrer
// policy (which can make its own requests carry "Origin: null") nor a front proxy that rewrites
// Host can mislead it. Only without it (or with a value this program does not know) are Origin
// and Host compared; an Origin named in VOZARUDU_TRUSTED_ORIGINS (origins separated by commas or
// blanks: the public origins of a front proxy that hands the program another Host) passes too.
// A request without either header passes.
bool madeByAnotherSite();
