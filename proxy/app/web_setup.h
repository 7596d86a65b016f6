// The web setup (module vozarudu): the setup form's submission, which stores the default server,
// the CGI URL and the proxy credentials.
#pragma once

#include "request/query.h"

// Applies the setup form's fields in `list` (ID, PSWD, CGIURL, DADDRESS, DPORT; names matched
// over their length, so IDENT counts as ID) and always writes a complete response: the error
// page when the request came from another site (403), when a value cannot be stored (400,
// nothing changed), when a new default server is outside the allow-list (403, nothing changed)
// or when a file could not be written (500, naming each such file; the other file is still
// written); otherwise a redirect (303) to the page after a setup (kSavedPageQuery). Only what
// the form changes is stored, over the files as they are then.
//
// Where VOZARUDU_USER_CREDENTIALS is prefer or require, ID and PSWD set the calling web user's
// (REMOTE_USER) own credentials, and an empty ID removes them; IDSHARED and PSWDSHARED set the
// shared ones. A change of the shared credentials or of an option by a web user not named in
// VOZARUDU_ADMIN_USERS is refused (403, nothing changed); a value equal to the stored one is no
// change. Where it is off, ID and PSWD (and IDSHARED, PSWDSHARED) set the shared credentials.
void doSetupProxy(QueryPair* list);
