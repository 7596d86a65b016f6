// Kept sessions (module vozarudu).
#include "relay/session_pool.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"
#include "config/password_file.h"
#include "config/options_file.h"
#include "config/user_credentials.h"
#include "relay/connection.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

using Clock = std::chrono::steady_clock;

// One pooled session; the key fields are copies of the caller's strings, and `session` belongs to
// the pool until takeKeptSession or a sign-off removes it.
struct KeptSession {
  std::string host;
  std::string port;
  std::string id;
  SessionDesc* session;
  Clock::time_point lastUse;
};

// Sessions in the order they were kept; keepSession does not check for an existing key, so one key
// can occur more than once, and takeKeptSession takes the earliest.
std::vector<KeptSession> pool;
// Kept at 0 or above by setSessionKeeping; 0 means keeping is off.
int keepSeconds = 0;

void signOff(SessionDesc* session) {
  closeConnection(session);
  destroySession(session);
}

// A session idle for exactly the keeping time already counts as expired; with keepSeconds at 0,
// every session does.
bool expired(const KeptSession& kept, Clock::time_point now) {
  return now - kept.lastUse >= std::chrono::seconds(keepSeconds);
}

// What identifies a file's content on disk without reading it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  // lstat stamps a symbolic link itself, not its target; a path that cannot be examined leaves the
  // all-zero stamp with `exists` false, so a file appearing or vanishing counts as a change.
  if (lstat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

using SettingsStamps = std::array<FileStamp, 3>;

SettingsStamps settingsStamps() {
  return {stampOf(configPath(kOptionsFileName)), stampOf(configPath(kPasswordFileName)),
          stampOf(configPath(kUsersDirName))};
}

// Empty until the first check, which only records the stamps.
std::optional<SettingsStamps> lastStamps;

}  // namespace

void setSessionKeeping(int idleSeconds) {
  // A negative time is treated as 0.
  keepSeconds = std::max(idleSeconds, 0);
  if (keepSeconds == 0) closeKeptSessions();
}

bool sessionKeepingOn() { return keepSeconds > 0; }

SessionDesc* takeKeptSession(const char* host, const char* port, const char* id) {
  expireKeptSessions();
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    // Host case is ignored, but port and ID must match byte for byte.
    if (!equalsIgnoreCase(it->host, host) || it->port != port || it->id != id) continue;
    SessionDesc* session = it->session;
    // The entry leaves the pool before the connection check, so a session found closed is never
    // left in it.
    pool.erase(it);
    if (!tcpIdleAndOpen(session->link.connection)) {
      VZ_TRACE("The kept session with %s:%s was closed by the server; opening a new one.\n",
               traceSafe(host).c_str(), traceSafe(port).c_str());
      // destroySession alone, with no closeConnection, because the server has already ended the
      // link.
      destroySession(session);  // nothing to say goodbye to
      return nullptr;
    }
    VZ_TRACE("Using the kept session with %s:%s.\n", traceSafe(host).c_str(),
             traceSafe(port).c_str());
    return session;
  }
  return nullptr;
}

void keepSession(SessionDesc* session, const char* host, const char* port, const char* id) {
  if (session == nullptr) return;
  if (!sessionKeepingOn()) {
    signOff(session);
    return;
  }
  pool.push_back(KeptSession{host, port, id, session, Clock::now()});
}

void expireKeptSessions() {
  const auto now = Clock::now();
  for (auto it = pool.begin(); it != pool.end();) {
    if (expired(*it, now)) {
      signOff(it->session);
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts from the oldest lastUse: with 30 s keeping and the oldest use 29.2 s ago this gives 800
// ms, rounded up so a wait ends after the expiry; a time already past gives 0.
std::optional<std::chrono::milliseconds> timeToNextExpiry() {
  if (pool.empty()) return std::nullopt;
  Clock::time_point first = pool.front().lastUse;
  for (const KeptSession& kept : pool) first = std::min(first, kept.lastUse);
  const auto left = first + std::chrono::seconds(keepSeconds) - Clock::now();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(left));
}

void closeKeptSessions() {
  for (KeptSession& kept : pool) signOff(kept.session);
  pool.clear();
}

void closeKeptSessionsIfSettingsChanged() {
  const SettingsStamps now = settingsStamps();
  if (lastStamps.has_value() && !(*lastStamps == now)) {
    VZ_TRACE("The settings or credentials changed; the kept sessions are signed off.\n");
    closeKeptSessions();
  }
  lastStamps = now;
}

std::size_t keptSessionCount() { return pool.size(); }
