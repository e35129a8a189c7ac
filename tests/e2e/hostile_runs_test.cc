// check-and-stage as a careless operator or a hostile local process would run it:
// stopped or killed halfway, under resource limits, with its staging directory swapped
// for a link while it works. The program's temporary root, /tmp, is a private tmpfs
// here, so what a run leaves there is this test's to see.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "security/sha256.h"
#include "security/update_manifest.h"
#include "support/isolation.h"
#include "support/manifest_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"
#include "support/test_https_server.h"

namespace lw::test {
namespace {

const std::string fallbackLine = failedLine("The update check failed safely.");
constexpr std::int64_t archiveSize = 1 << 20;

class HostileRuns : public ::testing::Test {
 protected:
  TrustedTestServer https;  // first: the trust store is entered before any thread starts
  PrivateTemporaryRoot temporaryRoot;
  TempDirectory dir;  // inside the private /tmp
  std::string staging = dir / "staging";
  const std::string archive = generatedBody(archiveSize);

  // Serves a signed manifest for the generated archive; stallAfter makes the archive
  // stop arriving after that many bytes.
  void serve(std::optional<std::int64_t> stallAfter = std::nullopt) {
    UpdateManifest m = sampleManifest();
    m.artifactURL = https.server.url("/LumenweaverUpdate.zip");
    m.artifactSHA256 = Sha256::hexOf(archive);
    m.minimumSystemVersion = "1.0";
    https.server.route("/manifest.json", bodyRoute(signedEnvelope(m)));
    Route route;
    route.generatedSize = archiveSize;
    route.stallAfterBytes = stallAfter;
    https.server.route("/LumenweaverUpdate.zip", route);
  }

  std::vector<std::string> arguments() const {
    return {"check-and-stage", "--feed-url", https.server.url("/manifest.json"), "--public-key",
            testSigningKey().publicKeyBase64, "--app-identifier",
            appIdentifier, "--current-version", "2.3.0", "--current-build",
            "300", "--staging-directory", staging};
  }

  // The download directories in the temporary root.
  static std::vector<std::string> downloadDirectories() {
    std::vector<std::string> found;
    for (const std::string& name : entriesOf("/tmp"))
      if (name.starts_with("LumenweaverDownload-")) found.push_back(name);
    return found;
  }

