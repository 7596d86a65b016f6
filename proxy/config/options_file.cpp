// The default-options file (module psopts): lines "KEY=value", read into the options record and
// written back from it.
#include "config/options_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"

static constexpr const char* kTraceModule = "psopts";

ProxyOptions* optsP = nullptr;

namespace {

// Mode of a newly created options file; an existing file keeps its own.
constexpr mode_t kNewOptionsFileMode = 0644;

// Bytes of the line buffer: a line is read in pieces of at most 254 characters.
constexpr int kLineBufferSize = 255;

// The file keys and the record fields they set, in the order keys are matched and lines are
// written.
struct OptionKey {
  const char* key;
  char (ProxyOptions::*field)[kFieldSize];
};
constexpr OptionKey kOptionKeys[] = {
    {"DEFAULTSERVERADDRESS", &ProxyOptions::server},
    {"DEFAULTSERVERPORT", &ProxyOptions::port},
    {"TRACEFILE", &ProxyOptions::traceFile},
    {"CGIURL", &ProxyOptions::cgiUrl},
};

// Reads `f` line by line and hands every key (upper-cased in place) and value to `apply`.
// A line longer than the buffer is handed over in pieces, each piece a line of its own.
template <typename Apply>
void forEachOptionPair(FILE* f, Apply apply) {
  char line[kLineBufferSize];
  std::memset(line, 0, sizeof line);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    // A file edited on another system ends its lines with CR LF; the CR belongs to no value.
    const std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
    char* value = std::strchr(line, '=');
    if (value != nullptr) {
      *value++ = '\0';
    } else {
      value = line + std::strlen(line);
    }
    StrUpper(line);
    apply(line, value);
    std::memset(line, 0, sizeof line);
    if (std::feof(f)) break;
  }
}

// Sets the field named by `key` to `value` (cut to the field's 64 characters); false when no
// field has that key.
bool applyOption(ProxyOptions* opts, const char* key, const char* value) {
  for (const OptionKey& k : kOptionKeys) {
    if (std::strcmp(key, k.key) == 0) {
      boundedCopy(opts->*k.field, value);
      return true;
    }
  }
  return false;
}

// True when the field `field` differs between the two records.
bool fieldChanged(const ProxyOptions& a, const ProxyOptions& b,
                  char (ProxyOptions::*field)[kFieldSize]) {
  return std::strncmp(a.*field, b.*field, kFieldSize) != 0;
}

}  // namespace

int psReadDefaultFile(ProxyOptions* opts) {
  if (opts == nullptr) return -1;
  const std::string path = configPath(kOptionsFileName);
  FILE* f = openConfigForRead(path);
  if (f == nullptr) {
    VZ_TRACE("Unable to open options file %s", path.c_str());
    return -1;
  }
  forEachOptionPair(f, [opts](const char* key, const char* value) {
    if (!applyOption(opts, key, value)) VZ_TRACE("Invalid option %s.\n", key);
  });
  std::fclose(f);
  return 0;
}

int psWriteDefaultFile(const ProxyOptions* opts) {
  if (opts == nullptr) return -1;
  std::string text;
  for (const OptionKey& k : kOptionKeys) {
    const char* field = opts->*k.field;
    const std::string_view value(field, strnlen(field, kFieldSize));
    // A line break would split the value into a second line on reading; a field without its
    // terminator is not a text at all. Neither is written.
    if (value.size() == kFieldSize || value.find_first_of("\r\n") != std::string_view::npos) {
      VZ_TRACE("Option %s holds no valid value, options file not written.\n", k.key);
      return -1;
    }
    text.append(k.key).append(1, '=').append(value).append(1, '\n');
  }
  const std::string path = configPath(kOptionsFileName);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (replaceConfigFile(path, std::span(bytes, text.size()), kNewOptionsFileMode) != 0) {
    VZ_TRACE("Unable to open options file %s", path.c_str());
    return -1;
  }
  return 0;
}

OptionsFileUpdate::OptionsFileUpdate(int waitMs) : lock_(configDir(), waitMs) {
  std::memset(&options_, 0, sizeof options_);
  if (!lock_.held()) return;
  // Read quietly: the process has traced this file's lines once already at start-up.
  const std::string path = configPath(kOptionsFileName);
  FILE* f = openConfigForRead(path);
  if (f == nullptr) {
    // A missing file starts from empty settings; one that exists but cannot be read must not
    // be overwritten with settings that were never in it.
    status_ = errno == ENOENT ? 0 : -1;
    return;
  }
  ProxyOptions* opts = &options_;
  forEachOptionPair(f, [opts](const char* key, const char* value) { applyOption(opts, key, value); });
  std::fclose(f);
  status_ = 0;
}

int OptionsFileUpdate::write() { return status_ == 0 ? psWriteDefaultFile(&options_) : -1; }

int psUpdateDefaultFile(const ProxyOptions* base, ProxyOptions* changed, int waitMs) {
  if (base == nullptr || changed == nullptr) return -1;
  OptionsFileUpdate update(waitMs);
  if (update.status() != 0) {
    VZ_TRACE("Unable to open options file %s", configPath(kOptionsFileName).c_str());
    return -1;
  }
  for (const OptionKey& k : kOptionKeys) {
    if (fieldChanged(*base, *changed, k.field)) {
      std::memcpy(update.options().*k.field, changed->*k.field, kFieldSize);
    }
  }
  if (update.write() != 0) return -1;
  *changed = update.options();
  return 0;
}

void psDeleteDefaultFile() {
  if (removeConfigFile(configPath(kOptionsFileName)) != 0) {
    const int err = errno;  // the caller reports why
    VZ_TRACE("Remove command failed!\n");
    errno = err;
  }
}
