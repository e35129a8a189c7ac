// The process contract seen by a caller: exactly one line on standard output, nothing
// on standard error, exit status 0 or 1, and nothing done for a refused command line.

#include <gtest/gtest.h>

#include "support/apply_install_line.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw::test {
namespace {

TEST(ProcessContract, RefusedCommandLinesPrintTheInvalidConfigurationLine) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"check-and-stage"},
      {"--help"},
      {"SIGN-MANIFEST"},
      {"Check-And-Stage", "--feed-url", "https://h/f"},
      {"sign-manifest", "--build", "1", "--build", "1"},
      {"prepare-install", "--public-key"},
      {"apply-install", "stray"},
      {"unknown-command", "--x", "y"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.empty() ? std::string("(no arguments)") : line[0]);
    ProgramRun run = runUpdater(line);
    EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(ProcessContract, AcceptedCheckLineGoesOnToTheFeedRules) {
  // An http feed is refused by the service before any request: proof that the parser
  // accepted the line (the last repeat of --feed-url is the one in effect).
  ProgramRun run = runUpdater({"check-and-stage", "--feed-url", "https://updates.example.test/f",
                               "--public-key", "", "--app-identifier", "com.lumenweaver.desktop",
                               "--current-version", "", "--current-build", "+7",
                               "--staging-directory", "/nonexistent/stage", "--feed-url",
                               "http://updates.example.test/feed.json"});
  EXPECT_EQ(run.standardOutput, failedLine("The update feed does not use a secure HTTPS URL."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(ProcessContract, EnvironmentDoesNotChangeTheAnswer) {
  // Proxies, TLS key logs and CA overrides in the caller's environment are ignored.
  TempDirectory dir;
  std::vector<std::string> environment = {
      "https_proxy=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9",
      "SSLKEYLOGFILE=" + dir / "keys.log", "CURL_CA_BUNDLE=" + dir / "ca.pem", "LANG=C"};
  ProgramRun run = runUpdater({"--help"}, environment);
  EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
  EXPECT_EQ(run.standardError, "");
  EXPECT_FALSE(exists(dir / "keys.log"));
}

TEST(ProcessContract, RefusedApplyInstallLineWritesNoResultFile) {
  TempDirectory area;
  const std::string staged = area / "2.4.0-317-X";
  const std::string result = area / "last-install-result.json";
  // The preparation directory is a grandchild of the staged directory: refused.
  ProgramRun run =
      runUpdater(applyInstallLine({.publicKey = "KEY",
                                   .stagedDirectory = staged,
                                   .preparationDirectory = staged + "/a/InstallPreparation-Y",
                                   .installedApp = area / "Lumenweaver.app",
                                   .parentPid = "4242",
                                   .resultFile = result}));
  EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(result));
}

TEST(ProcessContract, WellFormedInstallCommandsFailClosedForNow) {
  TempDirectory area;
  const std::string staged = area / "2.4.0-317-X";
  const std::vector<std::vector<std::string>> lines = {
      {"prepare-install", "--public-key", "KEY", "--app-identifier", "com.lumenweaver.desktop",
       "--current-version", "2.3.0", "--current-build", "300", "--staged-directory", staged,
       "--installed-app", area / "Lumenweaver.app"},
      applyInstallLine({.publicKey = "KEY",
                        .stagedDirectory = staged,
                        .preparationDirectory = staged + "/InstallPreparation-Y",
                        .installedApp = area / "Lumenweaver.app",
                        .parentPid = "4242",
                        .resultFile = area / "last-install-result.json"}),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line[0]);
    ProgramRun run = runUpdater(line);
    EXPECT_EQ(run.standardOutput, failedLine("The update check failed safely."));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 1);
  }
}

}  // namespace
}  // namespace lw::test
