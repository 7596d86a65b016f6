// Whether root may use a configuration directory (see ownership.h for the rules).
#include "config/ownership.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "config/account_access.h"
#include "config/config_file.h"
#include "config/options_file.h"
#include "config/password_file.h"

namespace {

// Directory bits that let another account than the owner add, rename or remove entries;
// checkDirectory drops them from the check only for a sticky directory above.
constexpr mode_t kWriteGroupOrOthers = S_IWGRP | S_IWOTH;

// Appended to every refusal so the message shows what was found, such as "(owner alice, group
// staff, mode 0775)".
std::string describe(const LayoutEntry& e) {
  return "(owner " + userName(e.uid) + ", group " + groupName(e.gid) + ", mode " +
         octalMode(e.mode) + ")";
}

// Who besides the owner may write (or, for the lock, open) an entry with these mode bits.
std::string whoMay(const LayoutEntry& e, mode_t otherBits) {
  // Only called when some bit of the checked mask is set, so with no `otherBits` among the mode
  // bits the fault must lie in the group bits.
  return (e.mode & otherBits) != 0 ? "every account" : "group " + groupName(e.gid);
}

// Each text slots between the path and the reason, commas included, so the sentence still reads
// for a plain file; the trailing return covers a value outside the enumeration.
const char* roleName(LayoutRole role) {
  switch (role) {
    case LayoutRole::kAbove: return ", above the configuration directory,";
    case LayoutRole::kDirectory: return ", the configuration directory,";
    case LayoutRole::kFile: return "";
    case LayoutRole::kLockFile: return ", the writers' lock file,";
  }
  return "";
}

// Builds the whole verdict: `message` names the entry, its role, the reason with its owner, group
// and mode, and the fix, each line ending in a line feed.
LayoutVerdict refuse(LayoutProblem problem, const LayoutEntry& e, const std::string& why,
                     const std::string& fix) {
  LayoutVerdict v;
  v.problem = problem;
  v.path = e.path;
  v.message = "ERROR: as root, the program uses no configuration that another account could "
              "change, and " + e.path + roleName(e.role) + " " + why + " " + describe(e) +
              ".\nFix it with: " + fix +
              "\nNothing was done; FILE OWNERSHIP in vozarudu(8) shows the layouts root "
              "accepts.\n";
  return v;
}

// The commands that give `e` to root and take away the bits in `clear`.
std::string fixCommands(const LayoutEntry& e, mode_t clear) {
  // Example: owner 1000 and mode 0775 with `clear` 022 give "chown root /x; chmod 755 /x"; an
  // entry already right for both gives an empty text.
  std::string fix;
  if (e.uid != 0) fix = "chown root " + e.path;
  if ((e.mode & clear) != 0) {
    if (!fix.empty()) fix += "; ";
    fix += "chmod " + octalMode(e.mode & ~clear) + " " + e.path;
  }
  return fix;
}

// Entries above are lstat'd, so a link there is judged by its owner alone; a link's own mode bits
// grant nothing.
LayoutVerdict checkDirectory(const LayoutEntry& e) {
  const bool above = e.role == LayoutRole::kAbove;
  if (above && S_ISLNK(e.mode)) {
    if (e.uid == 0) return {};
    return refuse(LayoutProblem::kAboveUnsafe, e, "is a link that belongs to " + userName(e.uid),
                  "chown -h root " + e.path);
  }
  if (!S_ISDIR(e.mode)) return {};  // then nothing can be written there at all
  // Where the sticky bit is set, no one moves or removes another account's entries.
  const mode_t clear = above && (e.mode & S_ISVTX) != 0 ? 0 : kWriteGroupOrOthers;
  // Ownership is judged before the mode bits, and the fix it gives also clears the bits, so one
  // command line repairs both.
  if (e.uid != 0) {
    return refuse(above ? LayoutProblem::kAboveUnsafe : LayoutProblem::kDirectoryNotRoot, e,
                  "belongs to " + userName(e.uid), fixCommands(e, clear));
  }
  if ((e.mode & clear) != 0) {
    return refuse(above ? LayoutProblem::kAboveUnsafe : LayoutProblem::kDirectoryWritable, e,
                  "can be written by " + whoMay(e, S_IWOTH), fixCommands(e, clear));
  }
  return {};
}

// For the lock, any read or write bit lets an account open the file and flock it, hence the whole
// rwx group; group bits count only where the file's group is not the directory's.
LayoutVerdict checkFile(const LayoutEntry& e, gid_t dirGroup) {
  if (S_ISLNK(e.mode)) {
    return refuse(LayoutProblem::kLink, e, "is a symbolic link, which is never followed",
                  "rm " + e.path + " (and run the command again to write the file)");
  }
  // Nothing but a regular file is ever read, written or locked; only root can make a device.
  if (!S_ISREG(e.mode)) return {};
  const bool lock = e.role == LayoutRole::kLockFile;
  const mode_t groupBits = lock ? S_IRWXG : S_IWGRP;
  const mode_t otherBits = lock ? S_IRWXO : S_IWOTH;
  // Example: root:www-data 0660 in a www-data directory gives clear 002 and passes; the same file
  // with group staff gives clear 022 and kWritableByGroup with "chmod 640".
  const mode_t clear = otherBits | (e.gid == dirGroup ? 0 : groupBits);
  if (e.uid != 0) {
    return refuse(LayoutProblem::kFileNotRoot, e, "belongs to " + userName(e.uid),
                  fixCommands(e, clear));
  }
  if ((e.mode & clear) == 0) return {};
  if (lock) {
    return refuse(LayoutProblem::kLockOpenToOthers, e,
                  "can be opened by " + whoMay(e, otherBits) + ", which could hold the lock",
                  fixCommands(e, clear));
  }
  if ((e.mode & S_IWOTH) != 0) {
    return refuse(LayoutProblem::kWritableByOthers, e, "can be written by every account",
                  fixCommands(e, clear));
  }
  return refuse(LayoutProblem::kWritableByGroup, e,
                "can be written by group " + groupName(e.gid) +
                    ", which is not the configuration directory's group (" + groupName(dirGroup) +
                    ")",
                fixCommands(e, clear) + " (or, when the files are meant for group " +
                    groupName(e.gid) + ", keep them in a directory of their own of that group)");
}

// An entry already listed with the same path and role is skipped, so a path met both as named and
// as resolved is checked once. A missing entry is kept with `exists` false, which
// checkConfigLayout passes over.
void addEntry(std::vector<LayoutEntry>& entries, const std::string& path, LayoutRole role,
              bool follow) {
  for (const LayoutEntry& e : entries) {
    if (e.path == path && e.role == role) return;
  }
  LayoutEntry e;
  e.path = path;
  e.role = role;
  struct stat st;
  e.exists = (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  if (e.exists) {
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
  }
  entries.push_back(e);
}

// "/", "/a", "/a/b" for "/a/b/c": the directories that lead to an absolute path.
void addAbove(std::vector<LayoutEntry>& entries, const std::string& path) {
  // For "/a//b/c" the slashes at 2 and 5 add "/a" and "/a//b"; the slash at 3 follows another and
  // is skipped. The last component is never added here.
  addEntry(entries, "/", LayoutRole::kAbove, false);
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash > 0 && path[slash - 1] != '/') {
      addEntry(entries, path.substr(0, slash), LayoutRole::kAbove, false);
    }
  }
}

}  // namespace

