// apply-install in an applications folder that other users may write: a group-shared,
// non-sticky D where another member renames items while the run waits for the
// application to quit. The run must never remove, empty or keep anything but what it
// verified or made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace lw::test
