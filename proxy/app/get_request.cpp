// The GET relay (module vozarudu): a browser's GET, a command-line test request or the page after
// a web setup, answered by the proxy's own pages or relayed to a server.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/proxy_commands.h"
#include "app/requests.h"
#include "audit/audit_record.h"
#include "base/owners.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/options_file.h"
#include "page/error_page.h"
#include "page/templates.h"
#include "relay/relay.h"
#include "request/cgi_url.h"
#include "request/query.h"
#include "request/server_address.h"
#include "request/url_rewrite.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// The request line for the server once the session is open: the URL pair's path, converted for
// the server and encoded for the line, or "/" for the default server; `page` the path as the
// request gave it. False after the error page for a missing URL.
bool makeGetLine(QueryPair* list, bool useDefault, WipedString& line, std::string& page) {
  const char* path = "/";
  // Built by appending: g++ 12 at -O3 takes an assignment from a pointer here for a possibly
  // overlapping copy (-Wrestrict).
  page.clear();
  page.append(path);
  if (!useDefault) {
    QueryPair* url = findUrlPair(list);
    if (url == nullptr) {
      VZ_TRACE("No URL was specified!");
      reportErrorStatus(400, "No URL was specified.", 0);
      return false;
    }
    page.clear();
    page.append(url->value);
    VZ_TRACE("Converting url string");
    ConvertUrlBack(url);
    path = url->value;
  }
  // The path is the one part of the line that the request chooses, and the line has no quoting
  // of its own: a blank or double quote left raw would let a URL value write the rest of the
  // line, a POST part included, and a page of another site could send that as a plain GET.
  // ConvertUrlBack leaves a path without an object section as it came ("/a b" stays "/a b"),
  // so every path is encoded here, after it.
  line.text() = "HTML " + encodeRequestPath(path) + " PROXYURL=" + cgiUrlInUse() + "\n";
  return true;
}

}  // namespace

int doGetRequest(const char* request) {
  VZ_TRACE("In doGetRequest\n");

  // In CGI use the query string is decoded as a whole before it is cut into pairs; a test
  // request is taken as it stands. The query is copied before it is decoded, so the
  // environment is never written to.
  const bool cgiUse = request[0] == '\0';
  const char* query = cgiUse ? std::getenv("QUERY_STRING") : request;

  if (cgiUse && isSavedPageQuery(query)) {
    showSavedPage();
    return 0;
  }

  QueryList list;
  if (query != nullptr && query[0] != '\0') {
    const std::size_t length = strnlen(query, kMaxRequestSize + 1);
    if (length > kMaxRequestSize) {
      reportErrorStatus(400, "The request is too large for the proxy.", 0);
      return -1;
    }
    // A setup's query holds the new password: the copy is wiped before it is released, and so
    // is the list's text, which is this copy.
    const std::size_t copySize = length + 10;
    WipedMallocPtr<char> copy(static_cast<char*>(std::calloc(copySize, 1)),
                              WipeFreeDeleter{copySize});
    list.get_deleter().textSize = copySize;
    if (copy == nullptr) {
      reportError("Out of Memory!", 0);
      return -1;
    }
    std::memcpy(copy.get(), query, length);
    // The proxy's own setup form is decoded pair by pair, so "&" and "=" typed into it stay.
    const bool form = cgiUse && isProxyFormQuery(copy.get());
    if (cgiUse && !form) {
      CleanURL(copy.get());
      // The setup form sends SETUP as a pair of the query string. A SETUP pair that only the
      // decoding made (an escaped "&SETUP=" inside a value: a hand-made URL, or a link) was not
      // sent by the form, and its fields were cut at every decoded "&", a password among them:
      // it is refused before anything of it is traced, applied or stored.
      if (holdsSetupPair(copy.get())) {
        VZ_TRACE("A SETUP pair made by decoding the query refused\n");
        reportErrorStatus(400,
                          "This setup request was not sent the way the proxy's setup form sends "
                          "it, so the proxy refused it.  Nothing was changed.<br>\n"
                          "Open the setup form and submit it from there.\n",
                          0);
        return -1;
      }
    }

    // A query that decodes to nothing (such as "%00") submitted nothing.
    if (copy.get()[0] == '\0') {
      reportErrorStatus(400, "Nothing was submitted for this request", 0);
      return 0;
    }
    // parseQuery takes the text, or releases it itself when it fails.
    list.reset(form ? parseFormQuery(copy.release()) : parseQuery(copy.release()));
    if (list == nullptr) {
      // Memory ran out while the list was made: the described pair of pages, one for the list
      // and one for the request that is thus empty.
      reportError("Out of Memory!!", 0);
      reportError("Nothing was submitted for this request", 0);
      return 0;
    }
    if (processProxyCommands(list.get()) != 0) return 0;
  }

  QueryPair* server = findServerPair(list.get());
  const bool useDefault = server == nullptr;
  if (useDefault && optsP->server[0] == '\0' && optsP->port[0] == '\0') {
    auditSetKind("jump");
    showFile("pxyjump.html");
    return 0;
  }

  std::string defaultTarget;
  char* target = nullptr;
  if (useDefault) {
    if (optsP->server[0] == '\0' || optsP->port[0] == '\0') {
      reportError(
          "Errors with the default values for server and port were detected.  Please correct "
          "the problem.",
          0);
      return -1;
    }
    // An IPv6 default server may be stored with or without brackets.
    defaultTarget = serverAddressText(optsP->server, optsP->port);
    target = defaultTarget.data();
  } else {
    target = server->value;
  }

  auditSetRelay(target, useDefault ? nullptr : list.get(), false);
  return relayToServer(RelayKind::kGet, target,
                       [&list, useDefault](WipedString& line, std::string& page) {
                         return makeGetLine(list.get(), useDefault, line, page);
                       });
}
