// One request as the site's pages see it: the request, its path taken apart, and the site's
// objects. The router (site.cpp) fills it; the page builders only read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devserver/site/html.h"
#include "devserver/site/site.h"

class AdminSite;

struct Route {
  const CommandRequest& request;
  AdminSite& model;
  int slowSeconds;                       // how long the occupancy query takes
  std::vector<std::string> rawSegments;  // the path's segments as received
  std::vector<std::string> segments;     // the same, percent-decoded
  std::string query;                     // after the first "?", decoded

  // The href, HTML-escaped, of a link that leads back through the proxy to `path` here.
  std::string href(std::string_view path) const {
    return proxyHref(request.proxyUrl, request.publicName, path);
  }
};
