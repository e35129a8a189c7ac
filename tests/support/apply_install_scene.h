#pragma once
// A complete preparation on disk for applying in-process: a staged update S of the sample
// release 2.4.0 (317) made by the stager, a preparation P inside it holding the candidate
// and its record, and the installed 2.3.0 (300) at I.

#include <filesystem>

#include "install/abandoned_replacement_sweep.h"
#include "install/update_installer.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/update_manifest_verifier.h"
#include "support/manifest_fixture.h"
#include "support/replacement_scene.h"
#include "support/test_identity.h"

namespace lw::test {

inline constexpr std::int32_t parentIdentifier = 4242;

struct ApplyScene : ReplacementScene {
  ApplyScene() {
    writeFile(temp / "download.zip", "abc");  // the sample manifest's hash is that of "abc"
    const ValidatedUpdate update = UpdateManifestVerifier::verify(
        signedEnvelope(sampleManifest()),
        InstalledRelease{testSigningKey().publicKeyBase64, test::appIdentifier,
                         "2.3.0", 300});
    staged = VerifiedArtifactStager::stage(platform, temp / "download.zip", update, staging)
                 .artifactPath;
    staged = std::filesystem::path(staged).parent_path().string();
    preparation = staged + "/InstallPreparation-7A0C1D2E-3F40-4152-8637-48495A6B7C8D";
    std::filesystem::create_directory(preparation);
    std::filesystem::permissions(preparation, std::filesystem::perms::owner_all);
    std::filesystem::copy(candidate, preparation + "/Lumenweaver.app",
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(candidate);
    candidate = preparation + "/Lumenweaver.app";
    writeRecord(record());
    recording.clear();
    events.clear();
  }

  static InstallPreparationReceipt record() {
    return {1,           appIdentifier,  std::string(sampleVersion),
            sampleBuild, std::string(sampleArtifactSHA256), "Lumenweaver.app"};
  }
  void writeRecord(const InstallPreparationReceipt& receipt) const {
    writeFile(preparation + "/install-preparation.json", receipt.canonicalBytes(), 0600);
  }

  // Applies, then removes what the run set aside and sweeps what killed runs left, as
  // the driver does after the relaunch.
  void apply(std::string_view currentVersion = "2.3.0", std::int64_t currentBuild = 300,
             std::int32_t parent = parentIdentifier) {
    applyKeepingRemovals(currentVersion, currentBuild, parent).run();
    UpdateInstaller::sweepAbandonedReplacements(platform, installed, staged);
  }
  PendingRemovals applyKeepingRemovals(std::string_view currentVersion = "2.3.0",
                                       std::int64_t currentBuild = 300,
                                       std::int32_t parent = parentIdentifier) {
    return UpdateInstaller::applyInstall(
        platform, preparation, staged,
        InstalledRelease{testSigningKey().publicKeyBase64, test::appIdentifier,
                         std::string(currentVersion), currentBuild},
        installed, parent);
  }

  std::string staging = temp / "staging";
  std::string staged;       // S
  std::string preparation;  // P
};

}  // namespace lw::test
