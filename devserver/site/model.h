// The objects of the administration site: client nodes, storage pools, volumes and an activity
// log, kept in memory for the life of the site and shared by every connection thread. The
// command form changes them through AdminSite::runCommand.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// `t` as local "YYYY-MM-DD HH:MM:SS", the form every page and log entry of the site shows.
std::string timeText(std::time_t t);

// Bounds on what the command form can add: the site never grows without limit.
inline constexpr std::size_t kMaxSiteObjects = 500;      // per table
inline constexpr std::size_t kMaxObjectName = 64;
inline constexpr std::size_t kMaxDescription = 120;
inline constexpr std::size_t kMaxActivityEntries = 300;  // oldest entries are dropped

struct SiteNode {
  std::string name;      // upper case, may hold "/" and blanks
  std::string platform;
  std::string domain;
  std::string contact;
  std::string registered;  // date and time
  int sessions = 0;
  bool locked = false;
};

struct SitePool {
  std::string name;  // upper case
  std::string device;
  std::string description;
  int highMigration = 90;  // percent
  int lowMigration = 70;
  long capacityMb = 0;
};

struct SiteVolume {
  std::string name;  // case kept: disk volumes are file names
  std::string pool;
  std::string access;  // "Read/Write", "Read-Only"
  long capacityMb = 0;
  int percentUsed = 0;
};

struct SiteEvent {
  std::string time;
  char severity = 'I';  // I information, W warning, E error
  std::string text;
};

struct SiteState {
  std::time_t started = 0;
  long sessions = 0;
  long commands = 0;
  std::vector<SiteNode> nodes;
  std::vector<SitePool> pools;
  std::vector<SiteVolume> volumes;
  std::deque<SiteEvent> activity;  // oldest first
};

// The outcome of one command from the form.
struct SiteCommandResult {
  bool ok = false;
  std::string command;  // what was asked, for the result page (plain text)
  std::string message;  // what happened (plain text)
  std::string table;    // path of the table the command changed or concerns
};

class AdminSite {
 public:
  // A site with a few sample objects of each kind.
  AdminSite();

  // A copy of the whole state, taken under the lock.
  SiteState snapshot() const;

  // Counts a proxy session and logs it.
  void noteSession(std::string_view adminId);
  // A read-only administrator's command was refused: logged.
  void noteRefusedCommand();

  // Runs the command the form posted (its fields as the browser encoded them, "a=1&b=2").
  // Every field is checked before anything changes; a refused command changes nothing but the
  // activity log.
  SiteCommandResult runCommand(std::string_view postData);

 private:
  void log(char severity, std::string text);  // lock held

  mutable std::mutex mutex_;
  SiteState state_;
};

// Why `name` cannot be an object name, or empty when it can. Names travel inside the proxy's
// URL path and query, so characters the proxy would decode or cut at (& + % ? #) and quotes are
// refused, and no "/"-separated part may start with a word that ends the proxy's object section.
std::string objectNameProblem(std::string_view name);
