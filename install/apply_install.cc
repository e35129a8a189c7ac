// Applying a prepared update after the application has quit. Nothing decided by the
// preparation run is trusted: the record, the staged update and the candidate are all
// checked again, and the candidate and staged update once more after the wait, since
// the wait may last half a minute.

#include <string>

#include "install/application_bundle_verifier.h"
#include "install/application_replacement.h"
#include "install/parent_process_wait.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "platform/paths.h"
#include "retrieval/verified_artifact_stager.h"

namespace lw::UpdateInstaller {

void applyInstall(Platform& platform, const std::string& preparationDirectory,
                  const std::string& stagedDirectory, std::string_view publicKeyBase64,
                  std::string_view applicationIdentifier, std::string_view currentVersion,
                  std::int64_t currentBuild, const std::string& installedApplication,
                  std::int32_t parentProcessIdentifier) {
  validatePreparationDirectory(platform, preparationDirectory, stagedDirectory);
  const InstallPreparationReceipt record = loadPreparationReceipt(platform, preparationDirectory);
  if (record.applicationIdentifier != applicationIdentifier)
    raise(UpdateInstallError::wrongApplicationIdentity);

  const auto loadStaged = [&] {
    return VerifiedArtifactStager::loadStagedUpdate(platform, stagedDirectory, publicKeyBase64,
                                                    applicationIdentifier, currentVersion,
                                                    currentBuild);
  };
  const ValidatedUpdate update = loadStaged();
  const UpdateManifest& manifest = update.manifest;
  if (!update.isNewer || record.version != manifest.version || record.build != manifest.build ||
      record.artifactSHA256 != manifest.artifactSHA256 ||
      record.candidateDirectoryName != archivedBundleName)
    raise(UpdateInstallError::unsafePreparation);

  BundleExpectations installedExpectations;
  installedExpectations.bundleIdentifier = std::string(applicationIdentifier);
  const VerifiedApplicationIdentity installed =
      verifyApplicationBundle(platform, installedApplication, installedExpectations);

  BundleExpectations candidateExpectations;
  candidateExpectations.bundleIdentifier = std::string(applicationIdentifier);
  candidateExpectations.version = manifest.version;
  candidateExpectations.build = manifest.build;
  candidateExpectations.teamIdentifier = installed.teamIdentifier;
  candidateExpectations.assessWithGatekeeper = true;
  const std::string candidate =
      paths::join(paths::standardized(preparationDirectory), record.candidateDirectoryName);
  verifyApplicationBundle(platform, candidate, candidateExpectations);

  waitForParentExit(platform, parentProcessIdentifier);

  // Whatever changed on disk during the wait is caught here; the manifest read before
  // the wait stays the one in force.
  loadStaged();
  verifyApplicationBundle(platform, candidate, candidateExpectations);

  replaceApplication(platform, installedApplication, candidate, candidateExpectations);

  // Success no longer depends on it: a staged directory left behind is only litter.
  try {
    platform.fileSystem.removeTree(paths::standardized(stagedDirectory));
  } catch (...) {
  }
}

}  // namespace lw::UpdateInstaller
