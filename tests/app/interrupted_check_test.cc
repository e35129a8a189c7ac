// check-and-stage stopped at every step that changes the disk, in a child process: by
// SIGTERM, which the run handles by cleaning up after itself, and by SIGKILL, after
// which the next run's clean-up removes what is left. The staging directory is on a
// file system of its own, so the archive's move is a copy that can be cut short too.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_drivers.h"
#include "base/updater_error.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/posix/termination.h"
#include "retrieval/private_download_directory.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/sha256.h"
#include "support/child_process.h"
#include "support/fault_injecting_file_system.h"
#include "support/isolation.h"
#include "support/manifest_fixture.h"
#include "support/temp_directory.h"
#include "support/temporary_root.h"
#include "support/test_https_server.h"
#include "support/test_platform.h"

namespace lw {
namespace {

using test::entriesOf;
using test::exists;
using test::TemporaryRootIn;

// How the child ended, as the body reports it through its exit code.
constexpr int stoppedByTermination = 3;

class InterruptedCheck : public ::testing::Test {
 protected:
  InterruptedCheck() {
    test::makeDirectory(temporaryRoot);
    test::makeDirectory(stagingVolume);
    test::mountPrivateTmpfs(stagingVolume, std::size_t{64} << 20);
    UpdateManifest manifest = test::sampleManifest();
    manifest.artifactURL = https.server.url("/LumenweaverUpdate.zip");
    manifest.artifactSHA256 = Sha256::hexOf(archive);
    manifest.minimumSystemVersion = "1.0";
    https.server.route("/manifest.json", test::bodyRoute(test::signedEnvelope(manifest)));
    https.server.route("/LumenweaverUpdate.zip", test::bodyRoute(archive));
  }
  ~InterruptedCheck() override { test::unmountPrivateTmpfs(stagingVolume); }

