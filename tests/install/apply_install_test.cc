// Applying a prepared update in-process: the order of the checks around the wait, the
// refusals that must leave the installed application untouched, and the removal of the
// staged update.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "install/update_install_error.h"
#include "security/update_security_error.h"
#include "support/apply_install_scene.h"
#include "support/raised_case.h"

namespace lw::test {
namespace {

void expectUntouched(const ApplyScene& scene) {
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.previousTree) << "I changed";
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  EXPECT_TRUE(snapshotOf(scene.candidate) == scene.newTree) << "C changed";
  EXPECT_TRUE(exists(scene.preparation + "/install-preparation.json"));
  EXPECT_TRUE(exists(scene.staged + "/LumenweaverUpdate.zip"));
}

TEST(ApplyInstall, VerifiesTheCandidateBeforeAndAfterTheWaitThenReplacesAndRemovesS) {
  ApplyScene scene;
  scene.apply();

  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
  EXPECT_FALSE(exists(scene.staged));
  EXPECT_TRUE(exists(scene.staging));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  // The candidate is assessed, the parent awaited, the candidate assessed again, then
  // the incoming copy and the moved-in application.
  EXPECT_EQ(scene.events,
            (std::vector<std::string>{"assess " + scene.candidate, "probe 4242",
                                      "assess " + scene.candidate, "assess " + scene.incoming(),
                                      "assess " + scene.installed}));
  // S is renamed aside in one step before the run returns; the previous application
  // and S are removed under their hidden names afterwards.
  const std::string S = scene.staged.substr(scene.temp.path().size() + 1);
  const std::string hidden = "staging/.Lumenweaver.removed." + std::string(replacementUUID);
  const std::vector<std::string> steps = scene.steps();
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(steps.end() - 5, steps.end()),
      (std::vector<std::string>{"rename " + S + " " + hidden, "empty Applications/Lumenweaver.app",
                                "rmdir Applications/" + ReplacementScene::backupName(),
                                "empty " + S, "rmdir " + hidden}));
}

TEST(ApplyInstall, AStagedDirectoryThatCannotBeRemovedStillMeansSuccess) {
  ApplyScene scene;
  scene.faults.failPath(FileOperation::renameWithoutReplacing, scene.staged, EACCES);
  scene.apply();
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
  EXPECT_TRUE(exists(scene.staged));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
}

TEST(ApplyInstall, ARecordThatDoesNotMatchTheStagedManifestIsRefusedBeforeAnyWait) {
  struct Case {
    const char* name;
    std::function<void(InstallPreparationReceipt&)> edit;
    UpdateInstallError error;
  };
  const std::vector<Case> cases = {
      {"another application", [](auto& r) { r.applicationIdentifier = "com.other.app"; },
       UpdateInstallError::wrongApplicationIdentity},
      {"version", [](auto& r) { r.version = "2.4.1"; }, UpdateInstallError::unsafePreparation},
      {"build", [](auto& r) { r.build = 318; }, UpdateInstallError::unsafePreparation},
      {"archive hash", [](auto& r) { r.artifactSHA256[0] = 'c'; },
       UpdateInstallError::unsafePreparation},
      {"hash in upper case",
       [](auto& r) {
         for (auto& c : r.artifactSHA256) c = static_cast<char>(std::toupper(c));
       },
       UpdateInstallError::unsafePreparation},
      {"candidate name", [](auto& r) { r.candidateDirectoryName = "Other.app"; },
       UpdateInstallError::unsafePreparation},
      {"schema", [](auto& r) { r.schemaVersion = 2; }, UpdateInstallError::unsafePreparation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScene scene;
    InstallPreparationReceipt record = ApplyScene::record();
    c.edit(record);
    scene.writeRecord(record);
    EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.apply(); }), c.error);
    EXPECT_TRUE(scene.events.empty());
    expectUntouched(scene);
  }
}

TEST(ApplyInstall, AnUpdateNoLongerNewerIsRefused) {
  ApplyScene scene;
  EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.apply("2.4.0", 317); }),
            UpdateInstallError::unsafePreparation);
  expectUntouched(scene);
}

