// The check-and-stage driver in process, with a file system whose temporary root is a
// test directory: its decisions and the order of its steps against a fake update
// service, and, over real HTTPS, that no part of a download outlives the run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "app/command_drivers.h"
#include "app/update_install_handoff_policy.h"
#include "base/paths.h"
#include "base/updater_error.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "security/sha256.h"
#include "security/update_security_error.h"
#include "support/fake_system_services.h"
#include "support/fault_injecting_file_system.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/temporary_root.h"
#include "support/test_https_server.h"
#include "support/test_platform.h"

namespace lw {
namespace {

using test::TempDirectory;
using test::TemporaryRootIn;

class CheckAndStageDriver : public ::testing::Test {
 protected:
  test::TrustedTestServer https;  // first: the trust store is entered before any thread
  TempDirectory dir;
  std::string temporaryRoot = dir / "tmp";
  std::string staging = dir / "staging";
  PosixFileSystem posix;
  TemporaryRootIn fileSystem{posix, temporaryRoot};
  PosixSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;

  void SetUp() override { ASSERT_EQ(::mkdir(temporaryRoot.c_str(), 0700), 0); }

  void serve(const std::string& signedHashOf, const std::string& servedArchive) {
    UpdateManifest manifest = test::sampleManifest();
    manifest.artifactURL = https.server.url("/LumenweaverUpdate.zip");
    manifest.artifactSHA256 = Sha256::hexOf(signedHashOf);
    manifest.minimumSystemVersion = "1.0";
    https.server.route("/manifest.json", test::bodyRoute(test::signedEnvelope(manifest)));
    https.server.route("/LumenweaverUpdate.zip", test::bodyRoute(servedArchive));
  }

  Arguments arguments() const {
    return {"check-and-stage", "--feed-url", https.server.url("/manifest.json"),
            "--public-key", test::testSigningKey().publicKeyBase64,
            "--app-identifier", test::appIdentifier,
            "--current-version", "2.3.0", "--current-build", "300",
            "--staging-directory", staging};
  }

  // The outcome member of the answer, or the sentence of the failure.
  std::string run() {
    try {
      return runCheckAndStage(arguments(), platform).at("outcome").get<std::string>();
    } catch (const UpdaterError& error) {
      return std::string(error.errorDescription().value_or(""));
    }
  }
};

TEST_F(CheckAndStageDriver, NothingOfADownloadOutlivesTheRun) {
  struct Case {
    const char* name;
    std::string signedBytes;
    std::string servedBytes;
    std::string answer;
  };
  const Case cases[] = {
      {"staged", "archive", "archive", "staged"},
      {"hash mismatch", "archive", "tampered", "The downloaded update failed its signed hash check."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.signedBytes, c.servedBytes);
    EXPECT_EQ(run(), c.answer);
    EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
  }

  // Refused by staging after a good download: the staging directory is a file.
  test::writeFile(dir / "staging-file", "");
  staging = dir / "staging-file";
  serve("archive", "archive");
  EXPECT_EQ(run(), "The update staging directory is unsafe.");
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);

  // The archive request is answered 404: its body file goes too.
  https.server.route("/LumenweaverUpdate.zip", test::statusRoute(404));
  EXPECT_EQ(run(), "The update service returned an invalid response.");
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
}

// The disk fills up halfway through the archive: the run fails with that error, and
// neither the partly written file nor the run's private download directory is left.
TEST_F(CheckAndStageDriver, ADownloadThatFillsTheDiskFailsAndLeavesNothing) {
  const std::string archive = test::repeated('z', 1 << 20);  // many writes' worth
  serve(archive, archive);
  test::FaultInjectingFileSystem faults{fileSystem};
  faults.failCall(test::FileOperation::write, 2, ENOSPC);
  test::TestPlatform faultyParts{faults, system};

  EXPECT_EQ(test::systemErrorOf([&] { runCheckAndStage(arguments(), faultyParts.platform); }),
            ENOSPC);
  EXPECT_EQ(faults.faultsRaised(), 1);
  EXPECT_EQ(faults.calls(test::FileOperation::createUniqueFile), 1);
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
  EXPECT_EQ(test::entriesOf(staging).size(), 0u);
}

// --- decisions and order, against a fake service ------------------------------------

// Serves a fixed envelope and archive and records every call, with what the disk looked
// like at the download, so a test sees which steps a run took and in what order.
struct ServiceRecord {
  std::string envelope;
  std::string archive = "abc";  // the sample manifest's hash is that of "abc"
  std::function<void(std::string_view call)> fault = [](std::string_view) {};
  std::string stagingDirectory;

