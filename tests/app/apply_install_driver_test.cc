// The apply-install driver in-process: what it records, when it relaunches, and which
// error it passes on, for a parse error, a success, a refused install and a result file
// that cannot be written.

#include <gtest/gtest.h>

#include <system_error>

#include "app/command_drivers.h"
#include "app/updater_command.h"
#include "install/update_install_error.h"
#include "support/apply_install_line.h"
#include "support/apply_install_scene.h"
#include "support/raised_case.h"

namespace lw::test {
namespace {

struct DriverScene : ApplyScene {
  DriverScene() {
    // The launcher is started only after the record has been stored (or attempted).
    tools.onLaunch = [this] { recordAtLaunch = exists(resultFile) ? readFile(resultFile) : ""; };
  }

  Arguments arguments(std::string parentPid = "4242") const {
    return applyInstallLine({.stagedDirectory = staged,
                             .preparationDirectory = preparation,
                             .installedApp = installed,
                             .parentPid = parentPid,
                             .resultFile = resultFile});
  }

  // The record without its time stamp, which the test does not fix.
  std::string recordWithoutTime() const {
    JsonObject record = JsonObject::parse(readFile(resultFile));
    EXPECT_TRUE(record.at("completedAt").is_number_float());
    record.erase("completedAt");
    return record.dump();
  }

  void expectRelaunchedOnce() const {
    EXPECT_EQ(tools.launches, (std::vector<std::vector<std::string>>{
                                  {toolTable.layout().libexecTool("open"), "-a", installed}}));
    EXPECT_EQ(recordAtLaunch, readFile(resultFile));
  }

  std::string resultFile = staging + "/last-install-result.json";
  std::string recordAtLaunch;
};

TEST(ApplyInstallDriver, ACommandLineThatDoesNotParseRecordsAndRelaunchesNothing) {
  DriverScene scene;
  EXPECT_EQ(raisedCase<UpdaterCommandError>(
                [&] { runApplyInstall(scene.arguments("1"), scene.platform); }),
            UpdaterCommandError::invalidArguments);
  EXPECT_FALSE(exists(scene.resultFile));
  EXPECT_TRUE(scene.tools.launches.empty());
  EXPECT_TRUE(scene.recording.steps().empty());
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.previousTree);
}

TEST(ApplyInstallDriver, ASuccessIsRecordedThenRelaunchedAndPrintsNothing) {
  DriverScene scene;
  EXPECT_EQ(runApplyInstall(scene.arguments(), scene.platform), std::nullopt);
  EXPECT_EQ(scene.recordWithoutTime(),
            R"({"message":"Lumenweaver was updated successfully.","succeeded":true})");
  EXPECT_EQ(permissionsOf(scene.resultFile), 0600u);
  scene.expectRelaunchedOnce();
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
}

// Nothing the user does not wait for comes before the relaunch: by then S is gone from
// its place and the previous application is out of I, both under hidden names; they
// are removed after the relaunch, before the run returns.
TEST(ApplyInstallDriver, ThePreviousApplicationAndSAreRemovedOnlyAfterTheRelaunch) {
  DriverScene scene;
  std::vector<std::string> hiddenAtLaunch;
  bool stagedAtLaunch = true;
  std::vector<std::string> stagingAtLaunch;
  scene.tools.onLaunch = [&] {
    hiddenAtLaunch = hiddenItemsIn(scene.destination);
    stagedAtLaunch = exists(scene.staged);
    stagingAtLaunch = entriesOf(scene.staging);
  };
  EXPECT_EQ(runApplyInstall(scene.arguments(), scene.platform), std::nullopt);

  EXPECT_EQ(hiddenAtLaunch, std::vector<std::string>{ReplacementScene::backupName()});
  EXPECT_FALSE(stagedAtLaunch);
  EXPECT_EQ(stagingAtLaunch,
            (std::vector<std::string>{".Lumenweaver.removed." + std::string(replacementUUID),
                                      "last-install-result.json"}));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  EXPECT_EQ(entriesOf(scene.staging), std::vector<std::string>{"last-install-result.json"});
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
}

TEST(ApplyInstallDriver, ARefusedInstallIsRecordedWithItsSentenceRelaunchedAndRaisedAgain) {
  DriverScene scene;
  InstallPreparationReceipt record = ApplyScene::record();
  record.build = 318;
  scene.writeRecord(record);

  EXPECT_EQ(
      raisedCase<UpdateInstallError>([&] { runApplyInstall(scene.arguments(), scene.platform); }),
      UpdateInstallError::unsafePreparation);
  const std::string sentence(errorDescription(UpdateInstallError::unsafePreparation));
  EXPECT_EQ(scene.recordWithoutTime(), R"({"message":")" + sentence + R"(","succeeded":false})");
  scene.expectRelaunchedOnce();
}

TEST(ApplyInstallDriver, AnErrorWithoutASentenceIsRecordedWithTheFallbackSentence) {
  DriverScene scene;
  // The preparation's record cannot be read at all: a platform error.
  std::filesystem::remove(scene.preparation + "/install-preparation.json");
  EXPECT_EQ(systemErrorOf([&] { runApplyInstall(scene.arguments(), scene.platform); }), ENOENT);
  EXPECT_EQ(scene.recordWithoutTime(),
            R"({"message":"The update was not installed.","succeeded":false})");
  scene.expectRelaunchedOnce();
}

TEST(ApplyInstallDriver, ASuccessWhoseRecordCannotBeStoredIsAFailure) {
  struct Case {
    const char* name;
    int failingWrites;  // the success record's write, then the failure record's
  };
  for (const Case c :
       {Case{"the failure record is stored", 1}, Case{"neither record is stored", 2}}) {
    SCOPED_TRACE(c.name);
    DriverScene scene;
    for (int nth = 1; nth <= c.failingWrites; ++nth)
      scene.faults.inject(
          {FileOperation::writeFileAtomically, ENOSPC, nth, "", "last-install-result.json"});

    EXPECT_EQ(systemErrorOf([&] { runApplyInstall(scene.arguments(), scene.platform); }), ENOSPC);
    EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);  // replaced all the same
    if (c.failingWrites == 1) {
      EXPECT_EQ(scene.recordWithoutTime(),
                R"({"message":"The update was not installed.","succeeded":false})");
      scene.expectRelaunchedOnce();
    } else {
      EXPECT_FALSE(exists(scene.resultFile));
      EXPECT_EQ(scene.tools.launches.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace lw::test
