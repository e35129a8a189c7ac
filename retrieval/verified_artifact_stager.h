#pragma once
// Stages a verified archive with its receipt, and loads a staged update again
// trusting nothing found on disk. The layout is in staged_update_receipt.h.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "retrieval/staged_update_receipt.h"
#include "security/update_manifest_verifier.h"

namespace lw {

struct StagedUpdate {
  std::string artifactPath;
  std::string receiptPath;
  StagedUpdateReceipt receipt;
  bool operator==(const StagedUpdate&) const = default;
};

namespace VerifiedArtifactStager {

// The staging directory is opened once, without following a final link, and every
// later step works relative to it (and to the new directory inside it), so a path
// swapped for a link during the stage redirects nothing. The new directory is locked
// until its receipt is written. A termination request (platform/posix/termination.h) before
// then ends the stage like a failure.
// On success downloadedArtifact has been moved into the new staged update directory.
// A failure before that move leaves it where it was, still the caller's to remove; a
// failure after it removes the staged update directory with the archive in it.
StagedUpdate stage(Platform& platform, const std::string& downloadedArtifact,
                   const ValidatedUpdate& validatedUpdate, const std::string& stagingDirectory);

// Removes the staged update directories in stagingDirectory that never got their
// receipt and that no live run holds: what a killed stage left. Complete ones, and
// anything else in the staging directory, stay. Failures are ignored.
void removeAbandoned(Platform& platform, const std::string& stagingDirectory) noexcept;

// Fails, with the ENAMETOOLONG that stage would meet when it creates the staged update
// directory, when that directory's name cannot fit; so a driver can refuse before it
// downloads an archive that could never be staged.
void checkStagedNameFits(const UpdateManifest& manifest);

// Re-reads receipt.json, re-verifies the envelope it keeps and re-hashes the archive.
ValidatedUpdate loadStagedUpdate(Platform& platform, const std::string& stagedDirectory,
                                 const InstalledRelease& installed);

// loadStagedUpdate in two steps, so that the archive's hash, its slow part, can run
// beside other work: the receipt and its envelope checked, the archive opened...
struct OpenedStagedUpdate {
  ValidatedUpdate update;
  std::unique_ptr<ReadableFile> archive;
};
OpenedStagedUpdate openStagedUpdate(Platform& platform, const std::string& stagedDirectory,
                                    const InstalledRelease& installed);
// ...then the opened archive hashed against the signed manifest. Only an update that
// has passed both is loaded.
void checkStagedArchive(OpenedStagedUpdate& opened);

}  // namespace VerifiedArtifactStager
}  // namespace lw
