// Applying a prepared update after the application has quit. Nothing decided by the
// preparation run is trusted: the record, the staged update and the candidate are all
// checked again, and the candidate and staged update once more after the wait, since
// the wait may last half a minute.

#include <optional>
#include <string>

#include "base/paths.h"
#include "install/application_bundle_verifier.h"
#include "install/application_replacement.h"
#include "install/held_bundle_verification.h"
#include "install/interrupted_replacement_recovery.h"
#include "install/parent_process_wait.h"
#include "install/preceding_check.h"
#include "install/staged_directory_removal.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "retrieval/verified_artifact_stager.h"

namespace lw::UpdateInstaller {

PendingRemovals applyInstall(Platform& platform, const std::string& preparationDirectory,
                             const std::string& stagedDirectory,
                             const InstalledRelease& release,
                             const std::string& installedApplication,
                             std::int32_t parentProcessIdentifier) {
  const std::string& applicationIdentifier = release.applicationIdentifier;
  // A run killed between its two renames left no application at I: that comes first.
  recoverInterruptedReplacement(platform, installedApplication, applicationIdentifier);
  validatePreparationDirectory(platform, preparationDirectory, stagedDirectory);
  const InstallPreparationReceipt record = loadPreparationReceipt(platform, preparationDirectory);
  if (record.applicationIdentifier != applicationIdentifier)
    raise(UpdateInstallError::wrongApplicationIdentity);

  // Each load of the staged update hashes its archive beside the steps that follow it
  // (the slow part of the load); its failure is reported whenever it fails, as when it
  // came first, and nothing irrevocable happens before it has passed.
  const auto openStaged = [&] {
    return VerifiedArtifactStager::openStagedUpdate(platform, stagedDirectory, release);
  };
  VerifiedArtifactStager::OpenedStagedUpdate staged = openStaged();
  const UpdateManifest& manifest = staged.update.manifest;
  std::optional<HeldApplication> installed;
  BundleExpectations expectedCandidate;
  const std::string candidate =
      paths::join(paths::standardized(preparationDirectory), record.candidateDirectoryName);
  PrecedingCheck stagedArchive([&] { VerifiedArtifactStager::checkStagedArchive(staged); });
  stagedArchive.beside([&] {
    if (!staged.update.isNewer || record.version != manifest.version ||
        record.build != manifest.build || record.artifactSHA256 != manifest.artifactSHA256 ||
        record.candidateDirectoryName != archivedBundleName)
      raise(UpdateInstallError::unsafePreparation);

    // The installed application is held open from here on: what is verified now is
    // the very directory that the replacement moves aside and removes, whatever
    // someone who may write D renames meanwhile.
    installed = openInstalledApplication(platform, installedApplication);
    BundleExpectations installedExpectations;
    installedExpectations.bundleIdentifier = std::string(applicationIdentifier);
    const VerifiedApplicationIdentity identity = verifyHeldApplicationBundle(
        platform, *installed->application, installed->name, installedExpectations);
    expectedCandidate =
        candidateExpectations(applicationIdentifier, manifest, identity.teamIdentifier);
    verifyApplicationBundle(platform, candidate, expectedCandidate);
  });

  waitForParentExit(platform, parentProcessIdentifier);

  // Whatever changed on disk during the wait is caught here; the manifest read before
  // the wait stays the one in force. The copy made beside the archive's hash is the
  // replacement's own to remove when the hash fails; the swap waits for it.
  VerifiedArtifactStager::OpenedStagedUpdate reloaded = openStaged();
  PrecedingCheck reloadedArchive([&] { VerifiedArtifactStager::checkStagedArchive(reloaded); });
  PendingRemovals removals;
  reloadedArchive.beside([&] {
    verifyApplicationBundle(platform, candidate, expectedCandidate);
    removals = replaceApplication(platform, *installed, candidate, expectedCandidate,
                                  [&] { reloadedArchive.join(); });
  });

  // Success no longer depends on it: a staged directory left in place is only litter.
  removals.append(setStagedDirectoryAside(platform, stagedDirectory));
  return removals;
}

}  // namespace lw::UpdateInstaller
