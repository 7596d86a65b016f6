// The default-options file (module psopts): lines "KEY=value", read into the options record and
// written back from it.
#include "config/options_file.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/bounded_copy.h"
#include "base/text.h"
#include "base/trace.h"
#include "config/config_file.h"

static constexpr const char* kTraceModule = "psopts";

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

void psDeleteDefaultFile() {
  if (removeConfigFile(configPath(kOptionsFileName)) != 0) VZ_TRACE("Remove command failed!\n");
}
