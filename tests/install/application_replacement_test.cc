// The replacement of the installed application, one failing step at a time: the
// outcome, exactly what stands at I and under the hidden names afterwards, and the
// sequence of file-system calls that got it there.

#include "install/application_replacement.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>

#include "install/update_install_error.h"
#include "support/isolation.h"
#include "support/raised_case.h"
#include "support/replacement_scene.h"

namespace lw::test {
namespace {

enum class Holds { previousApplication, newApplication, nothing };

const char* nameOf(Holds holds) {
  switch (holds) {
    case Holds::previousApplication:
      return "the previous application";
    case Holds::newApplication:
      return "the new application";
    case Holds::nothing:
      return "nothing";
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
const std::string I = "Applications/Lumenweaver.app";
const std::string C = "prep/Lumenweaver.app";
const std::string INC = "Applications/" + ReplacementScene::incomingName();
const std::string BAK = "Applications/" + ReplacementScene::backupName();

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

    const auto error = raisedCase<UpdateInstallError>([&] { scene.replace(); });

    EXPECT_EQ(error, row.error);
    expectHolds(scene, scene.installed, row.atInstalled);
    expectHolds(scene, scene.incoming(), row.atIncoming);
    expectHolds(scene, scene.backup(), row.atBackup);
    expectHolds(scene, scene.candidate, Holds::newApplication);  // only ever read
    EXPECT_EQ(scene.steps(), row.calls);
  }
}

void failCall(ReplacementScene& scene, FileOperation operation, int nth) {
  scene.faults.failCall(operation, nth);
}

// The moved-in application fails its final check (its path is I, and only the final
// check looks at I during a replacement).
void rejectAtInstalledPath(ReplacementScene& scene) {
  const std::string installed = scene.installed;
  scene.codeSigning.rejects = [installed](const std::string& path) { return path == installed; };
}

using enum Holds;

// The copy is removed through its held descriptor ("empty", as it was opened) and then
// its entry wherever it stands ("rmdir"); the previous application likewise, by the
// caller, once the replacement has returned.
const std::vector<std::string> removeCopy{"empty " + INC, "rmdir " + INC};

TEST(ReplaceApplication, WithAnAtomicExchangeEveryFailureRowEndsWithACompleteApplicationAtI) {
  const std::vector<std::string> copied{"copy " + C + " " + INC};
  const auto then = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = copied;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const auto withCopyRemoved = [&](std::vector<std::string> tail) {
    tail.insert(tail.end(), removeCopy.begin(), removeCopy.end());
    return then(tail);
  };
  runRows({
      {"success", [](auto&) {}, std::nullopt, newApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, "rename " + INC + " " + BAK, "empty " + I,
             "rmdir " + BAK})},
      {"the copy fails (it removes what it made itself)",
       [](auto& s) { failCall(s, FileOperation::copyTree, 1); },
       UpdateInstallError::replacementFailed,
       previousApplication,
       nothing,
       nothing,
       {"copy " + C + " " + INC + " [fails]"}},
      {"Gatekeeper rejects the incoming copy",
       [](auto& s) {
         s.tools.gatekeeperRejects = [](const std::string& p) {
           return p.find(".incoming.") != std::string::npos;
         };
       },
       UpdateInstallError::gatekeeperRejected, previousApplication, nothing, nothing,
       withCopyRemoved({})},
      {"the copy cannot be flushed (while it is verified)",
       [](auto& s) { failCall(s, FileOperation::synchronizeDirectory, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({})},
      {"the flush fails and Gatekeeper rejects the copy: the flush, begun first, is reported",
       [](auto& s) {
         failCall(s, FileOperation::synchronizeDirectory, 1);
         s.tools.gatekeeperRejects = [](const std::string& p) {
           return p.find(".incoming.") != std::string::npos;
         };
       },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({})},
      {"the incoming copy cannot be examined (a platform error)",
       [](auto& s) {
         s.faults.inject({FileOperation::itemStatus, EIO, 1, "", ReplacementScene::incomingName()});
       },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({})},
      {"the first move (the exchange) fails",
       [](auto& s) { failCall(s, FileOperation::exchangeItems, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({"exchange " + INC + " " + I + " [fails]"})},
      {"the directory cannot be synchronised after the exchange",
       [](auto& s) { failCall(s, FileOperation::synchronizeDirectory, 2); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({"exchange " + INC + " " + I, "exchange " + INC + " " + I})},
      {"the second move (previous application to the backup name) fails",
       [](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 1); },
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       withCopyRemoved({"exchange " + INC + " " + I, "rename " + INC + " " + BAK + " [fails]",
                        "exchange " + INC + " " + I})},
      {"the final verification fails", rejectAtInstalledPath, UpdateInstallError::replacementFailed,
       previousApplication, nothing, nothing,
       then({"exchange " + INC + " " + I, "rename " + INC + " " + BAK, "exchange " + BAK + " " + I,
             "empty " + INC, "rmdir " + BAK})},
      {"moving the backup back fails: the backup stays whole under its hidden name",
       [](auto& s) {
         rejectAtInstalledPath(s);
         failCall(s, FileOperation::exchangeItems, 2);
       },
       UpdateInstallError::replacementFailed, newApplication, nothing, previousApplication,
       then({"exchange " + INC + " " + I, "rename " + INC + " " + BAK,
             "exchange " + BAK + " " + I + " [fails]"})},
      {"the second move and the way back both fail: the previous application stays under "
       "the incoming name, not removed",
       [](auto& s) {
         failCall(s, FileOperation::renameWithoutReplacing, 1);
         failCall(s, FileOperation::exchangeItems, 2);
       },
       UpdateInstallError::replacementFailed, newApplication, previousApplication, nothing,
       then({"exchange " + INC + " " + I, "rename " + INC + " " + BAK + " [fails]",
             "exchange " + INC + " " + I + " [fails]"})},
  });
}

TEST(ReplaceApplication, WhereTheFileSystemCannotExchangeItFallsBackToTwoRenames) {
  const auto unsupported = [](ReplacementScene& s) { s.withoutExchange(); };
  const auto with = [&](std::function<void(ReplacementScene&)> more) {
    return [unsupported, more](ReplacementScene& s) {
      unsupported(s);
      more(s);
    };
  };
  const std::vector<std::string> moved{"copy " + C + " " + INC,
                                       "exchange " + INC + " " + I + " [unsupported]"};
  const auto then = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = moved;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  runRows({
      {"success", unsupported, std::nullopt, newApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, "rename " + INC + " " + I, "empty " + I, "rmdir " + BAK})},
      {"the first move fails",
       with([](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 1); }),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK + " [fails]", "empty " + INC, "rmdir " + INC})},
      {"the second move fails: nothing is removed from I by name",
       with([](auto& s) { failCall(s, FileOperation::renameWithoutReplacing, 2); }),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, "rename " + INC + " " + I + " [fails]",
             "rename " + BAK + " " + I, "empty " + INC, "rmdir " + INC})},
      {"the final verification fails: the held copy is cleared from I", with(rejectAtInstalledPath),
       UpdateInstallError::replacementFailed, previousApplication, nothing, nothing,
       then({"rename " + I + " " + BAK, "rename " + INC + " " + I, "empty " + INC, "rmdir " + I,
             "rename " + BAK + " " + I})},
      {"moving the backup back fails: the backup stays whole under its hidden name",
       with([](auto& s) {
         rejectAtInstalledPath(s);
         failCall(s, FileOperation::renameWithoutReplacing, 3);
       }),
       UpdateInstallError::replacementFailed, nothing, nothing, previousApplication,
       then({"rename " + I + " " + BAK, "rename " + INC + " " + I, "empty " + INC, "rmdir " + I,
             "rename " + BAK + " " + I + " [fails]"})},
  });
}