LayoutVerdict checkConfigLayout(std::span<const LayoutEntry> entries, uid_t euid) {
  if (euid != 0) return {};
  // Stays 0 when the directory is missing, making root's group the one that may share the files.
  gid_t dirGroup = 0;
  for (const LayoutEntry& e : entries) {
    if (e.role == LayoutRole::kDirectory && e.exists) dirGroup = e.gid;
  }
  LayoutVerdict shared;
  for (const LayoutEntry& e : entries) {
    if (!e.exists) continue;
    LayoutVerdict v = e.role == LayoutRole::kAbove || e.role == LayoutRole::kDirectory
                          ? checkDirectory(e)
                          : checkFile(e, dirGroup);
    if (v.problem != LayoutProblem::kNone) return v;
    const bool isOptions =
        e.role == LayoutRole::kFile && e.path.ends_with(std::string("/") + kOptionsFileName);
    // Reached only for a file that passed, so a group-writable options file here has the
    // directory's group.
    if (isOptions && (e.mode & S_IWGRP) != 0 && e.gid != 0) shared.optionsShared = true;
  }
  return shared;
}

std::vector<LayoutEntry> readConfigLayout(const std::string& dir) {
  std::string named = dir;
  if (named.empty() || named[0] != '/') {
    // A relative `dir` is made absolute from the working directory; when getcwd fails it is taken
    // from "/".
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    named = std::string(cwd ? cwd.get() : "") + "/" + named;
  }
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(named.c_str(), nullptr), &std::free);
  const std::string resolved = real ? std::string(real.get()) : named;

  std::vector<LayoutEntry> entries;
  // The way as named, and the way it leads to: whoever may change either could swap the
  // directory for another.
  addAbove(entries, named);
  // The named path is lstat'd when it differs from where it leads, so a link there is judged by
  // its owner.
  if (resolved != named) addEntry(entries, named, LayoutRole::kAbove, false);
  addAbove(entries, resolved);
  addEntry(entries, resolved, LayoutRole::kDirectory, true);
  // Files are lstat'd so that a link in a file's place shows as a link and is refused.
  for (const char* name : {kOptionsFileName, kPasswordFileName}) {
    addEntry(entries, resolved + "/" + name, LayoutRole::kFile, false);
  }
  addEntry(entries, resolved + "/" + kConfigLockName, LayoutRole::kLockFile, false);
  return entries;
}
