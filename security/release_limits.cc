#include "security/release_limits.h"

namespace lw::StagedUpdateDirectoryName {

std::string make(std::string_view version, std::int64_t build, std::string_view uuid) {
  std::string name(version);
  name += '-';
  name += std::to_string(build);
  name += '-';
  name += uuid;
  return name;
}

bool fits(std::string_view version, std::int64_t build) {
  return make(version, build, std::string(uuidTextBytes, '0')).size() <= maximumBytes;
}

bool matches(std::string_view name) {
  if (name.size() < uuidTextBytes + 4) return false;
  const std::string_view uuid = name.substr(name.size() - uuidTextBytes);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  std::string_view rest = name.substr(0, name.size() - uuidTextBytes);
  if (!rest.ends_with('-')) return false;
  rest.remove_suffix(1);
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  for (const char c : rest.substr(dash + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace lw::StagedUpdateDirectoryName
