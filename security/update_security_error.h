#pragma once

#include <string_view>

#include "base/updater_error.h"

namespace lw {

// The error of manifest security, retrieval and staging; declared in this order.
enum class UpdateSecurityError {
  malformedEnvelope,
  malformedPublicKey,
  invalidSignature,
  nonCanonicalPayload,
  unsupportedSchema,
  wrongApplication,
  invalidVersion,
  invalidBuild,
  invalidMinimumSystemVersion,
  insecureArtifactURL,
  unsupportedArtifact,
  invalidArtifactHash,
  artifactHashMismatch,
  incompatibleSystem,
  unsafeStagingDirectory,
};

std::string_view errorDescription(UpdateSecurityError error) noexcept;

}  // namespace lw
