// The refusal of requests made by pages of other sites (module vozarudu).
#include "app/cross_site_refusal.h"

#include "base/error_log.h"
#include "base/trace.h"
#include "page/error_page.h"
#include "request/cross_site.h"

static constexpr const char* kTraceModule = "vozarudu";

// The trace line, the error-log line and the 403 page are written only when madeByAnotherSite()
// reports another site's page; a true result tells the caller the response is already complete.
bool refuseCrossSiteRequest() {
  if (!madeByAnotherSite()) return false;
  VZ_TRACE("Request made by a page of another site refused\n");
  logProblem("refused a request made by a page of another site");
  // Reason 0 writes the message as ready HTML, so its <br> markup reaches the page unchanged.
  reportErrorStatus(403,
                    "This request was sent by a page of another site, so the proxy refused it: "
                    "settings and forms are only taken from the proxy's own pages.<br>\n"
                    "Open the proxy's page yourself and submit the form from there.\n",
                    0);
  return true;
}
