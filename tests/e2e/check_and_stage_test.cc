// check-and-stage through the built program against a real HTTPS server on 127.0.0.1,
// trusted only through the program's ordinary trust store inside a private namespace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/update_install_handoff_policy.h"
#include "retrieval/staged_update_receipt.h"
#include "security/sha256.h"
#include "security/update_manifest.h"
#include "support/manifest_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"
#include "support/test_https_server.h"

namespace lw::test {
namespace {

const std::string archiveBytes = "PK\x03\x04 a small stand-in for a release archive";
const std::string handoff(UpdateInstallHandoffPolicy::handoffMessage);

// "2.4.0-317-" and an upper-case UUID.
bool isStagedDirectoryName(const std::string& name) {
  const std::string prefix = "2.4.0-317-";
  if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[prefix.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

class CheckAndStage : public ::testing::Test {
 protected:
  TrustedTestServer https;  // first: the trust store is entered before any thread starts
  TempDirectory dir;
  std::string staging = dir / "staging";

  UpdateManifest manifest() {
    UpdateManifest m = sampleManifest();
    m.artifactURL = https.server.url("/LumenweaverUpdate.zip");
    m.artifactSHA256 = Sha256::hexOf(archiveBytes);
    m.minimumSystemVersion = "1.0";
    return m;
  }

  void serve(const UpdateManifest& m, const std::string& archive = archiveBytes) {
    https.server.route("/manifest.json", bodyRoute(signedEnvelope(m)));
    https.server.route("/LumenweaverUpdate.zip", bodyRoute(archive));
  }

  ProgramRun check(const std::string& version, const std::string& build,
                   const std::string& key = testSigningKey().publicKeyBase64,
                   const std::string& feed = "") {
    return runUpdater({"check-and-stage", "--feed-url",
                       feed.empty() ? https.server.url("/manifest.json") : feed, "--public-key",
                       key, "--app-identifier", appIdentifier,
                       "--current-version", version, "--current-build", build,
                       "--staging-directory", staging});
  }

  bool archiveWasRequested() {
    for (const auto& request : https.server.requests())
      if (request.path == "/LumenweaverUpdate.zip") return true;
    return false;
  }
};

TEST_F(CheckAndStage, NewerCompatibleUpdateIsStagedWithItsReceipt) {
  const UpdateManifest m = manifest();
  serve(m);
  ProgramRun run = check("2.3.0", "300");
  ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
  EXPECT_EQ(run.standardError, "");

  const auto entries = entriesOf(staging);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(isStagedDirectoryName(entries[0])) << entries[0];
  const std::string staged = staging + "/" + entries[0];
  EXPECT_EQ(run.standardOutput,
            "{\"build\":317,\"message\":\"" + handoff + "\",\"outcome\":\"staged\",\"receiptPath\":\"" +
                staged + "/receipt.json\",\"stagedArtifactPath\":\"" + staged +
                "/LumenweaverUpdate.zip\",\"version\":\"2.4.0\"}\n");

  EXPECT_EQ(readFile(staged + "/LumenweaverUpdate.zip"), archiveBytes);
  const std::string envelope = signedEnvelope(m);
  StagedUpdateReceipt receipt = StagedUpdateReceipt::decode(readFile(staged + "/receipt.json"));
  EXPECT_EQ(readFile(staged + "/receipt.json"), receipt.canonicalBytes());
  EXPECT_EQ(CanonicalSignedEnvelope::encode({receipt.manifestPayload, receipt.manifestSignature}),
            envelope);
  EXPECT_EQ(permissionsOf(staging), 0700u);
  EXPECT_EQ(permissionsOf(staged), 0700u);
  EXPECT_EQ(permissionsOf(staged + "/LumenweaverUpdate.zip"), 0600u);
  EXPECT_EQ(permissionsOf(staged + "/receipt.json"), 0600u);

  // The two requests carried the Accept header of their kind.
  const auto requests = https.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[1].accept, "application/zip");
}

TEST_F(CheckAndStage, AnswersWithoutDownloadingWhenNotNewerOrIncompatible) {
  struct Case {
    const char* name;
    const char* currentVersion;
    const char* currentBuild;
    const char* minimumSystem;
    const char* outcome;
    const char* message;
  };
  const Case cases[] = {
      {"same version and build", "2.4.0", "317", "1.0", "upToDate", "Lumenweaver is up to date."},
      {"installed is newer", "2.5.0", "1", "1.0", "upToDate", "Lumenweaver is up to date."},
      {"not newer and incompatible", "2.4.0", "317", "999.0", "upToDate",
       "Lumenweaver is up to date."},
      {"newer but incompatible", "2.3.0", "300", "999.0", "incompatible",
       "The update requires a newer version of macOS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m = manifest();
    m.minimumSystemVersion = c.minimumSystem;
    serve(m);
    ProgramRun run = check(c.currentVersion, c.currentBuild);
    EXPECT_EQ(run.standardOutput, std::string("{\"build\":317,\"message\":\"") + c.message +
                                      "\",\"outcome\":\"" + c.outcome +
                                      "\",\"version\":\"2.4.0\"}\n");
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(archiveWasRequested());
    EXPECT_FALSE(exists(staging));
  }
}

TEST_F(CheckAndStage, RefusedManifestsDownloadNothing) {
  const UpdateManifest m = manifest();
  serve(m);
  ProgramRun run = check("2.3.0", "300", otherSigningKey().publicKeyBase64);
  EXPECT_EQ(run.standardOutput, failedLine("The update manifest signature is invalid."));
  EXPECT_EQ(run.exitStatus, 1);

  UpdateManifest other = m;
  other.appIdentifier = "com.example.other";
  serve(other);
  run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, failedLine("The update is intended for a different application."));

  https.server.route("/manifest.json", statusRoute(404));
  run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, failedLine("The update service returned an invalid response."));

  EXPECT_FALSE(archiveWasRequested());
  EXPECT_FALSE(exists(staging));
}

TEST_F(CheckAndStage, ArchiveThatFailsItsHashLeavesNothingStaged) {
  serve(manifest(), "other bytes than the signed ones");
  ProgramRun run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, failedLine("The downloaded update failed its signed hash check."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(archiveWasRequested());
  EXPECT_TRUE(entriesOf(staging).empty());
}

TEST_F(CheckAndStage, UnsafeStagingDirectoryIsRefused) {
  serve(manifest());
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), staging.c_str()), 0);
  ProgramRun run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, failedLine("The update staging directory is unsafe."));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(entriesOf(dir / "real").empty());
}

