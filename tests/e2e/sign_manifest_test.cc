// sign-manifest through the built program: the exact line it prints, the file it
// leaves, and what a refusal leaves behind.

#include <gtest/gtest.h>

#include <regex>

#include "support/manifest_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw::test {
namespace {

class SignManifestCommand : public ::testing::Test {
 protected:
  SignManifestCommand() {
    writeFile(key, testSigningKey().seedBase64 + "\n", 0600);
    writeFile(archive, "abc", 0644);
  }

  ProgramRun sign(const std::string& outputPath,
                  const std::string& artifactURL =
                      "https://updates.example.test/LumenweaverUpdate.zip") {
    return runUpdater({"sign-manifest", "--private-key-file", key, "--app-identifier",
                       std::string(sampleAppIdentifier), "--version", std::string(sampleVersion),
                       "--build", std::to_string(sampleBuild), "--minimum-system-version", "13.0",
                       "--artifact-url", artifactURL, "--artifact-file", archive, "--output",
                       outputPath});
  }

  TempDirectory directory;
  const std::string key = directory / "signing.key";
  const std::string archive = directory / "LumenweaverUpdate.zip";
  const std::string output = directory / "manifest.json";
};

TEST_F(SignManifestCommand, PrintsTheSigningLineAndWritesTheEnvelope) {
  const ProgramRun run = sign(output);

  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 0);
  const std::regex shape(
      "\\{\"artifactSHA256\":\"[0-9a-f]{64}\",\"manifestPath\":\"[^\"]+\","
      "\"publicKeyBase64\":\"[A-Za-z0-9+/]{43}=\"\\}\n");
  EXPECT_TRUE(std::regex_match(run.standardOutput, shape)) << run.standardOutput;
  EXPECT_EQ(run.standardOutput, "{\"artifactSHA256\":\"" + std::string(sampleArtifactSHA256) +
                                    "\",\"manifestPath\":\"" + output +
                                    "\",\"publicKeyBase64\":\"" +
                                    testSigningKey().publicKeyBase64 + "\"}\n");
  EXPECT_EQ(readFile(output), signedEnvelope(sampleManifest()));
  EXPECT_EQ(permissionsOf(output), 0600u);
}

TEST_F(SignManifestCommand, KeyFileReadableByOthersIsRefused) {
  writeFile(key, testSigningKey().seed, 0644);
  const ProgramRun run = sign(output);
  EXPECT_EQ(run.standardOutput,
            failedLine("The Ed25519 private-key file must be a regular, non-symlink file "
                       "readable only by its owner."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(output));
}

TEST_F(SignManifestCommand, OutputOverTheKeyIsRefusedAndTheKeyKept) {
  for (const std::string& target : {key, directory / "sub/../signing.key"}) {
    SCOPED_TRACE(target);
    const ProgramRun run = sign(target);
    EXPECT_EQ(run.standardOutput,
              failedLine("The manifest output path must not replace the private key or release "
                         "artifact."));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(readFile(key), testSigningKey().seedBase64 + "\n");
    EXPECT_EQ(permissionsOf(key), 0600u);
  }
}

TEST_F(SignManifestCommand, PlainHttpArtifactURLIsRefusedAndNothingWritten) {
  const ProgramRun run = sign(output, "http://updates.example.test/LumenweaverUpdate.zip");
  EXPECT_EQ(run.standardOutput,
            failedLine("The update artifact does not use a secure HTTPS URL."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(output));
}

TEST_F(SignManifestCommand, RepeatedOptionIsAnInvalidConfiguration) {
  const ProgramRun run =
      runUpdater({"sign-manifest", "--private-key-file", key, "--app-identifier", "a",
                  "--version", "1.0.0", "--build", "1", "--minimum-system-version", "13.0",
                  "--artifact-url", "https://h.example.test/u.zip", "--artifact-file", archive,
                  "--output", output, "--output", output});
  EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(output));
}

TEST_F(SignManifestCommand, ReleaseNoClientCouldStageFailsWithTheFallbackSentence) {
  const ProgramRun run =
      runUpdater({"sign-manifest", "--private-key-file", key, "--app-identifier", "a",
                  "--version", "2.0.0-" + std::string(250, 'a'), "--build", "1",
                  "--minimum-system-version", "13.0", "--artifact-url",
                  "https://h.example.test/u.zip", "--artifact-file", archive, "--output", output});
  EXPECT_EQ(run.standardOutput, failedLine("The update check failed safely."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(output));
}

}  // namespace
}  // namespace lw::test
