#pragma once
// Decides whether a directory is a genuine Lumenweaver application bundle: form,
// property list, identity, version and build, Developer ID signature of the team, a
// main executable its owner can run with both architectures and, when asked,
// Gatekeeper. Writes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "security/update_manifest.h"

namespace lw {

struct VerifiedApplicationIdentity {
  std::string bundleIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string teamIdentifier;  // never empty
  bool operator==(const VerifiedApplicationIdentity&) const = default;
};

struct BundleExpectations {
  std::string bundleIdentifier;                // always compared
  std::optional<std::string> version;          // compared when given
  std::optional<std::int64_t> build;           // compared when given
  std::optional<std::string> teamIdentifier;   // compared when given
  bool assessWithGatekeeper = false;
};

// What an unpacked candidate must be: the installed application's identifier and team,
// the signed manifest's version and build, and accepted by Gatekeeper. Preparation and
// apply judge the candidate by this one list.
BundleExpectations candidateExpectations(std::string_view applicationIdentifier,
                                         const UpdateManifest& manifest,
                                         const std::string& installedTeamIdentifier);

VerifiedApplicationIdentity verifyApplicationBundle(Platform& platform,
                                                    const std::string& bundlePath,
                                                    const BundleExpectations& expected);

}  // namespace lw
