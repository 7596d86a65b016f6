// Pages read from the directory given with --pages.
#pragma once

#include <string>
#include <vector>

// The page for the decoded path segments under the open directory dirFd: the file as it is when
// it starts with its own status line, else behind the usual header lines; a directory's
// index.html for a directory. Every segment must be a plain name (no "." or "..", no hidden
// names, no "/" that came from %2F) and nothing on the way may be a symbolic link, so the path
// cannot leave the directory. False, with *page untouched, when there is no such file or it is
// unreadable or larger than kMaxPageSize.
bool filePage(int dirFd, const std::vector<std::string>& segments, std::string* page);
