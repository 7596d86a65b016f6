#include "cgi/cgi_url.h"

#include "base/bounded_copy.h"

namespace {

constexpr std::string_view kProgramDir = "derezadud";

}  // namespace

int storeCgiUrl(std::span<char> field, std::string_view value) {
  const bool append = !value.empty() && value.find(kProgramDir) == std::string_view::npos;
  // "/cgi-bin/" must not become "/cgi-bin//derezadud": web servers match the alias of the
  // program's directory literally, so a doubled slash breaks every relayed link.
  const std::string_view separator = append && !value.ends_with('/') ? "/" : "";
  const std::size_t length = value.size() + (append ? separator.size() + kProgramDir.size() : 0);
  if (length >= field.size()) return -1;
  if (append) {
    boundedFormat(field, "%.*s%.*s%.*s", static_cast<int>(value.size()), value.data(),
                  static_cast<int>(separator.size()), separator.data(),
                  static_cast<int>(kProgramDir.size()), kProgramDir.data());
  } else {
    boundedCopy(field, value);
  }
  return 0;
}
