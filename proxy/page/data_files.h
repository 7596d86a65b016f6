// The program's own data files, read from its working directory: the page templates and the
// product file (module vozarudu).
#pragma once

#include <cstdio>

// Opens one of the program's own data files for reading. Only a regular file of at most 1 MiB is
// taken: a directory would never report end of file, and a FIFO could block the request for
// good (which is also why the open does not wait). Null with *err set otherwise: ENOENT for a
// missing file, EISDIR for a directory, EINVAL for anything else that is no regular file, EFBIG
// for one too large.
FILE* openDataFile(const char* name, int* err);

// Reads one line into `buffer` (`size` bytes) as a NUL-terminated text without its newline;
// carriage returns are dropped. A line longer than size - 1 characters is cut there and the
// rest of it, up to and including its newline, is read and dropped. At end of file the buffer
// holds the empty text; a caller tells a last line without newline from the end by feof(), and
// a read error by ferror().
void readLine(FILE* stream, char* buffer, int size);