  std::vector<std::string> calls;  // "fetch <url>", "download <url>"
  std::string downloadDirectory;
  unsigned downloadDirectoryMode = 0;
  bool stagingExistedAtDownload = false;
};

class FakeUpdaterService final : public UpdaterService {
 public:
  explicit FakeUpdaterService(ServiceRecord& record) : record_(record) {}

  std::string fetchManifest(const URL& feedURL) override {
    record_.calls.push_back("fetch " + feedURL.text);
    record_.fault("fetch");
    return record_.envelope;
  }
  std::string downloadArtifact(const URL& artifactURL,
                               const std::string& downloadDirectory) override {
    record_.calls.push_back("download " + artifactURL.text);
    record_.downloadDirectory = downloadDirectory;
    record_.downloadDirectoryMode = test::permissionsOf(downloadDirectory);
    record_.stagingExistedAtDownload = test::exists(record_.stagingDirectory);
    record_.fault("download");
    const std::string path = downloadDirectory + "/download-fake";
    test::writeFile(path, record_.archive);
    return path;
  }

 private:
  ServiceRecord& record_;
};

class CheckAndStageDecisions : public ::testing::Test {
 protected:
  static constexpr const char* feed = "https://feed.example.test/manifest.json";

  TempDirectory dir;
  std::string temporaryRoot = dir / "tmp";
  PosixFileSystem posix;
  TemporaryRootIn fileSystem{posix, temporaryRoot};
  test::FakeSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  ServiceRecord record;
  int servicesMade = 0;

  void SetUp() override {
    system.systemVersion = "14.0.0";
    ASSERT_EQ(::mkdir(temporaryRoot.c_str(), 0700), 0);
    useStaging(dir / "staging");
    serve(test::sampleManifest());
  }
  void useStaging(const std::string& path) { record.stagingDirectory = path; }
  void serve(const UpdateManifest& manifest) { record.envelope = test::signedEnvelope(manifest); }

  JsonObject run(const std::string& version = "2.3.0", const std::string& build = "300") {
    const Arguments arguments = {"check-and-stage", "--feed-url", feed, "--public-key",
                                 test::testSigningKey().publicKeyBase64, "--app-identifier",
                                 test::appIdentifier, "--current-version",
                                 version, "--current-build", build, "--staging-directory",
                                 record.stagingDirectory};
    return runCheckAndStage(arguments, parts.platform, [&](FileSystem&) {
      ++servicesMade;
      return std::make_unique<FakeUpdaterService>(record);
    });
  }

