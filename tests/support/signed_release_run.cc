#include "support/signed_release_run.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/paths.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/sha256.h"
#include "security/update_manifest_verifier.h"
#include "support/bundle_fixture.h"
#include "support/manifest_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"
#include "support/test_platform.h"

namespace lw::test {

void makeSignedRelease(CodeSigningFixture& signing, const std::string& bundle,
                       const std::string& version, const std::string& build) {
  BundleContents contents;
  contents.infoPlist = InfoPlist::release(appIdentifier, version, build);
  writeBundle(paths::parent(bundle), contents, paths::lastComponent(bundle));
  signBundle(bundle, signing.identity(), appIdentifier);
  notarizeBundle(bundle, signing.notary());
}

std::string zipApplicationIn(const std::string& parent, const std::string& archive) {
  const ProgramRun zip = runProgram(
      "/bin/sh", {"-c", "cd \"$1\" && exec /usr/bin/zip -q -r -y -X \"$2\" Lumenweaver.app", "sh",
                  parent, archive});
  EXPECT_EQ(zip.exitStatus, 0) << zip.standardError;
  return archive;
}

std::string stageSignedArchive(const std::string& archive, const std::string& staging) {
  UpdateManifest manifest = sampleManifest();
  manifest.artifactSHA256 = Sha256::hexOf(readFile(archive));
  const ValidatedUpdate update = UpdateManifestVerifier::verify(
      signedEnvelope(manifest),
      InstalledRelease{testSigningKey().publicKeyBase64, std::string(appIdentifier), "2.3.0", 300});
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  TestPlatform parts{fileSystem, system};
  return paths::parent(
      VerifiedArtifactStager::stage(parts.platform, archive, update, staging).artifactPath);
}

std::string prepareThroughProgram(const PrivateInstallation& installation,
                                  const std::string& staged, const std::string& installed) {
  const ProgramRun run = runProgram(
      installation.program(),
      {"prepare-install", "--public-key", testSigningKey().publicKeyBase64, "--app-identifier",
       appIdentifier, "--current-version", "2.3.0", "--current-build", "300",
       "--staged-directory", staged, "--installed-app", installed});
  std::smatch match;
  const std::regex path("\"preparationDirectoryPath\":\"([^\"]*)\"");
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
  if (!std::regex_search(run.standardOutput, match, path)) return {};
  return match[1];
}

}  // namespace lw::test
