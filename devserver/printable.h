// How the stand-in server shows bytes it was sent, in its log and on its site's pages: both
// sides of the server use this one form, so that an ID or a command reads the same in the
// connection log and in the site's activity log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A printable, shortened form of bytes: printable ASCII as it is, every other byte and "\" as
// \xNN; cut at `limit` characters with "..." after.
std::string printable(std::string_view bytes, std::size_t limit);
