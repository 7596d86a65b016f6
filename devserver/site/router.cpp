// The site's router: a request's path is taken apart and answered by the first that has it of
// the files under the pages directory, the administration pages and the test pages.
#include "devserver/site/site.h"

#include <utility>

#include "devserver/site/admin_pages.h"
#include "devserver/site/file_pages.h"
#include "devserver/site/html.h"
#include "devserver/site/model.h"
#include "devserver/site/route.h"
#include "devserver/site/test_pages.h"

namespace {

// Most path segments looked at; a longer path is simply not found.
constexpr std::size_t kMaxSegments = 256;

// Splits the path at "/" into raw and decoded segments and takes the query off the end: a "?"
// in the path as received (the proxy sends paths without an object section unescaped), or else
// a "?" in the last decoded segment (an escaped path).
bool splitPath(Route* r) {
  std::string_view path = r->request.path;
  const std::size_t question = path.find('?');
  bool haveQuery = false;
  if (question != std::string_view::npos) {
    r->query = percentDecode(path.substr(question + 1), false);
    path = path.substr(0, question);
    haveQuery = true;
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  while (!path.empty()) {
    if (r->rawSegments.size() >= kMaxSegments) return false;
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    r->rawSegments.emplace_back(seg);
    r->segments.push_back(percentDecode(seg, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) {  // a trailing "/" ends with an empty segment
      r->rawSegments.emplace_back();
      r->segments.emplace_back();
    }
  }
  if (!haveQuery && !r->segments.empty()) {
    std::string& last = r->segments.back();
    const std::size_t q = last.find('?');
    if (q != std::string::npos) {
      r->query = last.substr(q + 1);
      last.resize(q);
    }
  }
  return true;
}

}  // namespace

Site::Site(const SiteSettings& settings)
    : settings_(settings), model_(std::make_unique<AdminSite>()) {}

Site::~Site() = default;

void Site::sessionStarted(std::string_view adminId) { model_->noteSession(adminId); }

CommandReply Site::answer(const CommandRequest& request) {
  CommandReply reply;
  Route route{request, *model_, settings_.slowSeconds, {}, {}, {}};
  if (!splitPath(&route)) {
    reply.rcName = "RC_NOTFOUND";
    return reply;
  }
  // A read-only administrator sees every page, but a form's POST would run a command.
  if (request.post && request.readOnly) {
    model_->noteRefusedCommand();
    reply.rcName = "RC_NOAUTH";
    return reply;
  }
  reply.rcName = "RC_OK";
  if (settings_.pagesDirFd >= 0 && filePage(settings_.pagesDirFd, route.segments, &reply.page)) {
    return reply;
  }
  if (answerSitePage(route, &reply)) return reply;
  if (answerTestPage(route, &reply)) return reply;
  reply.rcName = "RC_NOTFOUND";
  return reply;
}