TEST(ReplaceApplication, ADirectoryTheUserCannotWriteIsRefusedBeforeAnythingIsTouched) {
  ReplacementScene scene;
  scene.fileSystem.writable = false;
  EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.replace(); }),
            UpdateInstallError::destinationNotWritable);
  EXPECT_TRUE(scene.recording.steps().empty());
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  expectHolds(scene, scene.installed, previousApplication);
}

// With an exchange, every move is on disk before the next step; without one, nothing
// comes between the two renames that leave I empty, so the flush follows both.
TEST(ReplaceApplication, MovesAreFlushedAndTheRenamesThatEmptyIAreBackToBack) {
  // After how many recorded steps the directory was flushed.
  ReplacementScene withExchange;
  withExchange.replace();
  // copy | exchange | rename | (removals after the return: empty, rmdir)
  EXPECT_EQ(withExchange.fileSystem.flushesAfterStep, (std::vector<std::size_t>{1, 2, 3}));

  ReplacementScene withRenames;
  withRenames.withoutExchange();
  withRenames.replace();
  // copy | refused exchange, rename, rename | empty, rmdir
  EXPECT_EQ(withRenames.fileSystem.flushesAfterStep, (std::vector<std::size_t>{1, 4}));
}

// D is renamed and a link to a decoy directory put in its place right after the
// replacement opened it: the copy, the checks, the swaps and the removals all still
// happen in D itself, and nothing of the decoy is read as ours or written.
TEST(ReplaceApplication, ADirectorySwappedForALinkAfterItWasOpenedCannotRedirectAnyStep) {
  ReplacementScene scene;
  const std::string decoy = scene.temp / "decoy";
  const std::string moved = scene.temp / "Applications.moved";
  writeTestBundle(decoy + "/Lumenweaver.app", "2.3.0", 300);
  const TreeSnapshot decoyBefore = snapshotOf(decoy);
  scene.fileSystem.afterOpen = [&](const std::string& path) {
    if (path != scene.destination) return;
    std::filesystem::rename(scene.destination, moved);
    std::filesystem::create_directory_symlink(decoy, scene.destination);
  };

  scene.replace();

  EXPECT_TRUE(snapshotOf(moved + "/Lumenweaver.app") == scene.newTree);
  EXPECT_TRUE(hiddenItemsIn(moved).empty());
  EXPECT_TRUE(snapshotOf(decoy) == decoyBefore);
  EXPECT_EQ(scene.tools.assessed,
            (std::vector<std::string>{moved + "/" + ReplacementScene::incomingName(),
                                      moved + "/Lumenweaver.app"}));
}

