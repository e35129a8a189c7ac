// The check-and-stage driver in process, with a file system whose temporary root is a
// test directory: whatever the outcome, no part of a download outlives the run.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/command_drivers.h"
#include "security/sha256.h"
#include "security/updater_error.h"
#include "support/manifest_fixture.h"
#include "support/test_platform.h"
#include "support/temp_directory.h"
#include "support/test_https_server.h"

namespace lw {
namespace {

using test::TempDirectory;

class TemporaryRootIn final : public ForwardingFileSystem {
 public:
  TemporaryRootIn(FileSystem& target, std::string root)
      : ForwardingFileSystem(target), root_(std::move(root)) {}
  std::string temporaryDirectoryRoot() override { return root_; }

 private:
  std::string root_;
};

std::size_t entryCount(const std::string& directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        ++count;
    ::closedir(dir);
  }
  return count;
}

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

  // The outcome member of the answer, or the sentence of the failure.
  std::string run() {
    Arguments arguments = {"check-and-stage", "--feed-url", https.server.url("/manifest.json"),
                           "--public-key", test::testSigningKey().publicKeyBase64,
                           "--app-identifier", std::string(test::sampleAppIdentifier),
                           "--current-version", "2.3.0", "--current-build", "300",
                           "--staging-directory", staging};
    try {
      return runCheckAndStage(arguments, platform).at("outcome").get<std::string>();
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
    EXPECT_EQ(entryCount(temporaryRoot), 0u);
  }

  // Refused by staging after a good download: the staging directory is a file.
  test::writeFile(dir / "staging-file", "");
  staging = dir / "staging-file";
  serve("archive", "archive");
  EXPECT_EQ(run(), "The update staging directory is unsafe.");
  EXPECT_EQ(entryCount(temporaryRoot), 0u);

  // The archive request is answered 404: its body file goes too.
  https.server.route("/LumenweaverUpdate.zip", test::statusRoute(404));
  EXPECT_EQ(run(), "The update service returned an invalid response.");
  EXPECT_EQ(entryCount(temporaryRoot), 0u);
}

}  // namespace
}  // namespace lw