TEST_F(CheckAndStage, StagingPathThatIsNotUTF8IsRefusedBeforeAnyRequest) {
  // The answer names the staged paths, so a staging directory that is not UTF-8 could
  // not be reported: refused as a command line, before anything is fetched or made.
  serve(manifest());
  staging = dir / "staging-\xff";
  ProgramRun run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(https.server.requestCount(), 0u);
  EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST_F(CheckAndStage, ReleaseWhoseStagedNameCannotExistIsRefusedBeforeTheDownload) {
  // "<version>-317-<UUID>" may be 255 bytes long: a version of 214 bytes just fits.
  const std::string fits = "2.4.0-" + std::string(208, 'a');
  UpdateManifest m = manifest();
  m.version = fits;
  serve(m);
  ProgramRun run = check("2.3.0", "300");
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
  ASSERT_EQ(entriesOf(staging).size(), 1u);
  EXPECT_EQ(entriesOf(staging)[0].size(), 255u);

  // One byte more: the same failure as making the directory would give, but before a
  // byte of the archive is requested.
  m.version = fits + "a";
  serve(m);
  const std::size_t requestsBefore = https.server.requestCount();
  run = check("2.3.0", "300");
  EXPECT_EQ(run.standardOutput, failedLine("The update check failed safely."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(https.server.requestCount(), requestsBefore + 1);  // the manifest only
  EXPECT_EQ(entriesOf(staging).size(), 1u);
}

TEST_F(CheckAndStage, ConcurrentFirstRunsAllStage) {
  // 30 runs started together into a staging directory that does not exist yet.
  staging = dir / "new/staging";
  serve(manifest());
  std::vector<ProgramRun> runs(30);
  std::vector<std::thread> threads;
  for (ProgramRun& run : runs) threads.emplace_back([&] { run = check("2.3.0", "300"); });
  for (auto& thread : threads) thread.join();
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    EXPECT_EQ(run.standardError, "");
  }
  EXPECT_EQ(entriesOf(staging).size(), runs.size());
  EXPECT_EQ(permissionsOf(staging), 0700u);
}

TEST_F(CheckAndStage, UnreachableFeedFailsSafely) {
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  ProgramRun run = check("2.3.0", "300", testSigningKey().publicKeyBase64,
                         "https://127.0.0.1:1/manifest.json");
  EXPECT_EQ(run.standardOutput, failedLine("The update check failed safely."));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace
}  // namespace lw::test