TEST(ApplyInstall, RefusalsAroundTheWaitLeaveTheInstalledApplicationUntouched) {
  struct Case {
    const char* name;
    std::function<void(ApplyScene&)> arrange;
    std::int32_t parent;
    UpdateInstallError error;
    std::vector<std::string> events;  // with C for the candidate's path
  };
  const std::vector<Case> cases = {
      {"an identifier below 2, refused only after the candidate passed",
       [](auto&) {},
       1,
       UpdateInstallError::invalidCommand,
       {"assess C"}},
      {"a parent that never exits",
       [](auto& s) { s.system.probe = [](std::int32_t) { return 0; }; },
       parentIdentifier,
       UpdateInstallError::parentDidNotExit,
       {}},
      {"the installed application is another application",
       [](auto& s) {
         std::filesystem::remove_all(s.installed);
         writeTestBundle(s.installed, "2.3.0", 300, 3, "com.other.app");
         s.previousTree = snapshotOf(s.installed);
         s.codeSigning.sealed.push_back(s.previousTree);
       },
       parentIdentifier,
       UpdateInstallError::wrongApplicationIdentity,
       {}},
      {"the installed application's signature is broken",
       [](auto& s) {
         s.codeSigning.rejects = [i = s.installed](const std::string& p) { return p == i; };
       },
       parentIdentifier,
       UpdateInstallError::invalidCodeSignature,
       {}},
      {"the candidate fails Gatekeeper after the wait",
       [](auto& s) {
         s.system.probe = [&s](std::int32_t) {
           s.tools.gatekeeperRejects = [c = s.candidate](const std::string& p) { return p == c; };
           return ESRCH;
         };
       },
       parentIdentifier,
       UpdateInstallError::gatekeeperRejected,
       {"assess C", "probe 4242", "assess C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScene scene;
    c.arrange(scene);
    EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.apply("2.3.0", 300, c.parent); }),
              c.error);
    if (c.error != UpdateInstallError::parentDidNotExit) {
      std::vector<std::string> events;
      for (auto event : c.events) {
        if (event == "assess C") event = "assess " + scene.candidate;
        events.push_back(event);
      }
      EXPECT_EQ(scene.events, events);
    }
    expectUntouched(scene);
  }
}

TEST(ApplyInstall, AnArchiveReplacedDuringTheWaitIsCaughtByTheSecondLoad) {
  ApplyScene scene;
  scene.system.probe = [&](std::int32_t) {
    writeFile(scene.staged + "/LumenweaverUpdate.zip", "abd");
    return ESRCH;
  };
  EXPECT_EQ(raisedCase<UpdateSecurityError>([&] { scene.apply(); }),
            UpdateSecurityError::artifactHashMismatch);
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.previousTree);
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
}

// Each load hashes the archive beside the steps that follow it. Before the wait, a
// staged archive that fails its hash is the failure reported, whatever else fails
// meanwhile, and the parent is never awaited.
TEST(ApplyInstall, BeforeTheWaitTheStagedArchivesFailureComesFirst) {
  struct Case {
    const char* name;
    std::function<void(ApplyScene&)> spoilMore;
  };
  const std::vector<Case> cases = {
      {"nothing else", [](auto&) {}},
      {"the installed application's signature broken too",
       [](auto& s) {
         s.codeSigning.rejects = [i = s.installed](const std::string& p) { return p == i; };
       }},
      {"the candidate rejected by Gatekeeper too",
       [](auto& s) {
         s.tools.gatekeeperRejects = [c = s.candidate](const std::string& p) { return p == c; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScene scene;
    writeFile(scene.staged + "/LumenweaverUpdate.zip", "abd");
    c.spoilMore(scene);
    EXPECT_EQ(raisedCase<UpdateSecurityError>([&] { scene.apply(); }),
              UpdateSecurityError::artifactHashMismatch);
    EXPECT_EQ(std::count(scene.events.begin(), scene.events.end(), "probe 4242"), 0);
    expectUntouched(scene);
  }
}

// After the wait, likewise: the candidate's checks, the copy and its checks may run
// beside the hash, but a staged update that no longer loads is the failure reported,
// whether the candidate passes or fails meanwhile; nothing is moved in and the copy is
// gone again.
TEST(ApplyInstall, AfterTheWaitTheStagedUpdatesFailureComesFirstAndNothingIsMovedIn) {
  for (const bool candidateBroken : {false, true}) {
    SCOPED_TRACE(candidateBroken ? "the candidate's signature broken too" : "candidate intact");
    ApplyScene scene;
    scene.system.probe = [&scene, candidateBroken](std::int32_t) {
      writeFile(scene.staged + "/LumenweaverUpdate.zip", "abd");
      if (candidateBroken)
        scene.codeSigning.rejects = [c = scene.candidate](const std::string& p) { return p == c; };
      return ESRCH;
    };
    EXPECT_EQ(raisedCase<UpdateSecurityError>([&] { scene.apply(); }),
              UpdateSecurityError::artifactHashMismatch);
    EXPECT_EQ(std::count(scene.events.begin(), scene.events.end(), "assess " + scene.installed),
              0);
    expectUntouched(scene);
  }
}

}  // namespace
}  // namespace lw::test
