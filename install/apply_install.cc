// Applying a prepared update after the application has quit. Nothing decided by the
// preparation run is trusted: the record, the staged update and the candidate are all
// checked again, and the candidate and staged update once more after the wait, since
// the wait may last half a minute.

#include <functional>
#include <future>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "install/application_bundle_verifier.h"
#include "install/application_replacement.h"
#include "install/held_bundle_verification.h"
#include "install/interrupted_replacement_recovery.h"
#include "install/parent_process_wait.h"
#include "install/staged_directory_removal.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "retrieval/verified_artifact_stager.h"

namespace lw::UpdateInstaller {
namespace {

// The staged update is loaded again (its archive hashed) on a thread of its own beside
// the candidate's in-process checks, and joined before the candidate's first tool runs.
// Its failure is the one reported whenever it fails, as when the two ran one after the
// other; the candidate's tools never run on a staged update that did not load.
void reloadBesideCandidateCheck(Platform& platform, const std::function<ValidatedUpdate()>& load,
                                const std::string& candidate,
                                const BundleExpectations& expected) {
  std::future<ValidatedUpdate> staged;
  try {
    staged = std::async(std::launch::async, load);
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
    load();
    verifyApplicationBundle(platform, candidate, expected);
    return;
  }
  bool joined = false;
  const auto join = [&] {
    joined = true;
    staged.get();
  };
  try {
    verifyApplicationBundle(platform, candidate, expected, join);
  } catch (...) {
    if (!joined) join();  // a failure of the staged update replaces the candidate's
    throw;
  }
}

}  // namespace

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

  const auto loadStaged = [&] {
    return VerifiedArtifactStager::loadStagedUpdate(platform, stagedDirectory, release);
  };
  const ValidatedUpdate update = loadStaged();
  const UpdateManifest& manifest = update.manifest;
  if (!update.isNewer || record.version != manifest.version || record.build != manifest.build ||
      record.artifactSHA256 != manifest.artifactSHA256 ||
      record.candidateDirectoryName != archivedBundleName)
    raise(UpdateInstallError::unsafePreparation);

  // The installed application is held open from here on: what is verified now is the
  // very directory that the replacement moves aside and removes, whatever someone who
  // may write D renames meanwhile.
  HeldApplication installed = openInstalledApplication(platform, installedApplication);
  BundleExpectations installedExpectations;
  installedExpectations.bundleIdentifier = std::string(applicationIdentifier);
  const VerifiedApplicationIdentity identity = verifyHeldApplicationBundle(
      platform, *installed.application, installed.name, installedExpectations);

  const BundleExpectations expectedCandidate =
      candidateExpectations(applicationIdentifier, manifest, identity.teamIdentifier);
  const std::string candidate =
      paths::join(paths::standardized(preparationDirectory), record.candidateDirectoryName);
  verifyApplicationBundle(platform, candidate, expectedCandidate);

  waitForParentExit(platform, parentProcessIdentifier);

  // Whatever changed on disk during the wait is caught here; the manifest read before
  // the wait stays the one in force.
  reloadBesideCandidateCheck(platform, loadStaged, candidate, expectedCandidate);

  PendingRemovals removals =
      replaceApplication(platform, installed, candidate, expectedCandidate);

  // Success no longer depends on it: a staged directory left in place is only litter.
  removals.append(setStagedDirectoryAside(platform, stagedDirectory));
  return removals;
}

}  // namespace lw::UpdateInstaller
