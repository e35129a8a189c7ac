// The replacement of the installed application, one failing step at a time: the
// outcome, exactly what stands at I and under the hidden names afterwards, and the
// sequence of file-system calls that got it there.

#include <gtest/gtest.h>

#include <functional>

#include "install/application_replacement.h"
#include "install/update_install_error.h"
#include "support/raised_case.h"
#include "support/replacement_scene.h"

namespace lw::test {
namespace {

enum class Holds { previousApplication, newApplication, nothing };

const char* nameOf(Holds holds) {
  switch (holds) {
    case Holds::previousApplication: return "the previous application";
    case Holds::newApplication: return "the new application";
    case Holds::nothing: return "nothing";
  }
  return "";
}

void expectHolds(const ReplacementScene& scene, const std::string& path, Holds holds) {
  const TreeSnapshot tree = snapshotOf(path);
  const TreeSnapshot wanted = holds == Holds::previousApplication ? scene.previousTree
                              : holds == Holds::newApplication    ? scene.newTree
                                                                  : TreeSnapshot{};
  EXPECT_TRUE(tree == wanted) << path << " should hold " << nameOf(holds);
}

// Shorthands for the recorded calls, relative to the scene's temporary directory.
const std::string D = "Applications";
const std::string I = "Applications/Lumenweaver.app";
const std::string C = "prep/Lumenweaver.app";
const std::string INC = "Applications/" + ReplacementScene::incomingName();
const std::string BAK = "Applications/" + ReplacementScene::backupName();
const std::string syncD = "sync " + D;

struct Row {
  const char* name;
  std::function<void(ReplacementScene&)> arrange;
  std::optional<UpdateInstallError> error;
  Holds atInstalled;
  Holds atIncoming;
  Holds atBackup;
  std::vector<std::string> calls;
};

void runRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplacementScene scene;
    row.arrange(scene);

    const auto error = raisedCase<UpdateInstallError>([&] {
      replaceApplication(scene.platform, scene.installed, scene.candidate, scene.expected());
    });

    EXPECT_EQ(error, row.error);
    expectHolds(scene, scene.installed, row.atInstalled);
    expectHolds(scene, scene.incoming(), row.atIncoming);
    expectHolds(scene, scene.backup(), row.atBackup);
    expectHolds(scene, scene.candidate, Holds::newApplication);  // only ever read
    EXPECT_EQ(scene.fileSystem.calls, row.calls);
  }
}

void failCall(ReplacementScene& scene, FileOperation operation, int nth) {
  scene.fileSystem.faults.push_back({operation, nth, EIO, {}});
}

// The moved-in application fails its final check (its path is I, and only the final
// check looks at I during a replacement).
void rejectAtInstalledPath(ReplacementScene& scene) {
  const std::string installed = scene.installed;
  scene.codeSigning.rejects = [installed](const std::string& path) { return path == installed; };
}

using enum Holds;