  // The runs are forked children of this process, whose server threads allocate while a
  // connection is served or closed. A fork taken at such a moment gives the child an
  // allocator lock that nobody releases (the sanitizers' allocator does not guard fork),
  // so a run is forked only once the server holds no connection but its listening one.
  void waitUntilServerIdle() const {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(https.server.port()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream table("/proc/self/net/tcp");
      std::string line;
      bool busy = false;
      std::getline(table, line);  // header
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A: listening; 06: TIME_WAIT, which no thread of the server works on.
        if (local.ends_with(port) && state != "0A" && state != "06") busy = true;
      }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The thread that served the last connection may still be freeing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  test::ChildOutcome runInQuietChild(const std::function<void()>& body) {
    waitUntilServerIdle();
    return test::runInChild(body);
  }

  // One run in a child, stopped by `signal` at its nth mutating step.
  test::ChildOutcome runStoppedAt(int step, int signal) {
    return runInQuietChild([&] {
      Termination::installHandlers();
      test::FaultInjectingFileSystem faults{fileSystem};
      faults.signalAtMutatingStep(step, signal);
      test::TestPlatform parts{faults, system};
      try {
        runCheckAndStage(arguments(), parts.platform);
      } catch (const TerminationRequested&) {
        ::_exit(stoppedByTermination);
      }
    });
  }

  Arguments arguments() const {
    return {"check-and-stage", "--feed-url", https.server.url("/manifest.json"), "--public-key",
            test::testSigningKey().publicKeyBase64, "--app-identifier",
            test::appIdentifier, "--current-version", "2.3.0",
            "--current-build", "300", "--staging-directory", staging};
  }

  // Staged directories without a receipt.
  std::vector<std::string> unfinished() const {
    std::vector<std::string> found;
    if (!exists(staging)) return found;
    for (const std::string& name : entriesOf(staging))
      if (!exists(staging + "/" + name + "/receipt.json")) found.push_back(name);
    return found;
  }

  test::TrustedTestServer https;  // first: the trust store is entered before any thread
  test::TempDirectory dir;
  std::string temporaryRoot = dir / "tmp";
  std::string stagingVolume = dir / "volume";
  std::string staging = stagingVolume + "/staging";
  std::string archive = test::generatedBody(300'000);
  PosixFileSystem posix;
  TemporaryRootIn fileSystem{posix, temporaryRoot};
  PosixSystemServices system;
};

TEST_F(InterruptedCheck, StopRequestAtAnyStepLeavesNothing) {
  int stoppedSteps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    const test::ChildOutcome outcome = runStoppedAt(step, SIGTERM);
    ASSERT_FALSE(outcome.killed());
    // Either the stop came in time and the run removed all it had made, or it came
    // after the receipt, when the update was staged whole.
    EXPECT_TRUE(outcome.exitCode == stoppedByTermination || outcome.exitCode == 0)
        << outcome.exitCode;
    EXPECT_TRUE(entriesOf(temporaryRoot).empty());
    EXPECT_TRUE(unfinished().empty());
    if (outcome.exitCode == 0) break;  // past the last step at which it stops
    ++stoppedSteps;
  }
  EXPECT_GT(stoppedSteps, 4);
}

TEST_F(InterruptedCheck, WhatAKillLeavesIsRemovedByTheNextRun) {
  test::TestPlatform parts{fileSystem, system};
  int killedSteps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    const test::ChildOutcome outcome = runStoppedAt(step, SIGKILL);
    if (!outcome.killed()) {
      EXPECT_TRUE(outcome.succeeded());
      break;
    }
    ++killedSteps;
    // What the next run does first.
    PrivateDownloadDirectory::removeAbandoned(parts.platform);
    VerifiedArtifactStager::removeAbandoned(parts.platform, staging);
    EXPECT_TRUE(entriesOf(temporaryRoot).empty());
    EXPECT_TRUE(unfinished().empty());
  }
  EXPECT_GT(killedSteps, 4);
}

// The descriptors of this process that are sockets.
std::set<std::string> openSockets() {
  std::set<std::string> sockets;
  for (const std::string& name : entriesOf("/proc/self/fd")) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:"))
      sockets.insert(target);
  }
  return sockets;
}

// Notes whether a socket beyond those of `baseline` is open when the download
// directory is removed, by either way of removing it.
class SocketWatchingFileSystem final : public ForwardingFileSystem {
 public:
  SocketWatchingFileSystem(FileSystem& target, std::set<std::string> baseline)
      : ForwardingFileSystem(target), baseline_(std::move(baseline)) {}
  bool socketOpenAtRemoval = false;

  void removeTree(const std::string& path) override {
    look(path);
    target_.removeTree(path);
  }
  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    return std::make_unique<Watching>(target_.openDirectory(path), *this);
  }

 private:
  class Watching final : public ForwardingDirectory {
   public:
    Watching(std::unique_ptr<Directory> target, SocketWatchingFileSystem& owner)
        : ForwardingDirectory(std::move(target)), owner_(owner) {}
    void removeTree(const std::string& name) override {
      owner_.look(name);
      target_->removeTree(name);
    }

   private:
    SocketWatchingFileSystem& owner_;
  };

  void look(const std::string& path) {
    if (path.find(PrivateDownloadDirectory::namePrefix) == std::string::npos) return;
    for (const std::string& socket : openSockets())
      if (!baseline_.count(socket)) socketOpenAtRemoval = true;
  }
  std::set<std::string> baseline_;
};

TEST_F(InterruptedCheck, TheConnectionIsClosedBeforeTheDownloadDirectoryIsRemoved) {
  // Under a low descriptor limit the removal needs the descriptors the connection held:
  // the service must be gone first, on success and on failure.
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "staged" : "refused by its hash");
    if (!staged) https.server.route("/LumenweaverUpdate.zip", test::bodyRoute("tampered"));
    const test::ChildOutcome outcome = runInQuietChild([&] {
      SocketWatchingFileSystem watching{fileSystem, openSockets()};
      test::TestPlatform parts{watching, system};
      try {
        runCheckAndStage(arguments(), parts.platform);
      } catch (const UpdaterError&) {
      }
      ::_exit(watching.socketOpenAtRemoval ? 2 : 0);
    });
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(entriesOf(temporaryRoot).empty());
  }
}

}  // namespace
}  // namespace lw
