// The pages of the administration site: server status, tables of client nodes, storage pools
// and volumes, a page per object, the activity log, the command forms and their result, and a
// slow occupancy query. Every link and form leads back through the proxy.
#pragma once

#include <string_view>

#include "devserver/site/html.h"
#include "devserver/site/route.h"

// Title, banner, the bar of links to the site's pages, and the heading.
void siteBegin(Html& h, const Route& route, std::string_view title);

// The server status table of the start page.
void siteStatus(Html& h, const Route& route);

// The closing lines of a site page.
void siteEnd(Html& h);

// Answers a path of the site (its segments begin with "group" and a table name), setting
// reply->rcName itself. False, with *reply untouched, when the path is not the site's: the
// caller goes on with its other pages.
bool answerSitePage(const Route& route, CommandReply* reply);
