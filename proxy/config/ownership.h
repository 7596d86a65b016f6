// Whether root may use a configuration directory: its owners and modes, and those of the
// directories above it and of the files in it, checked before root reads or writes anything there.
//
// Root reads settings from these files (a trace file to append to, the server to send the
// credentials to) and replaces them. An account that may write the directory could plant links
// or files of its choosing there, and one that may write a directory above it could put another
// directory in its place; root would then work on that account's behalf. So root accepts:
//  - directories above the configuration directory owned by root and writable by no one else
//    (a sticky directory such as /tmp, where no one may move another's entries, passes);
//  - the configuration directory owned by root, writable by neither group nor others;
//  - each configuration file that exists not a link; a regular file owned by root, not
//    writable by others, and group-writable only when its group is the directory's group: the
//    directory's group names the account the files are meant for (the web server's, for the
//    setup form), which then rewrites them in place but cannot put anything in their place;
//  - the writers' lock file, when it exists, not a link; a regular file owned by root that only
//    root and the directory's group can open (whoever can open it can hold the lock).
// Anything else in a file's place (a directory, a FIFO) is harmless: it is never read, written
// or locked, and the command says so when it gets there.
// The default /etc (root's, 0755) with root's files passes; so does a directory of its own,
// root:www-data 0750, holding root:www-data 0660 files and lock.
#pragma once

#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// The place of an entry in the configuration layout.
enum class LayoutRole {
  kAbove,      // a directory (or a link) on the way to the configuration directory
  kDirectory,  // the configuration directory
  kFile,       // the options file or the password file
  kLockFile,   // the writers' lock file
};

// One entry as lstat found it (stat for the configuration directory itself).
struct LayoutEntry {
  std::string path;
  LayoutRole role = LayoutRole::kFile;
  bool exists = false;
  mode_t mode = 0;  // st_mode, file type included
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class LayoutProblem {
  kNone,
  kAboveUnsafe,         // a directory above is not root's, or another account may write it
  kDirectoryNotRoot,    // the configuration directory belongs to another account
  kDirectoryWritable,   // its group or every account may write it
  kLink,                // a configuration or lock file is a symbolic link
  kFileNotRoot,         // ... or belongs to another account
  kWritableByOthers,    // a configuration file every account may write
  kWritableByGroup,     // a configuration file another group than the directory's may write
  kLockOpenToOthers,    // a lock file that another account than root and the group can open
};

struct LayoutVerdict {
  LayoutProblem problem = LayoutProblem::kNone;
  std::string path;     // the entry at fault
  std::string message;  // why, and the command that fixes it; lines ending in a line feed
  // The options file may be written by the directory's group: root must not act on what it
  // names outside the configuration (its trace file).
  bool optionsShared = false;
};

// Judges `entries` for a process of effective user `euid`: every layout passes for an account
// other than root. The first entry at fault decides (entries above first, then the directory,
// then the files, in the order given). Reads nothing but the account database, for names.
LayoutVerdict checkConfigLayout(std::span<const LayoutEntry> entries, uid_t euid);

// The entries of the configuration directory `dir` as they are now: the directories above it
// (as named and as resolved), the directory, the options file, the password file and the lock.
std::vector<LayoutEntry> readConfigLayout(const std::string& dir);
