// HTML output of the proxy's own pages: one escaping function per place a value can land in
// markup, and one writer for the program's own fixed markup.
//
// Every value that comes from a request, a configuration file, the password file, the product
// file or a server is written through the escaper of its context; fixed markup goes through
// html(). Characters that are harmless in a context are written unchanged, so ordinary host
// names, ports and URL paths come out byte for byte.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// The program's own markup, written as it stands. Never pass a value from outside through it.
void html(FILE* out, std::string_view markup);

// Element text (between tags): '&', '<' and '>' become entities.
void htmlText(FILE* out, std::string_view text);

// A double-quoted attribute value (written between the quotes by the caller): '&', '<', '>',
// '"' and '\'' become entities.
void htmlAttr(FILE* out, std::string_view value);

// An unquoted attribute value (NAME=value): besides the characters htmlAttr escapes, blanks,
// tabs, line ends, form feeds, '=' and '`' become numeric references, since any of them would
// end the value or start another attribute.
void htmlUnquotedAttr(FILE* out, std::string_view value);

// Element text escaped as by htmlText, appended to `out`.
void appendHtmlText(std::string& out, std::string_view text);

// Element text escaped as by htmlText into dst as a NUL-terminated text, for a message that must
// fit a fixed size. Never writes past dst and never cuts an entity in two: when the escaped text
// does not fit, it stops after the last whole character that does. Returns kCopyWhole or
// kCopyCut (base/bounded_copy.h); an empty dst gives kCopyCut.
int htmlTextInto(std::span<char> dst, std::string_view text);
