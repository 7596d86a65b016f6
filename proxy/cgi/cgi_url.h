// The CGI URL as the options keep it, shared by the web setup and the command line.
#pragma once

#include <span>
#include <string_view>

// Browsers reach the program under a path that names its directory "derezadud", and every
// relayed link is built from the stored CGI URL; a value that does not contain "derezadud" is
// the cgi-bin directory and gets "/derezadud" appended ("/cgi-bin" and "/cgi-bin/" both store
// "/cgi-bin/derezadud"). An empty value stays empty.
// Writes the result into `field` (a NUL-terminated text) and returns 0; returns -1 and leaves
// `field` unchanged when the result does not fit.
int storeCgiUrl(std::span<char> field, std::string_view value);
