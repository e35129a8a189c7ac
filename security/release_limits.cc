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

}  // namespace lw::StagedUpdateDirectoryName
