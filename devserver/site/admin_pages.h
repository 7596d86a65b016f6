// The pages of the administration site: server status, tables of client nodes, storage pools
// and volumes, a page per object, the activity log, the command forms and their result, and a
// slow occupancy query. Every link and form leads back through the proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "html.h"
#include "pages.h"

// Title, banner, the bar of links to the site's pages, and the heading.
void siteBegin(Html& h, const PageSource& source, std::string_view proxyUrl,
               std::string_view title);

// The server status table of the start page.
void siteStatus(Html& h, const PageSource& source, std::string_view proxyUrl);

// The closing lines of a site page.
void siteEnd(Html& h);

// Answers a path of the site (its decoded segments; the site's paths begin with "group" and a
// table name). False when the path is not the site's: the caller goes on with its other pages.
bool answerSitePage(const RequestLine& request, const PageSource& source,
                    const std::vector<std::string>& segments, PageReply* reply);
