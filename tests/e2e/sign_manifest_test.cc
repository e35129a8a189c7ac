// sign-manifest through the built program: the exact line it prints, the file it
// leaves, and what a refusal leaves behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <vector>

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

  std::vector<std::string> signLine(const std::string& outputPath,
                                    const std::string& artifactURL =
                                        "https://updates.example.test/LumenweaverUpdate.zip") {
    return {"sign-manifest", "--private-key-file", key, "--app-identifier",
            appIdentifier, "--version", std::string(sampleVersion),
            "--build", std::to_string(sampleBuild), "--minimum-system-version", "13.0",
            "--artifact-url", artifactURL, "--artifact-file", archive, "--output", outputPath};
  }
  ProgramRun sign(const std::string& outputPath) { return runUpdater(signLine(outputPath)); }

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

TEST_F(SignManifestCommand, RefusalsPrintTheirLineAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
    unsigned keyMode = 0600;
  };
  const std::string unsafeKey = failedLine(
      "The Ed25519 private-key file must be a regular, non-symlink file readable only by its "
      "owner.");
  const std::string overProtectedFile = failedLine(
      "The manifest output path must not replace the private key or release artifact.");
  std::vector<std::string> repeatedOutput = signLine(output);
  repeatedOutput.insert(repeatedOutput.end(), {"--output", output});
  // "<version>-<build>-<UUID>" would be longer than a file name: no client could stage it.
  std::vector<std::string> unstageable = signLine(output);
  unstageable[6] = "2.0.0-" + std::string(250, 'a');
  ASSERT_EQ(::symlink(directory.path().c_str(), (directory / "keylink").c_str()), 0);
  const Case cases[] = {
      {"key readable by others", signLine(output), unsafeKey, 0644},
      {"output over the key", signLine(key), overProtectedFile},
      {"output over the key, spelled otherwise", signLine(directory / "sub/../signing.key"),
       overProtectedFile},
      {"output over the key through a linked directory", signLine(directory / "keylink/signing.key"),
       overProtectedFile},
      {"release that no client could stage", unstageable,
       failedLine("The update check failed safely.")},
      {"plain http artifact URL",
       signLine(output, "http://updates.example.test/LumenweaverUpdate.zip"),
       failedLine("The update artifact does not use a secure HTTPS URL.")},
      {"repeated option", repeatedOutput, invalidConfigurationLine},
      // The answer names the output path, so one that is not UTF-8 could not be reported.
      {"output path not UTF-8", signLine(directory / "manifest-\xff.json"),
       invalidConfigurationLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(key, testSigningKey().seedBase64 + "\n", c.keyMode);
    const std::vector<std::string> before = entriesOf(directory.path());

    const ProgramRun run = runUpdater(c.arguments);
    EXPECT_EQ(run.standardOutput, c.line);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(entriesOf(directory.path()), before);
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(readFile(key), testSigningKey().seedBase64 + "\n");
    EXPECT_EQ(permissionsOf(key), c.keyMode);
  }
}

}  // namespace
}  // namespace lw::test
