// The proxy's own pages made from templates in the working directory (module vozarudu).
#pragma once

#include <cstdio>

// Writes the template `fileName` (relative to the working directory) as a complete page, its
// marker lines replaced by generated markup: the form and the product notice in every template
// (the form is sent with GET, the setup form's with POST, which keeps its password out of URLs,
// logs and the browser's history), the servers of the allow-list as links (a line of its own,
// and nothing when there is no allow-list), the setup form's fields (the administrator ID, never the
// password; the CGI URL, the default server and port) in "pxycfgform.html" only. A template that cannot be opened or read
// gives the error page instead, and nothing of the template.
void showFile(const char* fileName);

// The "Settings saved" notice on the page a web setup redirects to; writes nothing otherwise.
void writeSettingsSavedNotice(FILE* out);
