// Crash safety of the replacement: a child process applies the update and is killed
// with SIGKILL right after its Nth file-system change, for every N. Whatever the moment,
// I must hold a complete, validly sealed application, and a later run from the same
// preparation must succeed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/apply_install_scene.h"

namespace lw::test {
namespace {

constexpr const char* laterUUID = "99999999-8888-4777-8666-555555555555";

// The number of file-system changes of a full replacement (before S is removed).
int replacementSteps(bool exchangeUnsupported) {
  ApplyScene scene;
  scene.fileSystem.exchangeUnsupported = exchangeUnsupported;
  scene.apply();
  int steps = 0;
  for (const auto& call : scene.fileSystem.calls) {
    if (call.starts_with("remove staging/")) break;
    if (!call.ends_with("[unsupported]")) ++steps;
  }
  return steps;
}

// Runs the apply in a child that is killed after its nth change; true when it was.
bool applyKilledAfter(ApplyScene& scene, int nth) {
  const pid_t child = ::fork();
  if (child == 0) {
    scene.fileSystem.killAfter = nth;
    try {
      scene.apply();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ReplacementCrash, AKillAfterAnyStepLeavesACompleteApplicationAtIAndALaterRunSucceeds) {
  const int steps = replacementSteps(false);
  ASSERT_EQ(steps, 9);
  for (int nth = 1; nth <= steps; ++nth) {
    SCOPED_TRACE("killed after change " + std::to_string(nth));
    ApplyScene scene;
    ASSERT_TRUE(applyKilledAfter(scene, nth));

    const TreeSnapshot atInstalled = snapshotOf(scene.installed);
    EXPECT_TRUE(atInstalled == scene.previousTree || atInstalled == scene.newTree);
    EXPECT_TRUE(scene.codeSigning.sealIsValid(scene.installed));

    scene.system.uuid = laterUUID;
    scene.apply();
    EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
    EXPECT_FALSE(exists(scene.staged));
    // The later run leaves nothing of its own; what the killed run left keeps its name.
    for (const auto& name : hiddenItemsIn(scene.destination))
      EXPECT_EQ(name.find(laterUUID), std::string::npos) << name;
  }
}

// Without an atomic exchange the installed path is empty between the two renames: the
// only moments a kill leaves no application at I, and then the previous one is whole
// under the backup name.
TEST(ReplacementCrash, WithoutAnExchangeOnlyTheMomentBetweenTheRenamesLeavesIEmpty) {
  const int steps = replacementSteps(true);
  ASSERT_EQ(steps, 9);
  for (int nth = 1; nth <= steps; ++nth) {
    SCOPED_TRACE("killed after change " + std::to_string(nth));
    ApplyScene scene;
    scene.fileSystem.exchangeUnsupported = true;
    ASSERT_TRUE(applyKilledAfter(scene, nth));

    const TreeSnapshot atInstalled = snapshotOf(scene.installed);
    if (nth == 3 || nth == 4) {  // after "rename I backup" and its sync
      EXPECT_TRUE(atInstalled.empty());
      EXPECT_TRUE(snapshotOf(scene.backup()) == scene.previousTree);
    } else {
      EXPECT_TRUE(atInstalled == scene.previousTree || atInstalled == scene.newTree);
    }
  }
}

}  // namespace
}  // namespace lw::test