  // Waits until a run's download has received at least `bytes` bytes.
  static bool downloadReached(std::int64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : downloadDirectories())
        for (const std::string& file : entriesOf("/tmp/" + name)) {
          struct stat status {};
          if (::stat(("/tmp/" + name + "/" + file).c_str(), &status) == 0 &&
              status.st_size >= bytes)
            return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The entries of the staging directory that are not complete staged updates.
  std::vector<std::string> unfinishedStagedDirectories() const {
    std::vector<std::string> unfinished;
    if (!exists(staging)) return unfinished;
    for (const std::string& name : entriesOf(staging))
      if (!exists(staging + "/" + name + "/receipt.json")) unfinished.push_back(name);
    return unfinished;
  }
};

TEST_F(HostileRuns, StopSignalEndsTheRunWithTheFailureLineAndLeavesNothing) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    serve(/*stallAfter=*/256 * 1024);
    StartedProgram run(builtProgramPath(), arguments());
    ASSERT_TRUE(downloadReached(256 * 1024));
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const ProgramRun result = run.finish(30);
    EXPECT_EQ(result.standardOutput, fallbackLine);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(downloadDirectories().empty());
    EXPECT_FALSE(exists(staging));
  }
}

TEST_F(HostileRuns, WhatAKilledRunLeftGoesWithTheNextRunButNothingALiveRunHolds) {
  // A run killed in the middle of its download leaves its directory and partial file.
  serve(/*stallAfter=*/256 * 1024);
  {
    StartedProgram run(builtProgramPath(), arguments());
    ASSERT_TRUE(downloadReached(256 * 1024));
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    run.finish(30);
    ASSERT_EQ(run.terminatingSignal(), SIGKILL);
  }
  ASSERT_EQ(downloadDirectories().size(), 1u);

  // A staged directory that a killed run left without its receipt, one that a live run
  // is still building (it holds the lock), a complete one, and things that are not the
  // program's.
  const std::string uuid = "-317-3F2504E0-4F89-41D3-9A0C-0305E82C33";
  makeDirectory(staging);
  for (const char* name : {"01", "02", "03"}) makeDirectory(staging + "/2.4.0" + uuid + name);
  writeFile(staging + "/2.4.0" + uuid + "01/.LumenweaverUpdate.zip.move-0123456789abcdef", "part");
  writeFile(staging + "/2.4.0" + uuid + "03/receipt.json", "{}");
  makeDirectory(staging + "/notes");
  makeDirectory("/tmp/LumenweaverDownload-held");
  const int liveStaged = ::open((staging + "/2.4.0" + uuid + "02").c_str(), O_RDONLY | O_DIRECTORY);
  const int liveDownload = ::open("/tmp/LumenweaverDownload-held", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(liveStaged, LOCK_EX), 0);
  ASSERT_EQ(::flock(liveDownload, LOCK_EX), 0);

  serve();
  const ProgramRun next = runUpdater(arguments());
  EXPECT_EQ(next.exitStatus, 0) << next.standardOutput;
  EXPECT_EQ(downloadDirectories(), std::vector<std::string>{"LumenweaverDownload-held"});
  EXPECT_FALSE(exists(staging + "/2.4.0" + uuid + "01"));
  EXPECT_TRUE(exists(staging + "/2.4.0" + uuid + "02"));
  EXPECT_TRUE(exists(staging + "/2.4.0" + uuid + "03"));
  EXPECT_TRUE(exists(staging + "/notes"));
  EXPECT_EQ(entriesOf(staging).size(), 4u);  // the three kept and the new staged update
  ::close(liveStaged);
  ::close(liveDownload);
}

TEST_F(HostileRuns, ResourceLimitsGiveAnAnswerAndLeaveNothing) {
  serve();
  // A file-size limit below the archive: the write fails instead of a signal killing
  // the run.
  ProgramRun run = StartedProgram(builtProgramPath(), arguments(), {},
                                  {{RLIMIT_FSIZE, 64 * 1024}})
                       .finish();
  EXPECT_EQ(run.standardOutput, fallbackLine);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(downloadDirectories().empty());
  EXPECT_TRUE(unfinishedStagedDirectories().empty());

  // Seven descriptors: whichever step runs out, one answer and nothing left. Not under
  // the sanitizers: their runtime tests memory for its vptr check through a pipe, which
  // it cannot make without a free descriptor, and then reports a type error that is not.
#ifndef __SANITIZE_ADDRESS__
  run = StartedProgram(builtProgramPath(), arguments(), {}, {{RLIMIT_NOFILE, 7}}).finish();
  EXPECT_TRUE(run.standardOutput == fallbackLine || run.exitStatus == 0)
      << run.exitStatus << " " << run.standardOutput;
  EXPECT_EQ(run.standardError, "");
  EXPECT_TRUE(downloadDirectories().empty());
  EXPECT_TRUE(unfinishedStagedDirectories().empty());
#endif
}

TEST_F(HostileRuns, StagingDirectorySwappedForALinkIsNeverWrittenThrough) {
  serve();
  makeDirectory(staging);
  const std::string elsewhere = dir / "elsewhere";
  const std::string link = dir / "link";
  makeDirectory(elsewhere);
  makeLink(elsewhere, link);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  std::vector<ProgramRun> runs;
  for (int i = 0; i < 60; ++i) runs.push_back(runUpdater(arguments()));
  stop = true;
  swapper.join();
  // Put the directory back at its path, if the last swap left the link there.
  if (std::filesystem::is_symlink(staging)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }

  EXPECT_TRUE(entriesOf(elsewhere).empty());
  int staged = 0;
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.standardError, "");
    if (run.exitStatus != 0) {
      EXPECT_EQ(run.standardOutput, failedLine("The update staging directory is unsafe."));
      continue;
    }
    ++staged;
    const auto answer = nlohmann::json::parse(run.standardOutput);
    EXPECT_EQ(readFile(answer.at("stagedArtifactPath").get<std::string>()), archive);
    EXPECT_TRUE(exists(answer.at("receiptPath").get<std::string>()));
  }
  // Both ways must have been seen, or the swapping proved nothing.
  EXPECT_GT(staged, 0);
  EXPECT_LT(staged, static_cast<int>(runs.size()));
  EXPECT_EQ(entriesOf(staging).size(), static_cast<std::size_t>(staged));
  EXPECT_TRUE(unfinishedStagedDirectories().empty());
  EXPECT_TRUE(downloadDirectories().empty());
}

}  // namespace
}  // namespace lw::test