// D on a small file system of its own that the copy fills up: the copy fails for real
// (ENOSPC), I is untouched and every byte the copy took is free again.
TEST(ReplaceApplication, ADiskThatFillsDuringTheCopyLeavesNothingBehind) {
  ReplacementScene scene;
  for (int i = 0; i < 32; ++i)
    writeFile(scene.candidate + "/Contents/Resources/large" + std::to_string(i),
              std::string(4096, static_cast<char>('a' + i % 26)), 0644);
  const std::string held = scene.temp / "held.app";
  std::filesystem::rename(scene.installed, held);
  mountPrivateTmpfs(scene.destination, 96 * 1024);  // the installed bundle takes 5 pages
  std::filesystem::copy(held, scene.installed, std::filesystem::copy_options::recursive);
  scene.previousTree = snapshotOf(scene.installed);
  scene.newTree = snapshotOf(scene.candidate);
  scene.codeSigning.sealed = {scene.previousTree, scene.newTree};
  struct statvfs before {};
  ASSERT_EQ(::statvfs(scene.destination.c_str(), &before), 0);

  EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.replace(); }),
            UpdateInstallError::replacementFailed);
  EXPECT_EQ(scene.steps().front(), "copy " + C + " " + INC + " [fails]");
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.previousTree);
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  struct statvfs after {};
  ASSERT_EQ(::statvfs(scene.destination.c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  unmountPrivateTmpfs(scene.destination);
}

TEST(ReplaceApplication, BothCopiesAreAssessedByGatekeeper) {
  ReplacementScene scene;
  scene.replace(scene.installed + "/");
  EXPECT_EQ(scene.tools.assessed, (std::vector<std::string>{scene.incoming(), scene.installed}));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
}

// Someone who may write D renames the verified application away and puts another
// directory of the user's in its place before the swap: what the swap moved out is not
// what was verified, so the move is undone and nothing of that directory is touched.
TEST(ReplaceApplication, ADirectorySwappedInAtIAfterTheVerificationIsPutBackUntouched) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "with an exchange" : "with two renames");
    ReplacementScene scene;
    if (!exchange) scene.withoutExchange();
    const std::string projects = scene.destination + "/Projects";
    std::filesystem::create_directories(projects + "/data");
    writeFile(projects + "/thesis.txt", "three years of work", 0644);
    writeFile(projects + "/data/results.csv", "1,2,3\n", 0600);
    const TreeSnapshot projectsTree = snapshotOf(projects);
    HeldApplication held = openInstalledApplication(scene.platform, scene.installed);
    const std::string away = scene.destination + "/Moved.app";
    std::filesystem::rename(scene.installed, away);
    std::filesystem::rename(projects, scene.installed);

    EXPECT_EQ(raisedCase<UpdateInstallError>([&] {
                replaceApplication(scene.platform, held, scene.candidate, scene.expected()).run(1);
              }),
              UpdateInstallError::replacementFailed);
    EXPECT_TRUE(snapshotOf(scene.installed) == projectsTree);
    EXPECT_TRUE(snapshotOf(away) == scene.previousTree);
    EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  }
}

