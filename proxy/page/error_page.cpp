// The error page (module vozarudu): every failure the browser is told about is written here.
#include "page/error_page.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/options_file.h"
#include "net/io_wait.h"
#include "page/html_escape.h"
#include "page/product.h"
#include "page/response.h"
#include "request/cgi_url.h"
#include "request/server_address.h"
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

// What a refused password most often means, after the code's own text. The password file's
// keys are made from the host name it was written on, so a file copied from another host or
// restored after a rename deciphers to a password the server does not know.
constexpr const char* kPasswordRefusedNote =
    "<br>\nThe server did not accept the proxy's administrator ID or password.  The password "
    "file is bound to the host name it was written on: after moving or restoring it (or "
    "renaming this host), store the password again in the setup form or with -proxyPassword.\n";

constexpr const char* kInternalError = "An internal error occured in zvtproxy!";

// Writes a fixed reason text, putting the escaped product name where it says "%s".
void writeReason(FILE* out, std::string_view text) {
  const std::size_t at = text.find("%s");
  if (at == std::string_view::npos) {
    html(out, text);
    return;
  }
  html(out, text.substr(0, at));
  htmlText(out, productName());
  html(out, text.substr(at + 2));
}

// The HTTP status that fits a reason code when the caller named none: the server's refusals and
// broken sessions are the gateway's failure (502), everything else is the proxy's own (500).
int statusForReason(int reason) {
  if (ioTimedOut() != 0) return 504;
  switch (reason) {
    case SM_RC_SESSION_ERROR:  // no connection could be made
    case SM_RC_MISMATCH:
    case SM_RC_PASSWORD_MISMATCH:
    case SM_RC_UNKNOWN_ID:
    case SM_RC_SOFT_ERROR:
    case SM_RC_COMM_ERROR:
    case SM_RC_PASSWORD_EXPIRED:
    case SM_RC_NO_PROXY_SUPPORT:
    case SM_RC_ID_LOCKED:
    case SM_RC_RETRY:
      return 502;
    default:  // reason 0 without a status, a password file without a password, memory, -1
      return 500;
  }
}

// The links to the jump page and the setup form, so that no error page is a dead end.
void writeHelpLinks(FILE* out) {
  const char* url = proxyUrl();
  html(out, "<p><a href=\"");
  htmlAttr(out, url);
  html(out, "?JUMP=1\">Choose another server</a>\n");
  html(out, "<br><a href=\"");
  htmlAttr(out, url);
  html(out, "?CONFIG=1\">Change the proxy setup</a></p>\n");
}

// The form that sends the browser to the start page of the default server.
void writeReturnForm(FILE* out, const ProxyOptions& opts) {
  html(out, "<td>\n");
  html(out, "<form action=\"");
  htmlAttr(out, cgiUrlInUse());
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

// The page, with `advice` (plain text, reason 2 only) after the session's text, and the return
// form unless `offerReturn` is false.
void writeErrorPage(int httpStatus, const char* message, int reason, const char* advice,
                    bool offerReturn) {
  CgiResponse& response = cgiResponse();
  ++response.errorPages;
  int status = httpStatus != 0 ? httpStatus : statusForReason(reason);
  // A server that stopped answering is a timeout, whatever the page calls it.
  if (status == 502 && ioTimedOut() != 0) status = 504;
  CgiHeader header;
  header.status = status;
  header.allowLine = status == 405;
  header.end = "\r\n";
  writeCgiHeader(header);
  FILE* out = pageOut();
  html(out, "<HEAD><TITLE>Error!</TITLE></HEAD>");
  html(out, "<BODY BGCOLOR=white>");
  html(out, "<table><tr><td width=800 bgcolor=#6699CC>");
  html(out, "<FONT FACE=ARIAL SIZE=+3 COLOR=white>");
  htmlText(out, productName());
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
    if (advice[0] != '\0') {
      html(out, "<br>\n");
      htmlText(out, advice);
      html(out, "\n");
    }
  } else if (reason > 0 && reason < kReasonCount) {
    writeReason(out, kReasonTexts[reason]);
    if (reason == SM_RC_PASSWORD_MISMATCH) html(out, kPasswordRefusedNote);
  } else {
    html(out, kInternalError);
    // What went wrong and what to do about it, when the caller knows (plain text).
    if (message[0] != '\0') {
      html(out, "<br>\n");
      htmlText(out, message);
      html(out, "\n");
    }
  }

  if (optsP != nullptr) {
    html(out, "<table>\n");
    html(out, "<tr>\n");
    if (offerReturn && optsP->server[0] != '\0' && optsP->port[0] != '\0') {
      writeReturnForm(out, *optsP);
    }
    html(out, "</tr>\n");
    html(out, "</table>\n");
  }
  writeHelpLinks(out);

  html(out, "<br>");
  htmlText(out, productName());
  html(out, " Version ");
  htmlText(out, productVer());
  html(out, "\n");
  html(out, "<br><i>");
  htmlText(out, kCopyrightNotice);
  html(out, "</i>\n");
}

}  // namespace

void reportError(const char* message, int reason) { reportErrorStatus(0, message, reason); }

void reportErrorStatus(int httpStatus, const char* message, int reason) {
  writeErrorPage(httpStatus, message, reason, "", true);
}

void reportSessionFailure(int httpStatus, const SessionFailure& failure) {
  writeErrorPage(httpStatus, failure.message, SM_RC_SESSION_ERROR, failure.advice,
                 !failure.defaultServerFailed);
}

void reportErrorf(int httpStatus, const char* format, ...) {
  std::string message;
  va_list ap;
  va_start(ap, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      message += *p;
      continue;
    }
    ++p;
    if (*p == 's') {
      const char* value = va_arg(ap, const char*);
      appendHtmlText(message, value != nullptr ? value : "");
    } else if (*p == 'd') {
      message += std::to_string(va_arg(ap, int));
    } else if (*p == '%') {
      message += '%';
    } else {
      break;  // no other conversion is written in a format of the program's
    }
  }
  va_end(ap);
  reportErrorStatus(httpStatus, message.c_str(), 0);
}
