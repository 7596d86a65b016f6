// Removal of the administration server's own header lines from a relayed page (module
// vozarudu), kept apart from the page transfer so that it can be measured and tested alone.
#pragma once

#include <cstddef>

// Overwrites with blanks every line part that starts with "Content-type", "HTTP/1.0 200" or
// "Server: QARN_HTTP" (case-sensitive), from the first character of the tag up to, not
// including, the next line feed, or to the end of the text when no line feed follows. Only the
// text before the first zero byte among the `size` bytes is looked at; the page keeps its length.
//
// The result, and the trace line written for each blanked line, are those of searching the page
// from its start again after every blanked line for the first remaining tag of the highest
// priority (all "Content-type" lines first, then "HTTP/1.0 200", then "Server: QARN_HTTP").
// Blanking writes only spaces, which never complete a tag, so one forward pass per tag gives the
// same lines in the same order in linear time.
void blankServerHeaders(char* page, std::size_t size);