TEST(ReplaceApplication, WithAnAtomicExchangeEveryFailureRowEndsWithACompleteApplicationAtI) {
  const std::vector<std::string> copied{"copy " + C + " " + INC, syncD};
  const auto then = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = copied;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  runRows({
      {"success", [](auto&) {}, std::nullopt, newApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, syncD, "rename " + INC + " " + BAK, syncD,
             "remove " + INC, "remove " + BAK, syncD})},
      {"the copy fails",
       [](auto& s) { failCall(s, FileOperation::copyTree, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       {"copy " + C + " " + INC + " [fails]", "remove " + INC, "remove " + BAK, syncD}},
      {"Gatekeeper rejects the incoming copy",
       [](auto& s) {
         s.tools.gatekeeperRejects = [](const std::string& p) { return p.find(".incoming.") != std::string::npos; };
       },
       UpdateInstallError::gatekeeperRejected, previousApplication, nothing, nothing,
       then({"remove " + INC, "remove " + BAK, syncD})},
      {"the incoming copy cannot be examined (a platform error)",
       [](auto& s) {
         s.fileSystem.faults.push_back(
             {FileOperation::itemStatus, 1, EIO, ReplacementScene::incomingName()});
       },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"remove " + INC, "remove " + BAK, syncD})},
      {"the first move (the exchange) fails",
       [](auto& s) { failCall(s, FileOperation::exchangeItems, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"exchange " + INC + " " + I + " [fails]", "remove " + INC, "remove " + BAK, syncD})},
      {"the directory cannot be synchronised after the exchange",
       [](auto& s) { failCall(s, FileOperation::synchronizeDirectory, 2); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, syncD + " [fails]", "exchange " + INC + " " + I, syncD,
             "remove " + INC, "remove " + BAK, syncD})},
      {"the second move (previous application to the backup name) fails",
       [](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, syncD, "rename " + INC + " " + BAK + " [fails]",
             "exchange " + INC + " " + I, syncD, "remove " + INC, "remove " + BAK, syncD})},
      {"the final verification fails",
       rejectAtInstalledPath,
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, syncD, "rename " + INC + " " + BAK, syncD,
             "exchange " + BAK + " " + I, syncD, "remove " + INC, "remove " + BAK, syncD})},
      {"moving the backup back fails: the backup stays whole under its hidden name",
       [](auto& s) {
         rejectAtInstalledPath(s);
         failCall(s, FileOperation::exchangeItems, 2);
       },
       UpdateInstallError::replacementFailed, newApplication, nothing, previousApplication,
       then({"exchange " + INC + " " + I, syncD, "rename " + INC + " " + BAK, syncD,
             "exchange " + BAK + " " + I + " [fails]", syncD, "remove " + INC, syncD})},
      {"the second move and the way back both fail: the previous application stays under "
       "the incoming name, not removed",
       [](auto& s) {
         failCall(s, FileOperation::renameWithoutReplacing, 1);
         failCall(s, FileOperation::exchangeItems, 2);
       },
       UpdateInstallError::replacementFailed, newApplication, previousApplication, nothing,
       then({"exchange " + INC + " " + I, syncD, "rename " + INC + " " + BAK + " [fails]",
             "exchange " + INC + " " + I + " [fails]", syncD, "remove " + BAK, syncD})},
  });
}

TEST(ReplaceApplication, WhereTheFileSystemCannotExchangeItFallsBackToTwoRenames) {
  const auto unsupported = [](ReplacementScene& s) { s.fileSystem.exchangeUnsupported = true; };
  const auto with = [&](std::function<void(ReplacementScene&)> more) {
    return [unsupported, more](ReplacementScene& s) {
      unsupported(s);
      more(s);
    };
  };
  const std::vector<std::string> moved{"copy " + C + " " + INC, syncD,
                                       "exchange " + INC + " " + I + " [unsupported]"};
  const auto then = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = moved;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  runRows({
      {"success", unsupported, std::nullopt, newApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, syncD, "rename " + INC + " " + I, syncD,
             "remove " + INC, "remove " + BAK, syncD})},
      {"the first move fails",
       with([](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 1); }),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK + " [fails]", "remove " + INC, "remove " + BAK, syncD})},
      {"the second move fails",
       with([](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 2); }),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, syncD, "rename " + INC + " " + I + " [fails]",
             "remove " + I, "rename " + BAK + " " + I, syncD, "remove " + INC, "remove " + BAK,
             syncD})},
      {"the final verification fails",
       with(rejectAtInstalledPath),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, syncD, "rename " + INC + " " + I, syncD, "remove " + I,
             "rename " + BAK + " " + I, syncD, "remove " + INC, "remove " + BAK, syncD})},
      {"moving the backup back fails: the backup stays whole under its hidden name",
       with([](auto& s) {
         rejectAtInstalledPath(s);
         failCall(s, FileOperation::renameWithoutReplacing, 3);
       }),
       UpdateInstallError::replacementFailed, nothing, nothing, previousApplication,
       then({"rename " + I + " " + BAK, syncD, "rename " + INC + " " + I, syncD, "remove " + I,
             "rename " + BAK + " " + I + " [fails]", syncD, "remove " + INC, syncD})},
  });
}

TEST(ReplaceApplication, ADirectoryTheUserCannotWriteIsRefusedBeforeAnythingIsTouched) {
  ReplacementScene scene;
  scene.fileSystem.writable = false;
  EXPECT_EQ(raisedCase<UpdateInstallError>([&] {
              replaceApplication(scene.platform, scene.installed, scene.candidate,
                                 scene.expected());
            }),
            UpdateInstallError::destinationNotWritable);
  EXPECT_TRUE(scene.fileSystem.calls.empty());
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  expectHolds(scene, scene.installed, previousApplication);
}

TEST(ReplaceApplication, BothCopiesAreAssessedByGatekeeper) {
  ReplacementScene scene;
  replaceApplication(scene.platform, scene.installed + "/", scene.candidate, scene.expected());
  EXPECT_EQ(scene.tools.assessed, (std::vector<std::string>{scene.incoming(), scene.installed}));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
}

}  // namespace
}  // namespace lw::test