// The backup name is known once the incoming copy appears, so another member of D's
// group can create it first: the previous application then waits under the incoming
// name for its removal, and the planted directory is never touched.
TEST(ReplaceApplication, ABackupNameTakenBySomeoneElseNeitherBlocksTheUpdateNorIsRemoved) {
  const std::string fresh = "5E5E5E5E-0000-4000-8000-000000000001";
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "with an exchange" : "with two renames");
    ReplacementScene scene;
    if (!exchange) scene.withoutExchange();
    scene.system.laterUUIDs = {fresh};
    std::filesystem::create_directories(scene.backup() + "/Contents");
    writeFile(scene.backup() + "/Contents/note", "not the updater's", 0644);
    const TreeSnapshot planted = snapshotOf(scene.backup());
    HeldApplication held = openInstalledApplication(scene.platform, scene.installed);

    PendingRemovals removals =
        replaceApplication(scene.platform, held, scene.candidate, scene.expected());
    // With an exchange the previous application is already under the incoming name;
    // without one the copy holds it, and the backup gets a fresh name instead.
    const std::string waiting =
        exchange ? ReplacementScene::incomingName() : std::string(backupPrefix) + fresh + ".app";
    EXPECT_EQ(removals.names(), std::vector<std::string>{waiting});
    expectHolds(scene, scene.installed, newApplication);
    expectHolds(scene, scene.destination + "/" + waiting, previousApplication);
    removals.run(2);
    expectHolds(scene, scene.destination + "/" + waiting, nothing);
    EXPECT_TRUE(snapshotOf(scene.backup()) == planted);
  }
}

// A file system without rename flags (a FUSE passthrough, some network file systems):
// each rename that must not replace becomes a plain rename onto a name checked free.
TEST(ReplaceApplication, WithoutRenameFlagsEachMoveGoesToANameCheckedFree) {
  const auto noFlags = [](ReplacementScene& s) {
    s.faults.inject({FileOperation::renameWithoutReplacing, EINVAL, 0});
  };
  runRows({
      {"an exchange, then a plain rename aside",
       noFlags,
       std::nullopt,
       newApplication,
       nothing,
       nothing,
       {"copy " + C + " " + INC, "exchange " + INC + " " + I,
        "rename " + INC + " " + BAK + " [fails]", "plain-rename " + INC + " " + BAK, "empty " + I,
        "rmdir " + BAK}},
      {"no exchange either: two plain renames",
       [noFlags](ReplacementScene& s) {
         noFlags(s);
         s.withoutExchange();
       },
       std::nullopt,
       newApplication,
       nothing,
       nothing,
       {"copy " + C + " " + INC, "exchange " + INC + " " + I + " [unsupported]",
        "rename " + I + " " + BAK + " [fails]", "plain-rename " + I + " " + BAK,
        "rename " + INC + " " + I + " [fails]", "plain-rename " + INC + " " + I, "empty " + I,
        "rmdir " + BAK}},
  });
}

}  // namespace
}  // namespace lw::test
