/*
 * Keeps the administration site's objects in memory and changes them through posted command forms.
 * AdminSite guards one SiteState with a mutex. The constructor seeds it, and snapshot copies it
 * out for the pages. noteSession, noteRefusedCommand and runCommand take the lock before touching
 * it, and log appends to the bounded activity deque while that lock is held. runCommand decodes
 * the posted fields and checks them against the current tables before it changes a node, pool or
 * volume, and it logs every outcome, failed ones included. objectNameProblem decides which names
 * may be added.
 */
#include "devserver/site/model.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "devserver/printable.h"
#include "devserver/site/html.h"

namespace {

// Most form fields looked at; a form of the site has at most eight.
constexpr std::size_t kMaxFields = 32;

// Folds only ASCII a to z; every other byte, non-ASCII ones included, is copied as it is, so the
// result does not depend on the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Case-blind by upper-casing both sides, so "backuppool" matches "BACKUPPOOL"; findByName uses it,
// while Fields::get compares exactly.
bool sameName(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// The fields of a form body, decoded; the first of two fields with one name wins.
struct Fields {
  std::vector<std::pair<std::string, std::string>> list;
  // A missing field gives the empty string, so a missing field and a blank one cannot be told
  // apart by the commands.
  std::string get(std::string_view name) const {
    for (const auto& [n, v] : list) {
      if (n == name) return v;
    }
    return {};
  }
};

// Splits the body at "&" and each field at its first "=", so "a=1=2" gives the value "1=2". A
// field with no "=" gets an empty value, and empty pieces from "&&" or a trailing "&" are skipped.
// After kMaxFields fields the rest of the body is ignored.
Fields parseFields(std::string_view data) {
  Fields fields;
  while (!data.empty() && fields.list.size() < kMaxFields) {
    const std::size_t amp = data.find('&');
    const std::string_view field = data.substr(0, amp);
    data = amp == std::string_view::npos ? std::string_view() : data.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    fields.list.emplace_back(
        percentDecode(field.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percentDecode(field.substr(eq + 1), true));
  }
  return fields;
}

// Blanks at both ends removed.
std::string trimmed(std::string_view text) {
  // Only the blank character is trimmed: "  ab c " gives "ab c", an all-blank text gives "", and
  // tabs stay for plainText or objectNameProblem to refuse.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Free text of a field shown on the pages: printable, bounded.
bool plainText(std::string_view text, std::size_t limit) {
  // Only bytes 0x20 to 0x7E pass, so tabs, line breaks and UTF-8 are refused; an empty text
  // passes, which lets optional fields stay blank.
  if (text.size() > limit) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Accepts only a whole decimal number from 0 to 100: "50" gives 50, while "50%", " 50", "-1",
// "101" and "" fail and leave *out unchanged.
bool parsePercent(std::string_view text, int* out) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 100) {
    return false;
  }
  *out = value;
  return true;
}

// The pointer points into `list` and holds only until that vector grows; the first case-blind
// match wins.
template <typename T>
T* findByName(std::vector<T>& list, std::string_view name) {
  for (T& item : list) {
    if (sameName(item.name, name)) return &item;
  }
  return nullptr;
}

}  // namespace

// The checks run in a fixed order and the first broken rule is the one reported.
std::string objectNameProblem(std::string_view name) {
  if (name.empty()) return "no name was given";
  if (name.size() > kMaxObjectName) {
    return "the name is longer than " + std::to_string(kMaxObjectName) + " characters";
  }
  if (name.front() == ' ' || name.back() == ' ') return "the name begins or ends with a blank";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return "the name holds a control or non-ASCII character";
    // Scans byte by byte, so the message names the first refused character: "a&b" reports "&".
    if (std::string_view("&+%?#\"'\\<>").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("the name holds the character ") + static_cast<char>(c) +
             ", which cannot travel in a link";
    }
  }
  // Every "/"-separated part is tested, so "disk/taskpool" is refused for its second part. The
  // match is a case-sensitive prefix test, so "groups" and "task1" are refused but "mytask" is
  // not.
  static constexpr std::string_view kEnders[] = {"group", "class", "operation", "task", "object"};
  std::string_view rest = name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    for (std::string_view word : kEnders) {
      if (part.starts_with(word)) {
        return "a part of the name begins with \"" + std::string(word) + "\"";
      }
    }
    // A name with no further "/" ends the loop after its last part; a trailing "/" leaves an empty
    // part, which begins with none of the words.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

AdminSite::AdminSite() {
  state_.started = std::time(nullptr);
  const std::string now = timeText(state_.started);
  // Field order is name, platform, domain, contact, registered, sessions, locked; every sample
  // node is registered at the start time, and LAB PC/7 starts locked.
  state_.nodes = {
      {"FILESRV 01", "Linux x86-64", "STANDARD", "Ops team, room 2.14", now, 12, false},
      {"WEB/PROD-02", "Linux x86-64", "WEBFARM", "Web operations", now, 4, false},
      {"MAILHOST", "Unix", "STANDARD", "Mail administrators", now, 31, false},
      {"LAB PC/7", "Windows", "WORKSTATIONS", "", now, 0, true},
  };
  // Field order is name, device, description, high and low migration percent, capacity in MB.
  state_.pools = {
      {"BACKUPPOOL", "DISK", "Primary pool for nightly backups", 90, 70, 204800},
      {"DISK/FAST", "DISK", "Staging area on solid-state disks", 80, 40, 51200},
      {"TAPE POOL", "LTO", "Copies of BACKUPPOOL, kept off site", 100, 100, 12000000},
  };
  // Field order is name, pool, access, capacity in MB, percent used; each pool name matches a pool
  // above exactly.
  state_.volumes = {
      {"/srv/stg/vol001.dsm", "BACKUPPOOL", "Read/Write", 102400, 64},
      {"/srv/stg/vol 002.dsm", "BACKUPPOOL", "Read/Write", 102400, 12},
      {"/ssd/stg/fast01", "DISK/FAST", "Read/Write", 51200, 37},
      {"A00017L6", "TAPE POOL", "Read-Only", 6000000, 100},
      {"A00018L6", "TAPE POOL", "Read/Write", 6000000, 41},
  };
  // log is called here without the mutex, which it otherwise needs held; no other thread can reach
  // the object before the constructor returns.
  log('I', "Server started; " + std::to_string(state_.nodes.size()) + " client nodes, " +
               std::to_string(state_.pools.size()) + " storage pools, " +
               std::to_string(state_.volumes.size()) + " volumes");
}

// A full copy, so the page builders read it without holding the lock while another thread runs a
// command.
SiteState AdminSite::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void AdminSite::noteSession(std::string_view adminId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter numbers the log entry: the third call logs "Proxy session 3 started ...".
  ++state_.sessions;
  log('I', "Proxy session " + std::to_string(state_.sessions) + " started for administrator " +
               printable(adminId, 80));
}

void AdminSite::noteRefusedCommand() {
  // Taken only because log must run with the lock held.
  const std::lock_guard<std::mutex> lock(mutex_);
  log('W', "Command refused: the administrator has read-only authority");
}

void AdminSite::log(char severity, std::string text) {
  // The oldest entry is dropped before an append once kMaxActivityEntries (300) are held, so the
  // deque never grows past that. The caller must hold mutex_.
  if (state_.activity.size() >= kMaxActivityEntries) state_.activity.pop_front();
  state_.activity.push_back({timeText(std::time(nullptr)), severity, std::move(text)});
}

SiteCommandResult AdminSite::runCommand(std::string_view postData) {
  // Parsing happens before the lock is taken, so only the lookups and changes wait on other
  // threads.
  const Fields f = parseFields(postData);
  const std::string command = f.get("command");
  SiteCommandResult r;
  r.command = printable(command, 40);
  std::string problem;

  std::lock_guard<std::mutex> lock(mutex_);
  // Every posted command is counted, unknown and failed ones included.
  ++state_.commands;
  if (command == "register node") {
    // Trimmed and upper-cased before any check, so " lab pc/7 " is found as LAB PC/7 and refused
    // as already registered.
    const std::string name = upper(trimmed(f.get("node")));
    const std::string platform = trimmed(f.get("platform"));
    const std::string domain = upper(trimmed(f.get("domain")));
    const std::string contact = trimmed(f.get("contact"));
    r.command.append(" ").append(printable(name, kMaxObjectName));
    r.table = "/group/nodes";
    problem = objectNameProblem(name);
    // Each check runs only while problem is still empty, so the message names the first rule
    // broken: name, duplicate, table size, then the text fields.
    if (problem.empty() && findByName(state_.nodes, name) != nullptr) {
      problem = "client node " + name + " is already registered";
    }
    if (problem.empty() && state_.nodes.size() >= kMaxSiteObjects) {
      problem = "the server holds " + std::to_string(kMaxSiteObjects) + " client nodes already";
    }
    if (problem.empty() && (!plainText(platform, kMaxDescription) ||
                            !plainText(domain, kMaxObjectName) ||
                            !plainText(contact, kMaxDescription))) {
      problem = "platform, domain and contact must be printable text of at most " +
                std::to_string(kMaxDescription) + " characters";
    }
    if (problem.empty()) {
      // A blank platform becomes "(unknown)" and a blank domain becomes "STANDARD"; a new node has
      // no sessions and is unlocked.
      state_.nodes.push_back({name, platform.empty() ? "(unknown)" : platform,
                              domain.empty() ? "STANDARD" : domain, contact,
                              timeText(std::time(nullptr)), 0, false});
      r.message = "Client node " + name + " registered in domain " + state_.nodes.back().domain +
                  ".";
    }
  } else if (command == "lock node" || command == "unlock node") {
    const std::string name = upper(trimmed(f.get("node")));
    r.command.append(" ").append(printable(name, kMaxObjectName));
    r.table = "/group/nodes";
    SiteNode* node = findByName(state_.nodes, name);
    if (node == nullptr) {
      problem = "there is no client node " + printable(name, kMaxObjectName);
    } else {
      // Locking a locked node, or unlocking an unlocked one, succeeds and changes nothing.
      node->locked = command == "lock node";
      r.message = "Client node " + node->name + (node->locked ? " is locked." : " is unlocked.");
    }
  } else if (command == "update pool") {
    const std::string name = upper(trimmed(f.get("pool")));
    const std::string description = trimmed(f.get("description"));
    r.command.append(" ").append(printable(name, kMaxObjectName));
    r.table = "/group/pools";
    SitePool* pool = findByName(state_.pools, name);
    int high = 0;
    int low = 0;
    const std::string highText = trimmed(f.get("highmig"));
    const std::string lowText = trimmed(f.get("lowmig"));
    if (pool == nullptr) {
      problem = "there is no storage pool " + printable(name, kMaxObjectName);
    } else if (!plainText(description, kMaxDescription)) {
      problem = "the description must be printable text of at most " +
                std::to_string(kMaxDescription) + " characters";
    } else if (!parsePercent(highText.empty() ? std::to_string(pool->highMigration) : highText,
                             &high) ||
               !parsePercent(lowText.empty() ? std::to_string(pool->lowMigration) : lowText,
                             &low)) {
      problem = "migration thresholds are percentages from 0 to 100";
    } else if (low > high) {
      problem = "the low migration threshold must not exceed the high one";
    } else {
      // A blank description keeps the old one; both thresholds are always written back, even when
      // unchanged.
      if (!description.empty()) pool->description = description;
      pool->highMigration = high;
      pool->lowMigration = low;
      r.message = "Storage pool " + pool->name + " updated.";
    }
  } else if (command == "define volume") {
    // The volume name keeps its case, because disk volumes are file names; the pool name is
    // upper-cased to match the pools.
    const std::string name = trimmed(f.get("volume"));
    const std::string poolName = upper(trimmed(f.get("pool")));
    r.command.append(" ").append(printable(name, kMaxObjectName));
    r.table = "/group/volumes";
    problem = objectNameProblem(name);
    const SitePool* pool = findByName(state_.pools, poolName);
    // Duplicates are found case-blind, so "a00017l6" clashes with A00017L6.
    if (problem.empty() && findByName(state_.volumes, name) != nullptr) {
      problem = "volume " + name + " is defined already";
    } else if (problem.empty() && pool == nullptr) {
      problem = "there is no storage pool " + printable(poolName, kMaxObjectName);
    } else if (problem.empty() && state_.volumes.size() >= kMaxSiteObjects) {
      problem = "the server holds " + std::to_string(kMaxSiteObjects) + " volumes already";
    }
    if (problem.empty()) {
      // problem is empty here only when the pool was found. The capacity follows the pool's
      // device: 10240 MB on a DISK pool, 6000000 MB on any other. A new volume is Read/Write and
      // 0% used.
      state_.volumes.push_back({name, pool->name, "Read/Write", pool->device == "DISK" ? 10240 : 6000000,
                                0});
      r.message = "Volume " + name + " defined in storage pool " + pool->name + ".";
    }
  } else {
    r.table = "/group/commands";
    // An unknown command's name is shown through printable with at most 40 characters.
    problem = command.empty() ? "no command was chosen"
                              : "the command \"" + printable(command, 40) + "\" is not known";
  }

  r.ok = problem.empty();
  if (!r.ok) r.message = "Command failed: " + problem + ".";
  log(r.ok ? 'I' : 'E', "Command " + r.command + ": " + r.message);
  return r;
}

// localtime_r uses the process's time zone; the 19-character text fits the 32-byte buffer.
std::string timeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}
