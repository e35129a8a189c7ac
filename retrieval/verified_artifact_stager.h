#pragma once
// Stages a verified archive with its receipt, and loads a staged update again
// trusting nothing found on disk.
//
// Layout inside the caller's staging directory (0700):
//   <version>-<build>-<UUID>/          0700, new for every stage
//     LumenweaverUpdate.zip            0600
//     receipt.json                     0600, canonical JSON

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "security/update_manifest_verifier.h"

namespace lw {

namespace UpdateInstallHandoffPolicy {
inline constexpr std::string_view handoffMessage =
    "Verified and staged; choose Install and Relaunch to run final bundle, Developer ID, "
    "Gatekeeper, and rollback checks.";
}

inline constexpr std::string_view stagedArtifactFileName = "LumenweaverUpdate.zip";
inline constexpr std::string_view receiptFileName = "receipt.json";
inline constexpr std::int64_t maximumReceiptBytes = 1'048'576;

struct StagedUpdateReceipt {
  std::int64_t schemaVersion = 0;
  std::string version;
  std::int64_t build = 0;
  std::string artifactFileName;
  std::string artifactSHA256;
  std::string manifestPayload;
  std::string manifestSignature;
  bool operator==(const StagedUpdateReceipt&) const = default;

  std::string canonicalBytes() const;
  // Throws JsonReadError for a document without the seven members of their kinds.
  static StagedUpdateReceipt decode(std::string_view bytes);
};

struct StagedUpdate {
  std::string artifactPath;
  std::string receiptPath;
  StagedUpdateReceipt receipt;
  bool operator==(const StagedUpdate&) const = default;
};

namespace VerifiedArtifactStager {

// Takes over downloadedArtifact: on success it has been moved into the new staged
// update directory; a failure before that move leaves it where it was; a failure after
// it removes the staged update directory with everything in it.
StagedUpdate stage(Platform& platform, const std::string& downloadedArtifact,
                   const ValidatedUpdate& validatedUpdate, const std::string& stagingDirectory);

// Fails, with the ENAMETOOLONG that stage would meet when it creates the staged update
// directory, when that directory's name cannot fit; so a driver can refuse before it
// downloads an archive that could never be staged.
void checkStagedNameFits(const UpdateManifest& manifest);

// Re-reads receipt.json, re-verifies the envelope it keeps and re-hashes the archive.
ValidatedUpdate loadStagedUpdate(Platform& platform, const std::string& stagedDirectory,
                                 std::string_view publicKeyBase64,
                                 std::string_view applicationIdentifier,
                                 std::string_view currentVersion, std::int64_t currentBuild);

}  // namespace VerifiedArtifactStager
}  // namespace lw
