// A path written with "link/.." names, to the kernel, wherever the link leads; to the
// program it names what its text says with "link/.." taken away. Run by the built
// program: the application it verifies is the application it replaces, and nothing the
// link leads to is touched.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/apply_install_line.h"
#include "support/code_signing_fixture.h"
#include "support/manifest_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/replacement_scene.h"
#include "support/signed_release_run.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The identifier of a process that has exited and been reaped: a parent already gone.
std::string goneProcessIdentifier() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return std::to_string(child);
}

class StandardizedPathRun : public ::testing::Test {
 protected:
  void SetUp() override {
    installation.trustCodeSigningRoot(signing.rootPem());
    installation.trustNotaryRoot(signing.notaryRootPem());
    installation.replaceTool("open", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> " + launches + "\n");

    // D holds the real application and a link into Other, which holds another
    // application of the same name one level above where the link leads.
    fs::create_directories(D);
    fs::create_directories(other / "deep");
    fs::create_directory_symlink(other / "deep", D + "/link");
    makeSignedRelease(signing, installed, "2.3.0", "300");
    makeSignedRelease(signing, other / "Lumenweaver.app", "2.3.0", "300");
    makeSignedRelease(signing, temp / "release/Lumenweaver.app", "2.4.0", "317");
    newTree = snapshotOf(temp / "release/Lumenweaver.app");
    otherTree = snapshotOf(other);

    staged = stageSignedArchive(
        zipApplicationIn(temp / "release", temp / "LumenweaverUpdate.zip"), staging);
    preparation = prepareThroughProgram(installation, staged, installed);
  }

  ProgramRun apply(const std::string& installedApp) {
    return runProgram(installation.program(),
                      applyInstallLine({.stagedDirectory = staged,
                                        .preparationDirectory = preparation,
                                        .installedApp = installedApp,
                                        .parentPid = goneProcessIdentifier(),
                                        .resultFile = staging + "/last-install-result.json"}));
  }

  std::string launched() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exists(launches) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return exists(launches) ? readFile(launches) : "";
  }

  TempDirectory temp;
  CodeSigningFixture signing;
  PrivateInstallation installation;
  std::string launches = temp / "launches";
  std::string D = temp / "Applications";
  fs::path other = fs::path(temp.path()) / "Other";
  std::string installed = D + "/Lumenweaver.app";
  std::string staging = temp / "staging";
  std::string staged;
  std::string preparation;
  TreeSnapshot newTree;
  TreeSnapshot otherTree;
};

TEST_F(StandardizedPathRun, InstalledAppThroughLinkDotDotUpdatesTheAppItsTextNames) {
  // D/link/.. is Other to the kernel; the text names D/Lumenweaver.app.
  const ProgramRun run = apply(D + "/link/../Lumenweaver.app");

  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(readFile(staging + "/last-install-result.json")
                  .ends_with(",\"message\":\"Lumenweaver was updated successfully.\","
                             "\"succeeded\":true}"));
  EXPECT_TRUE(snapshotOf(installed) == newTree);
  EXPECT_TRUE(hiddenItemsIn(D).empty());
  EXPECT_TRUE(snapshotOf(other) == otherTree) << "an application outside D was touched";
  EXPECT_EQ(launched(), installed + "\n");
}

}  // namespace
}  // namespace lw::test
