// The error page (module vozarudu): every failure the browser is told about is written here.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cgi/allow_list.h"
#include "cgi/frontend.h"
#include "cgi/html_escape.h"
#include "cgi/response.h"
#include "session/session.h"

namespace {

// Reason text for each session return code, indexed by the code (SM_RC_OK .. SM_RC_RETRY).
// "%s" stands for the product name. Codes 0 and 2 carry the caller's message and are written
// by reportError itself; codes 4 and 7 have no producer in the program but keep their texts.
constexpr const char* kReasonTexts[] = {
    /* 0  SM_RC_OK                */ nullptr,
    /* 1  SM_RC_ACCESS_DENIED     */ "Access to the server denied\n",
    /* 2  SM_RC_SESSION_ERROR     */ nullptr,
    /* 3  SM_RC_NO_MEMORY         */ "The %s ran out of memory while processing this request.\n",
    /* 4  SM_RC_MISMATCH          */ "Something did not match up.\n",
    /* 5  SM_RC_PASSWORD_MISMATCH */
    "Proxy password has expired.  Please update the password on the %s server and the Proxy.\n",
    /* 6  SM_RC_UNKNOWN_ID        */ "Proxy ID was unknown to the %s server.\n",
    /* 7  SM_RC_SOFT_ERROR        */ "A soft error occured in the Session layer.\n",
    /* 8  SM_RC_COMM_ERROR        */ "A communication error occured.\n",
    /* 9  SM_RC_PASSWORD_EXPIRED  */
    "Proxy password has expired.  Please update the password on the %s server and the Proxy.\n",
    /* 10 SM_RC_NO_PROXY_SUPPORT  */
    "The %s server you were attempting to send this request to does not support the proxy "
    "protocol.\n",
    /* 11 SM_RC_ID_LOCKED         */ "The proxy id is locked on the this %s server\n",
    /* 12 SM_RC_RETRY             */ "Try request again.\n",
};
constexpr int kReasonCount = static_cast<int>(sizeof kReasonTexts / sizeof kReasonTexts[0]);

constexpr const char* kInternalError = "An internal error occured in zvtproxy!";

// Writes a fixed reason text, putting the escaped product name where it says "%s".
void writeReason(FILE* out, std::string_view text) {
  const std::size_t at = text.find("%s");
  if (at == std::string_view::npos) {
    html(out, text);
    return;
  }
  html(out, text.substr(0, at));
  htmlText(out, productName);
  html(out, text.substr(at + 2));
}

// The form that sends the browser to the start page of the default server.
void writeReturnForm(FILE* out, const ProxyOptions& opts) {
  html(out, "<td>\n");
  html(out, "<form action=\"");
  htmlAttr(out, opts.cgiUrl);
  html(out, "/vozarudu\" method=get>\n");
  html(out, "<input type=hidden name=SERVER value=\"");
  char address[200];
  formatServerAddress(address, opts.server, opts.port);  // brackets an IPv6 default server
  htmlAttr(out, address);
  html(out, "\">\n");
  html(out, "<input type=hidden name=URL value=\"/\">\n");
  html(out, "<input type=submit value=\"Return to Default Server\">\n");
  html(out, "</form>");
  html(out, "</td>\n");
}

}  // namespace

void reportError(const char* message, int reason) { reportErrorStatus(0, message, reason); }

void reportErrorStatus(int httpStatus, const char* message, int reason) {
  // TODO(status): write the Status line; 0 picks the status that fits `reason`.
  noteResponseStatus(httpStatus != 0 ? httpStatus : 200);
  FILE* out = stdout;
  html(out, "Content-type: text/html\n\r\n");
  html(out, "<HEAD><TITLE>Error!</TITLE></HEAD>");
  html(out, "<BODY BGCOLOR=white>");
  html(out, "<table><tr><td width=800 bgcolor=#6699CC>");
  html(out, "<FONT FACE=ARIAL SIZE=+3 COLOR=white>");
  htmlText(out, productName);
  html(out, "</font>");
  html(out, "</td></tr></table><P><BR>");
  html(out, "<h2>Error!</h2>");

  if (reason == SM_RC_OK) {
    html(out, message);  // ready HTML of the caller's
  } else if (reason == SM_RC_SESSION_ERROR) {
    // The session's own error text names the host and port the browser asked for.
    html(out, "An internal error occured in the session layer.<br>\n");
    html(out, "Last error message: ");
    htmlText(out, message[0] != '\0' ? message : "None.");
    html(out, "\n");
  } else if (reason > 0 && reason < kReasonCount) {
    writeReason(out, kReasonTexts[reason]);
  } else {
    html(out, kInternalError);
  }

  if (optsP != nullptr) {
    html(out, "<table>\n");
    html(out, "<tr>\n");
    if (optsP->server[0] != '\0' && optsP->port[0] != '\0') writeReturnForm(out, *optsP);
    html(out, "</tr>\n");
    html(out, "</table>\n");
  }

  html(out, "<br>");
  htmlText(out, productName);
  html(out, " Version ");
  htmlText(out, productVer);
  html(out, "\n");
  html(out, "<br><i>");
  htmlText(out, kCopyrightNotice);
  html(out, "</i>\n");
}
