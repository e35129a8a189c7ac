// prepare-install: from a staged update to a verified, unpacked candidate with its
// record. Everything that can refuse the update without writing (the staged update,
// the installed application, both archive policies) runs first; only then is the
// preparation directory created, and from then on a failure removes it again, so a
// failed run leaves nothing behind. Older preparations are never touched.

#include <string>

#include "install/application_bundle_verifier.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "platform/paths.h"
#include "retrieval/verified_artifact_stager.h"

namespace lw {

namespace {

constexpr std::uint32_t privateDirectoryMode = 0700;
constexpr std::uint32_t privateFileMode = 0600;

std::string preparationDirectoryName(Platform& platform) {
  std::string name = std::string(preparationDirectoryPrefix) + platform.system.randomUUID();
  // The name must stay one component inside the staged directory whatever the UUID
  // source returns.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    raise(UpdateInstallError::unsafePreparation);
  return name;
}

void removeIgnoringFailure(FileSystem& fileSystem, const std::string& path) noexcept {
  try {
    fileSystem.removeTree(path);
  } catch (...) {
    // The failure that led here is the one worth reporting.
  }
}

// Unpacks, verifies and records the candidate in the new preparation directory; the
// caller removes the directory when this throws.
PreparedUpdate fillPreparation(Platform& platform, const std::string& archive,
                               const std::string& directory,
                               std::string_view applicationIdentifier,
                               const UpdateManifest& manifest,
                               const std::string& installedTeamIdentifier) {
  extractArchive(platform, archive, directory);
  const std::string candidate = paths::join(directory, archivedBundleName);
  verifyExtractedLayout(platform, directory, candidate);

  BundleExpectations expected;
  expected.bundleIdentifier = std::string(applicationIdentifier);
  expected.version = manifest.version;
  expected.build = manifest.build;
  expected.teamIdentifier = installedTeamIdentifier;
  expected.assessWithGatekeeper = true;
  const VerifiedApplicationIdentity identity =
      verifyApplicationBundle(platform, candidate, expected);
  // The verifier compares the team it was given; this holds even if it did not.
  if (identity.teamIdentifier != installedTeamIdentifier)
    raise(UpdateInstallError::wrongSigningTeam);

  InstallPreparationReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.applicationIdentifier = std::string(applicationIdentifier);
  receipt.version = manifest.version;
  receipt.build = manifest.build;
  receipt.artifactSHA256 = manifest.artifactSHA256;
  receipt.candidateDirectoryName = std::string(archivedBundleName);
  const std::string bytes = receipt.canonicalBytes();

  const std::string receiptPath = paths::join(directory, preparationReceiptFileName);
  platform.fileSystem.writeFileAtomically(receiptPath, bytes, privateFileMode);
  platform.fileSystem.setPermissions(receiptPath, privateFileMode);

  return PreparedUpdate{directory, candidate, receiptPath, manifest.version, manifest.build};
}

}  // namespace

PreparedUpdate UpdateInstaller::prepareInstall(Platform& platform,
                                               const std::string& stagedDirectory,
                                               std::string_view publicKeyBase64,
                                               std::string_view applicationIdentifier,
                                               std::string_view currentVersion,
                                               std::int64_t currentBuild,
                                               const std::string& installedApplication) {
  const ValidatedUpdate update = VerifiedArtifactStager::loadStagedUpdate(
      platform, stagedDirectory, publicKeyBase64, applicationIdentifier, currentVersion,
      currentBuild);
  // Before the archive is looked at: an update that is not newer is never unpacked.
  if (!update.isNewer) raise(UpdateInstallError::wrongReleaseVersion);
  const UpdateManifest& manifest = update.manifest;

  // The installed application names the team the candidate must come from.
  BundleExpectations installedExpectations;
  installedExpectations.bundleIdentifier = std::string(applicationIdentifier);
  const VerifiedApplicationIdentity installed =
      verifyApplicationBundle(platform, installedApplication, installedExpectations);

  // loadStagedUpdate has refused a relative staged directory.
  const std::string staged = paths::standardized(stagedDirectory);
  const std::string archive = paths::join(staged, stagedArtifactFileName);
  UpdateArchiveEntryPolicy::validate(listArchiveEntryNames(platform, archive));
  listArchiveEntryAttributes(platform, archive);

  // No parents and no reuse: an existing directory of that name (EEXIST) is never
  // ours to fill or to remove.
  const std::string directory = paths::join(staged, preparationDirectoryName(platform));
  platform.fileSystem.createDirectory(directory, privateDirectoryMode, /*withParents=*/false);
  try {
    return fillPreparation(platform, archive, directory, applicationIdentifier, manifest,
                           installed.teamIdentifier);
  } catch (...) {
    removeIgnoringFailure(platform.fileSystem, directory);
    throw;
  }
}

}  // namespace lw
