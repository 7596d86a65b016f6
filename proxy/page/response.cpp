// The process's response record.
#include "cgi/response.h"

CgiResponse& cgiResponse() {
  static CgiResponse response;
  return response;
}

void noteResponseStatus(int status) {
  CgiResponse& r = cgiResponse();
  if (r.status == 0) r.status = status;
}

void noteHeaderSent(int status) {
  noteResponseStatus(status);
  cgiResponse().headerSent = 1;
}
