// apply-install in an applications folder that other users may write: a group-shared,
// non-sticky D where another member renames items while the run waits for the
// application to quit. The run must never remove, empty or keep anything but what it
// verified or made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install/abandoned_replacement_sweep.h"
#include "install/interrupted_replacement_recovery.h"
#include "install/update_install_error.h"
#include "support/apply_install_scene.h"
#include "support/isolation.h"
#include "support/raised_case.h"

namespace lw::test {
namespace {

// D as an admin group shares an applications folder: 0775, not sticky, its group the
// unprivileged user's, so that user may rename any item in it; the path to it is
// searchable by everyone.
void shareWithTheGroup(const ApplyScene& scene) {
  ASSERT_EQ(::chmod(scene.temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(scene.destination.c_str(), 0, unprivilegedUserId), 0);
  ASSERT_EQ(::chmod(scene.destination.c_str(), 0775), 0);
}

TEST(HostileDestination, AnotherMemberSwappingTheUsersDirectoryInDuringTheWaitLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  ApplyScene scene;
  shareWithTheGroup(scene);
  const std::string projects = scene.destination + "/Projects";
  std::filesystem::create_directories(projects + "/2026/drafts");
  writeFile(projects + "/2026/drafts/chapter-1.txt", "It was a dark and stormy night.", 0600);
  writeFile(projects + "/notes.md", "# notes\n", 0644);
  const TreeSnapshot projectsTree = snapshotOf(projects);
  const std::string away = scene.destination + "/Lumenweaver-old.app";

  scene.system.probe = [&](std::int32_t) {
    const ChildOutcome other = runAsUnprivilegedUser([&] {
      std::filesystem::rename(scene.installed, away);
      std::filesystem::rename(projects, scene.installed);
    });
    EXPECT_TRUE(other.succeeded());
    return ESRCH;
  };

  EXPECT_EQ(raisedCase<UpdateInstallError>([&] { scene.apply(); }),
            UpdateInstallError::replacementFailed);
  EXPECT_TRUE(snapshotOf(scene.installed) == projectsTree) << "the user's directory changed";
  EXPECT_TRUE(snapshotOf(away) == scene.previousTree);
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  EXPECT_TRUE(snapshotOf(scene.candidate) == scene.newTree);
}

// A directory that a live run holds: open and locked, as the run keeps what it builds.
class LiveRunHold {
 public:
  explicit LiveRunHold(const std::string& path)
      : descriptor_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(descriptor_, 0);
    EXPECT_EQ(::flock(descriptor_, LOCK_EX | LOCK_NB), 0);
  }
  ~LiveRunHold() { ::close(descriptor_); }

 private:
  int descriptor_;
};

// What killed runs left is removed by the next successful install: their partial and
// whole copies in D, S under its hidden name, a temporary result file. Anything that is
// not the program's, not the user's, or still held by a live run stays as it is.
TEST(HostileDestination, ASuccessfulRunSweepsOnlyWhatDeadRunsOfTheUserLeft) {
  ApplyScene scene;
  const std::string D = scene.destination;
  const auto bundleAt = [&](const std::string& name) {
    writeTestBundle(D + "/" + name, "2.2.0", 200);
    return D + "/" + name;
  };
  // Debris of dead runs.
  bundleAt(".Lumenweaver.backup.11111111-1111-4111-8111-111111111111.app");
  const std::string partial =
      bundleAt(".Lumenweaver.incoming.22222222-2222-4222-8222-222222222222.app");
  std::filesystem::remove_all(partial + "/Contents/Resources");
  ASSERT_EQ(::chmod((partial + "/Contents").c_str(), 0500), 0);  // half-made, still private
  std::filesystem::create_directories(scene.staging +
                                      "/.Lumenweaver.removed.AAAA/InstallPreparation-x");
  writeFile(scene.staging + "/.Lumenweaver.removed.AAAA/LumenweaverUpdate.zip", "zip", 0600);
  writeFile(scene.staging + "/.last-install-result.json.tmp-0123456789abcdef", "{", 0600);
  // What must stay.
  const std::string held =
      bundleAt(".Lumenweaver.incoming.33333333-3333-4333-8333-333333333333.app");
  const std::string strangers =
      bundleAt(".Lumenweaver.backup.44444444-4444-4444-8444-444444444444.app");
  giveToUnprivilegedUser(strangers);
  const std::string other = bundleAt("Other.app");
  makeLink(other, D + "/.Lumenweaver.backup.55555555-5555-4555-8555-555555555555.app");
  const TreeSnapshot before = snapshotOf(held);
  const TreeSnapshot otherBefore = snapshotOf(other);
  LiveRunHold liveRun(held);

  scene.apply();

  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
  const std::vector<std::string> left = hiddenItemsIn(D);
  std::vector<std::string> expected{
      ".Lumenweaver.backup.55555555-5555-4555-8555-555555555555.app",
      ".Lumenweaver.incoming.33333333-3333-4333-8333-333333333333.app"};
  if (::geteuid() == 0)
    expected.insert(expected.begin(),
                    ".Lumenweaver.backup.44444444-4444-4444-8444-444444444444.app");
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(snapshotOf(held) == before);
  EXPECT_TRUE(snapshotOf(other) == otherBefore);
  EXPECT_EQ(entriesOf(scene.staging), std::vector<std::string>{});
}

// With no application at I, every hidden copy may be the last one: nothing is swept.
TEST(HostileDestination, NothingIsSweptWhileIIsMissing) {
  ApplyScene scene;
  std::filesystem::rename(scene.installed, scene.backup());
  UpdateInstaller::sweepAbandonedReplacements(scene.platform, scene.installed, scene.staged);
  EXPECT_TRUE(snapshotOf(scene.backup()) == scene.previousTree);
}

// A run killed between its two renames left I missing and the previous application
// under the backup name; the next prepare-install or apply-install moves it back first,
// but only a genuine, abandoned copy of the user's.
TEST(HostileDestination, AMissingApplicationIsBroughtBackOnlyFromAGenuineAbandonedBackup) {
  struct Case {
    const char* name;
    std::function<void(ApplyScene&)> arrange;
    bool restored;
    bool needsSecondUser = false;
  };
  const std::vector<Case> cases = {
      {"an abandoned backup", [](auto&) {}, true},
      {"a backup whose signature is broken",
       [](auto& s) { writeFile(s.backup() + "/Contents/Resources/r0", "tampered", 0644); }, false},
      {"a backup of another application",
       [](auto& s) {
         std::filesystem::remove_all(s.backup());
         writeTestBundle(s.backup(), "2.3.0", 300, 3, "com.other.app");
         s.codeSigning.sealed.push_back(snapshotOf(s.backup()));
       },
       false},
      {"a backup of another user", [](auto& s) { giveToUnprivilegedUser(s.backup()); }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsSecondUser && ::geteuid() != 0) continue;
    ApplyScene scene;
    std::filesystem::rename(scene.installed, scene.backup());
    c.arrange(scene);
    const TreeSnapshot backup = snapshotOf(scene.backup());
    UpdateInstaller::recoverInterruptedReplacement(scene.platform, scene.installed, appIdentifier);
    if (c.restored) {
      EXPECT_TRUE(snapshotOf(scene.installed) == scene.previousTree);
      EXPECT_FALSE(exists(scene.backup()));
    } else {
      EXPECT_FALSE(exists(scene.installed));
      EXPECT_TRUE(snapshotOf(scene.backup()) == backup);
    }
  }
  // A backup a live run still holds is that run's to finish.
  ApplyScene scene;
  std::filesystem::rename(scene.installed, scene.backup());
  {
    LiveRunHold liveRun(scene.backup());
    UpdateInstaller::recoverInterruptedReplacement(scene.platform, scene.installed, appIdentifier);
    EXPECT_FALSE(exists(scene.installed));
  }
  // With something at I, nothing is moved.
  std::filesystem::create_directory(scene.installed);
  UpdateInstaller::recoverInterruptedReplacement(scene.platform, scene.installed, appIdentifier);
  EXPECT_TRUE(snapshotOf(scene.backup()) == scene.previousTree);
}

// Locks only tell live runs from dead ones: where the file system refuses them, the
// install goes on, and the sweep, unable to tell, leaves everything where it is.
TEST(HostileDestination, AFileSystemWithoutLocksStillInstallsAndSweepsNothing) {
  ApplyScene scene;
  const std::string debris = scene.destination + "/.Lumenweaver.incoming.0000.app";
  std::filesystem::create_directories(debris);
  scene.faults.inject({FileOperation::lockDirectory, ENOLCK, 0});
  scene.apply();
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
  EXPECT_EQ(hiddenItemsIn(scene.destination),
            std::vector<std::string>{".Lumenweaver.incoming.0000.app"});
}

// A result file is written through a temporary file beside it while the writer holds
// the staging directory shared; a sweep needs it exclusively, so it never removes the
// temporary file of a writer that is still at work.
TEST(HostileDestination, ATemporaryResultFileIsSweptOnlyWhenNoWriterHoldsTheStagingDirectory) {
  ApplyScene scene;
  const std::string temporary = scene.staging + "/.last-install-result.json.tmp-00112233aabbccdd";
  writeFile(temporary, "{\"succeeded\":", 0600);
  {
    const int staging = ::open(scene.staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(staging, 0);
    ASSERT_EQ(::flock(staging, LOCK_SH | LOCK_NB), 0);
    UpdateInstaller::sweepAbandonedReplacements(scene.platform, scene.installed, scene.staged);
    EXPECT_TRUE(exists(temporary));
    ::close(staging);
  }
  UpdateInstaller::sweepAbandonedReplacements(scene.platform, scene.installed, scene.staged);
  EXPECT_FALSE(exists(temporary));
}

}  // namespace
}  // namespace lw::test
