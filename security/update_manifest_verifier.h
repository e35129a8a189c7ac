#pragma once
// The single gate through which a signed manifest becomes trusted.

#include <cstdint>
#include <string>
#include <string_view>

#include "security/installed_release.h"
#include "security/numeric_system_version.h"
#include "security/update_manifest.h"
#include "security/update_security_error.h"
#include "security/url.h"

namespace lw {

struct ValidatedUpdate {
  UpdateManifest manifest;
  SignedUpdateManifestEnvelope envelope;  // the two strings exactly as read
  bool isNewer = false;
  // The manifest's artifactURL and minimumSystemVersion as the checks parsed them.
  URL artifactURL;
  NumericSystemVersion minimumSystemVersion;
  bool operator==(const ValidatedUpdate&) const = default;
};

namespace UpdateManifestVerifier {

inline constexpr std::size_t maximumEnvelopeBytes = 1'048'576;

// Applies every check in its fixed order and raises the UpdateSecurityError case of
// the first that fails. No side effects.
ValidatedUpdate verify(std::string_view envelopeData, const InstalledRelease& installed);

}  // namespace UpdateManifestVerifier
}  // namespace lw
