#pragma once
// What the caller says about the release it has installed: the key its updates are
// signed with, its identifier, version and build. Every command that checks an update
// reads these four options once and hands this record down; nothing below re-parses them.

#include <cstdint>
#include <string>

namespace lw {

struct InstalledRelease {
  std::string publicKeyBase64;
  std::string applicationIdentifier;
  std::string version;
  std::int64_t build = 0;
  bool operator==(const InstalledRelease&) const = default;
};

}  // namespace lw
