// The POST relay (module vozarudu): a form of a relayed page, sent back to the server it came
// from; and the proxy's own setup form, which posts too.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <poll.h>
#include <unistd.h>

#include "app/cross_site_refusal.h"
#include "app/proxy_commands.h"
#include "app/requests.h"
#include "audit/audit_record.h"
#include "base/owners.h"
#include "base/text.h"
#include "base/trace.h"
#include "net/io_wait.h"
#include "page/error_page.h"
#include "relay/relay.h"
#include "request/cgi_url.h"
#include "request/query.h"
#include "request/request_body.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// CONTENT_LENGTH as a byte count: a whole decimal number from 1 to kMaxRequestSize, else 0.
std::size_t bodyLength() {
  const char* text = std::getenv("CONTENT_LENGTH");
  if (text == nullptr || text[0] == '\0') return 0;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return 0;
  if (value <= 0 || static_cast<unsigned long long>(value) > kMaxRequestSize) return 0;
  return static_cast<std::size_t>(value);
}

// Drops the line ends a client may put after the last field.
void trimLineEnds(char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) text[--length] = '\0';
}

// The setup form's own POST: cut into pairs and decoded pair by pair, as its query is, and
// applied as the SETUP command. `size` bytes of `body` are wiped when it goes.
int applyPostedSetup(WipedMallocPtr<char> body, std::size_t size) {
  trimLineEnds(body.get());
  QueryList list(parseFormQuery(body.release()), QueryListDeleter{size});
  if (list == nullptr) {
    reportError("Out of Memory!!", 0);
    return 0;
  }
  runSetupCommand(list.get());
  return 0;
}

}  // namespace

int doPostRequest(const char* request) {
  VZ_TRACE_RAW("In doPostRequest\n");
  if (refuseCrossSiteRequest()) return -1;

  // Checked before anything is allocated: absent, not a number, not positive, or too large.
  const std::size_t length = bodyLength();
  if (length == 0) {
    reportErrorStatus(400, "Invalid Size for a post request", 0);
    return -1;
  }
  // A relayed form may carry passwords of its own: the body, the form data and the line that
  // carries them are wiped before they are released.
  WipedMallocPtr<char> body(static_cast<char*>(std::calloc(length + 1, 1)),
                            WipeFreeDeleter{length + 1});
  if (body == nullptr) {
    reportError("<h3>Proxy out of Memory!</h3>", 0);
    return -1;
  }
  VZ_TRACE_RAW("doPostRequest: content-length is %d.\n", static_cast<int>(length));

  if (!readRequestBody(body.get(), length)) {
    reportErrorStatus(504, "The request did not arrive whole in a reasonable time.", 0);
    return -1;
  }
  // The setup form posts its fields, the password among them: the body is the setup's, and is
  // never traced as it stands.
  if (isSetupFormBody(body.get())) return applyPostedSetup(std::move(body), length + 1);
  VZ_TRACE_RAW("Post body is (%s)\n", traceSafe(body.get()).c_str());

  if (body.get()[0] == '\0') {
    reportErrorStatus(400, "Blank POST, should contain some information", 0);
    return 0;
  }

  char* text = body.get();
  trimLineEnds(text);

  // The form's own fields are everything after the second "&", still encoded as sent.
  char* firstAmp = std::strchr(text, '&');
  VZ_TRACE_RAW("body is (%s)\n", traceSafe(firstAmp != nullptr ? firstAmp : "").c_str());
  char* secondAmp = firstAmp != nullptr ? std::strchr(firstAmp + 1, '&') : nullptr;
  if (secondAmp == nullptr) {
    reportErrorStatus(400, "A blank post was submitted to the web proxy.", 0);
    return 0;
  }
  const std::size_t postLength = std::strlen(secondAmp + 1);
  WipedMallocPtr<char> postData(static_cast<char*>(std::calloc(postLength + 2, 1)),
                                WipeFreeDeleter{postLength + 2});
  if (postData == nullptr) {
    reportError("Unable to allocate memory for post data.", 0);
    return 0;
  }
  std::memcpy(postData.get(), secondAmp + 1, postLength);
  VZ_TRACE("postData is (%s)\n", traceSafe(postData.get()).c_str());

  // The body is not empty here, so an empty list means parseQuery ran out of memory (and has
  // released the body): the described pair of pages.
  QueryList list(parseQuery(body.release()), QueryListDeleter{length + 1});
  if (list == nullptr) {
    reportError("Out of Memory!!", 0);
    reportError("Blank POST, should contain some informaton", 0);
    return 0;
  }

  QueryPair* server = findServerPair(list.get());
  if (server == nullptr) {
    reportErrorStatus(400, "Internal Error: Post data did not contain any server name", 0);
    return -1;
  }

  auditSetRelay(server->value, list.get(), true);
  return relayToServer(RelayKind::kPost, server->value, [&](WipedString& line, std::string& page) {
    QueryPair* url = findUrlPair(list.get());
    if (url == nullptr) {
      reportErrorStatus(400, "No URL was not specified for POST", 0);
      return false;
    }
    CleanURL(url->value);
    // A command-line test request names the page path itself.
    const char* path = request[0] != '\0' ? request : url->value;
    page = path;
    line.text() = std::string("HTML \"") + path + "\" POST=\"" + postData.get() +
                  "\" PROXYURL=" + cgiUrlInUse() + "\n";
    return true;
  });
}
