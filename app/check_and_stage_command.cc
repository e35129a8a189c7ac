// check-and-stage: fetch, verify, decide, download, stage; strictly in that order, so
// nothing is downloaded before the manifest is proven genuine, newer and compatible.

#include <string>

#include "app/command_drivers.h"
#include "app/update_install_handoff_policy.h"
#include "app/update_helper_response.h"
#include "retrieval/curl_updater_service.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/numeric_system_version.h"
#include "security/update_manifest_verifier.h"

namespace lw {

namespace {

using Outcome = UpdateHelperResponse::Outcome;

// The run's private download directory (0700). Whatever happens, it is removed when
// the run ends, so no part of a refused or failed download outlives the run; on
// success the archive has already been moved out of it into the staging area.
class PrivateDownloadDirectory {
 public:
  explicit PrivateDownloadDirectory(FileSystem& fileSystem)
      : fileSystem_(fileSystem),
        path_(fileSystem.createUniqueDirectory(fileSystem.temporaryDirectoryRoot(),
                                               "LumenweaverDownload-")) {}
  ~PrivateDownloadDirectory() {
    try {
      fileSystem_.removeTree(path_);
    } catch (...) {
      // A clean-up failure must not replace the run's own answer or error.
    }
  }
  PrivateDownloadDirectory(const PrivateDownloadDirectory&) = delete;
  PrivateDownloadDirectory& operator=(const PrivateDownloadDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  FileSystem& fileSystem_;
  std::string path_;
};

UpdateHelperResponse answer(Outcome outcome, const UpdateManifest& manifest,
                            std::string_view message) {
  UpdateHelperResponse response;
  response.outcome = outcome;
  response.version = manifest.version;
  response.build = manifest.build;
  response.message = std::string(message);
  return response;
}

}  // namespace

JsonObject runCheckAndStage(const Arguments& arguments, Platform& platform) {
  return runCheckAndStage(arguments, platform, [](FileSystem& fileSystem) {
    return std::make_unique<CurlUpdaterService>(fileSystem);
  });
}

JsonObject runCheckAndStage(const Arguments& arguments, Platform& platform,
                            const UpdaterServiceFactory& makeService) {
  const UpdaterCommand command = UpdaterCommand::parse(arguments);
  const std::unique_ptr<UpdaterService> service = makeService(platform.fileSystem);

  const std::string envelope = service->fetchManifest(command.feedURL);
  const ValidatedUpdate update =
      UpdateManifestVerifier::verify(envelope, command.publicKeyBase64,
                                     command.applicationIdentifier, command.currentVersion,
                                     command.currentBuild);
  const UpdateManifest& manifest = update.manifest;

  // Not newer (equal or older): up to date, whatever the system requirement says.
  if (!update.isNewer) {
    return answer(Outcome::upToDate, manifest, "Lumenweaver is up to date.").toJSON();
  }

  if (NumericSystemVersion::running(platform.system) < update.minimumSystemVersion) {
    return answer(Outcome::incompatible, manifest,
                  errorDescription(UpdateSecurityError::incompatibleSystem))
        .toJSON();
  }

  VerifiedArtifactStager::checkStagedNameFits(manifest);
  PrivateDownloadDirectory downloads(platform.fileSystem);
  const std::string downloaded = service->downloadArtifact(update.artifactURL, downloads.path());
  const StagedUpdate staged =
      VerifiedArtifactStager::stage(platform, downloaded, update, command.stagingDirectory);

  UpdateHelperResponse response =
      answer(Outcome::staged, manifest, UpdateInstallHandoffPolicy::handoffMessage);
  response.stagedArtifactPath = staged.artifactPath;
  response.receiptPath = staged.receiptPath;
  return response.toJSON();
}

}  // namespace lw