  std::vector<std::string> fetchOnly() const { return {std::string("fetch ") + feed}; }
  std::vector<std::string> fetchThenDownload() const {
    return {std::string("fetch ") + feed, "download " + test::sampleManifest().artifactURL};
  }
};

TEST_F(CheckAndStageDecisions, AnswersFromTheVerifiedManifestAndTheRunningSystem) {
  struct Case {
    const char* name;
    const char* installedVersion;
    const char* installedBuild;
    const char* minimumSystem;
    const char* outcome;
  };
  // The running system is 14.0.0.
  const Case cases[] = {
      {"newer and compatible", "2.3.0", "300", "13.0", "staged"},
      {"same version, older build", "2.4.0", "316", "13.0", "staged"},
      {"requires exactly the running system", "2.3.0", "300", "14.0", "staged"},
      {"same version and build", "2.4.0", "317", "13.0", "upToDate"},
      {"installed is newer", "2.5.0", "1", "13.0", "upToDate"},
      {"not newer and incompatible", "2.4.0", "317", "99.0", "upToDate"},
      {"newer but incompatible", "2.3.0", "300", "14.0.1", "incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useStaging(dir / c.name);
    record.calls.clear();
    UpdateManifest manifest = test::sampleManifest();
    manifest.minimumSystemVersion = c.minimumSystem;
    serve(manifest);

    const JsonObject answer = run(c.installedVersion, c.installedBuild);
    const bool staged = std::string(c.outcome) == "staged";
    EXPECT_EQ(answer.at("outcome"), c.outcome);
    EXPECT_EQ(answer.at("version"), "2.4.0");
    EXPECT_EQ(answer.at("build"), 317);
    EXPECT_EQ(record.calls, staged ? fetchThenDownload() : fetchOnly());
    EXPECT_EQ(test::exists(record.stagingDirectory), staged);
    EXPECT_EQ(answer.contains("stagedArtifactPath"), staged);
    EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
  }
  EXPECT_EQ(servicesMade, 7);
}

TEST_F(CheckAndStageDecisions, DownloadsIntoAPrivateDirectoryThenStages) {
  const JsonObject answer = run();

  EXPECT_EQ(record.calls, fetchThenDownload());
  EXPECT_EQ(paths::parent(record.downloadDirectory), temporaryRoot);
  EXPECT_EQ(record.downloadDirectoryMode, 0700u);
  EXPECT_FALSE(record.stagingExistedAtDownload);
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);

  EXPECT_EQ(answer.at("outcome"), "staged");
  EXPECT_EQ(answer.at("message"), std::string(UpdateInstallHandoffPolicy::handoffMessage));
  const auto artifact = answer.at("stagedArtifactPath").get<std::string>();
  const auto receipt = answer.at("receiptPath").get<std::string>();
  EXPECT_EQ(test::readFile(artifact), "abc");
  EXPECT_TRUE(artifact.starts_with(record.stagingDirectory + "/2.4.0-317-")) << artifact;
  EXPECT_EQ(receipt.substr(0, receipt.rfind('/')), artifact.substr(0, artifact.rfind('/')));
}

TEST_F(CheckAndStageDecisions, RefusedManifestIsNeverDownloaded) {
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> edit;
    const test::TestSigningKey& key;
    UpdateSecurityError error;
  };
  const auto unchanged = [](UpdateManifest&) {};
  const Case cases[] = {
      {"signed by another key", unchanged, test::otherSigningKey(),
       UpdateSecurityError::invalidSignature},
      {"another application", [](UpdateManifest& m) { m.appIdentifier = "com.example.other"; },
       test::testSigningKey(), UpdateSecurityError::wrongApplication},
      {"plain http archive", [](UpdateManifest& m) { m.artifactURL = "http://h/u.zip"; },
       test::testSigningKey(), UpdateSecurityError::insecureArtifactURL},
      {"not a zip archive", [](UpdateManifest& m) { m.artifactURL = "https://h/u.tar.gz"; },
       test::testSigningKey(), UpdateSecurityError::unsupportedArtifact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.calls.clear();
    UpdateManifest manifest = test::sampleManifest();
    c.edit(manifest);
    record.envelope = test::signedEnvelope(manifest, c.key);
    EXPECT_EQ(test::raisedCase<UpdateSecurityError>([&] { run(); }), c.error);
    EXPECT_EQ(record.calls, fetchOnly());
  }
  record.envelope = "not an envelope";
  EXPECT_EQ(test::raisedCase<UpdateSecurityError>([&] { run(); }),
            UpdateSecurityError::malformedEnvelope);
  EXPECT_FALSE(test::exists(record.stagingDirectory));
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
}

TEST_F(CheckAndStageDecisions, FailuresOfEachStepPassUnchangedAndLeaveNothing) {
  // The fetch fails: nothing is downloaded.
  record.fault = [](std::string_view call) {
    if (call == "fetch") raise(UpdaterServiceError::invalidResponse);
  };
  EXPECT_EQ(test::raisedCase<UpdaterServiceError>([&] { run(); }),
            UpdaterServiceError::invalidResponse);
  EXPECT_EQ(record.calls, fetchOnly());

  // The download fails with the platform's error.
  record.calls.clear();
  record.fault = [](std::string_view call) {
    if (call == "download") throw std::system_error(ENOSPC, std::generic_category(), "fake");
  };
  EXPECT_EQ(test::systemErrorOf([&] { run(); }), ENOSPC);
  EXPECT_EQ(record.calls, fetchThenDownload());

  // The download arrives with other bytes than the signed ones.
  record.fault = [](std::string_view) {};
  record.archive = "abd";
  EXPECT_EQ(test::raisedCase<UpdateSecurityError>([&] { run(); }),
            UpdateSecurityError::artifactHashMismatch);

  EXPECT_FALSE(test::exists(record.stagingDirectory));
  EXPECT_EQ(test::entriesOf(temporaryRoot).size(), 0u);
}

TEST_F(CheckAndStageDecisions, RefusedCommandLineMakesNoService) {
  useStaging("relative/staging");
  EXPECT_EQ(test::raisedCase<UpdaterCommandError>([&] { run(); }),
            UpdaterCommandError::invalidArguments);
  EXPECT_EQ(servicesMade, 0);
}

}  // namespace
}  // namespace lw
