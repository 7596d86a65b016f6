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
void doSetupProxy(QueryPair* list);
