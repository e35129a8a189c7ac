// check-and-stage: fetch, verify, decide, download, stage; strictly in that order, so
// nothing is downloaded before the manifest is proven genuine, newer and compatible.

#include <optional>
#include <string>

#include "app/command_drivers.h"
#include "app/update_helper_response.h"
#include "app/update_install_handoff_policy.h"
#include "retrieval/curl_updater_service.h"
#include "retrieval/private_download_directory.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/numeric_system_version.h"
#include "security/update_manifest_verifier.h"

namespace lw {

namespace {

using Outcome = UpdateHelperResponse::Outcome;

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
  // Work that earlier runs left unfinished when they were killed goes first; only what
  // no live run holds.
  PrivateDownloadDirectory::removeAbandoned(platform);
  VerifiedArtifactStager::removeAbandoned(platform, command.stagingDirectory);

  // Declared before the service, so that on every way out the service (its connection
  // and descriptors) is gone before the directory's clean-up needs descriptors.
  std::optional<PrivateDownloadDirectory> downloads;
  std::unique_ptr<UpdaterService> service = makeService(platform.fileSystem);

  const std::string envelope = service->fetchManifest(command.feedURL);
  const ValidatedUpdate update =
      UpdateManifestVerifier::verify(envelope, command.installed);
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
  downloads.emplace(platform);
  const std::string downloaded = service->downloadArtifact(update.artifactURL, downloads->path());
  service.reset();  // no request is left to make
  const StagedUpdate staged =
      VerifiedArtifactStager::stage(platform, downloaded, update, command.stagingDirectory);

  UpdateHelperResponse response =
      answer(Outcome::staged, manifest, UpdateInstallHandoffPolicy::handoffMessage);
  response.stagedArtifactPath = staged.artifactPath;
  response.receiptPath = staged.receiptPath;
  return response.toJSON();
}

}  // namespace lw
