// The administration site of the stand-in server, as the protocol side sees it: the one place
// where the two sides meet. The protocol side logs the proxy on, reads its commands and takes
// each request line apart into a CommandRequest; the site answers it with a return-code name
// and a page. Nothing else of either side is visible to the other.
//
// The site's pages link back through the proxy as <proxyUrl>?SERVER=<publicName>&URL=<path>,
// and its forms post to proxyUrl with SERVER and URL as their first two fields, which is how the
// proxy finds them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// One relayed request. The views stay valid for the call only.
struct CommandRequest {
  bool post = false;            // a relayed POST (postData holds its form data)
  std::string_view path;        // as received, still percent-encoded; never empty
  std::string_view postData;    // the form's fields as the browser encoded them ("a=1&b=2")
  std::string_view proxyUrl;    // the proxy program's URL as the proxy knows it
  std::string_view publicName;  // HOST:PORT or [V6ADDR]:PORT that links name this server by
  bool readOnly = false;        // the administrator logged on may run no command
};

struct CommandReply {
  std::string rcName;  // "RC_OK", "RC_NOTFOUND", ...
  std::string page;    // the whole page, header lines first; empty for everything but RC_OK
};

struct SiteSettings {
  int pagesDirFd = -1;  // open directory whose files are served first, or -1; stays the caller's
  int slowSeconds = 3;  // how long the occupancy query takes
};

class AdminSite;

// The site: its pages and the objects they show, kept in memory for the life of the object.
// Both calls may be made from several connection threads at once.
class Site {
 public:
  // A site with a few sample objects of each kind.
  explicit Site(const SiteSettings& settings);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // A proxy has logged on as `adminId` (as configured): counted and logged by the site.
  void sessionStarted(std::string_view adminId);

  // Answers one request: a file under the pages directory, a page of the site, a test page, or
  // RC_NOTFOUND with no page.
  CommandReply answer(const CommandRequest& request);

 private:
  SiteSettings settings_;
  std::unique_ptr<AdminSite> model_;
};
