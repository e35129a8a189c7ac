// Crash safety of the replacement: a child process applies the update and is killed
// with SIGKILL right after its Nth file-system change, for every N. Whatever the moment,
// I must hold a complete, validly sealed application, and a later run from the same
// preparation must succeed.

#include <gtest/gtest.h>

#include "support/apply_install_scene.h"
#include "support/child_process.h"

namespace lw::test {
namespace {

constexpr const char* laterUUID = "99999999-8888-4777-8666-555555555555";

// Applies in a child killed just before its `step`th file-system change (so after all
// the changes before it). Returns whether the kill came, i.e. the run had that step.
bool applyKilledAt(ApplyScene& scene, int step, bool exchange = true) {
  const ChildOutcome outcome = runInChild([&] {
    if (!exchange) scene.withoutExchange();
    // The scene's own set-up made changes through the same file system.
    scene.faults.killAtMutatingStep(scene.faults.mutatingSteps() + step);
    scene.apply();
  });
  return outcome.killed();
}

// The number of file-system changes of a whole run, the removals after it included.
int applySteps(bool exchange) {
  ApplyScene scene;
  if (!exchange) scene.withoutExchange();
  const int before = scene.faults.mutatingSteps();
  scene.apply();
  return scene.faults.mutatingSteps() - before;
}

TEST(ReplacementCrash, AKillAtAnyStepLeavesACompleteApplicationAtIAndALaterRunSucceeds) {
  const int steps = applySteps(true);
  // copy, exchange, rename aside; the previous application emptied and removed; S
  // renamed aside, emptied and removed
  ASSERT_EQ(steps, 8);
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE("killed before change " + std::to_string(step));
    ApplyScene scene;
    ASSERT_TRUE(applyKilledAt(scene, step));

    const TreeSnapshot atInstalled = snapshotOf(scene.installed);
    EXPECT_TRUE(atInstalled == scene.previousTree || atInstalled == scene.newTree);
    EXPECT_TRUE(scene.codeSigning.sealIsValid(scene.installed));
    if (!exists(scene.staged)) {
      // Killed after S went aside: the new application was already in place.
      EXPECT_TRUE(atInstalled == scene.newTree);
      continue;
    }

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
// only moment a kill leaves no application at I, and then the previous one is whole
// under the backup name.
TEST(ReplacementCrash, WithoutAnExchangeOnlyTheMomentBetweenTheRenamesLeavesIEmpty) {
  const int steps = applySteps(false);
  // copy, refused exchange, rename, rename, then the removals as with an exchange
  ASSERT_EQ(steps, 9);
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE("killed before change " + std::to_string(step));
    ApplyScene scene;
    ASSERT_TRUE(applyKilledAt(scene, step, false));

    const TreeSnapshot atInstalled = snapshotOf(scene.installed);
    if (step == 4) {  // after "rename I backup", before "rename incoming I"
      EXPECT_TRUE(atInstalled.empty());
      EXPECT_TRUE(snapshotOf(scene.backup()) == scene.previousTree);
    } else {
      EXPECT_TRUE(atInstalled == scene.previousTree || atInstalled == scene.newTree);
    }
  }
}

}  // namespace
}  // namespace lw::test
