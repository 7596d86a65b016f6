// The environment of a resident process's request (module vozarudu).
#include "app/request_environment.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/secret.h"

extern char** environ;

namespace {

// The text before the first '='; an entry with no '=' gives the whole entry as its name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

constexpr std::string_view kRequestVariables[] = {
    "AUTH_TYPE",      "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_URI",    "GATEWAY_INTERFACE",
    "PATH_INFO",      "PATH_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR",    "REMOTE_HOST",
    "REMOTE_IDENT",   "REMOTE_PORT",    "REMOTE_USER",  "REQUEST_METHOD",  "REQUEST_URI",
    "REQUEST_SCHEME", "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_ADDR",     "SERVER_NAME",
    "SERVER_PORT",    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "HTTPS",       "FCGI_ROLE",
};

void wipe(std::string& s) {
  secureZero(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

bool isRequestVariable(const std::string& name) {
  // Every HTTP_ header variable counts, besides the fixed names listed above.
  if (name.starts_with("HTTP_")) return true;
  return std::find(std::begin(kRequestVariables), std::end(kRequestVariables), name) !=
         std::end(kRequestVariables);
}

RequestEnvironment::RequestEnvironment() : original_(environ) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // Request variables are dropped here, so a request lacking one sees it unset, not the
    // process's value.
    if (!isRequestVariable(std::string(nameOf(entry)))) process_.push_back(entry);
  }
  install(process_);
}

RequestEnvironment::~RequestEnvironment() {
  end();
  // Restores the array environ held at construction, since pointers_ is about to be destroyed.
  environ = original_;
}

void RequestEnvironment::install(const std::vector<std::string>& strings) {
  pointers_.clear();
  // pointers_ points into the given strings, so they must stay unchanged while environ uses them.
  for (const std::string& s : strings) pointers_.push_back(const_cast<char*>(s.c_str()));
  pointers_.push_back(nullptr);
  environ = pointers_.data();
}

void RequestEnvironment::begin(char** params) {
  // Wipes any earlier request's strings, so begin works even when end was not called.
  end();
  for (char** p = params; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    // libfcgi hands over NAME=value; an entry without a name is of no use to getenv.
    if (entry.empty() || entry.front() == '=' || entry.find('=') == std::string_view::npos) {
      continue;
    }
    merged_.emplace_back(entry);
  }
  const std::size_t fromRequest = merged_.size();
  // Only the request's own entries are searched: with params PATH=/a and process PATH=/b, HOME=/h,
  // merged_ becomes PATH=/a, HOME=/h.
  for (const std::string& s : process_) {
    const auto given = std::find_if(merged_.begin(), merged_.begin() + static_cast<long>(fromRequest),
                                    [&](const std::string& r) { return nameOf(r) == nameOf(s); });
    if (given == merged_.begin() + static_cast<long>(fromRequest)) merged_.push_back(s);
  }
  install(merged_);
}

void RequestEnvironment::end() {
  // environ is pointed back at process_ before merged_ is wiped, so it never refers to wiped or
  // freed strings.
  install(process_);
  for (std::string& s : merged_) wipe(s);
  merged_.clear();
}
