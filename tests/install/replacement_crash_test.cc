// Crash safety of the replacement: a child process applies the update and is killed
// with SIGKILL right after its Nth file-system change, for every N, removals after the
// replacement included. Whatever the moment, I must hold a complete, validly sealed
// application, except between the two renames where no exchange exists; and a later
// run must bring everything to the end: the new application at I and nothing of the
// killed run left.

#include <gtest/gtest.h>

#include "install/abandoned_replacement_sweep.h"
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

// A later run from the same preparation when S is still there; otherwise the killed run
// had installed already, and what it left is swept by the next successful install.
void expectALaterRunToFinish(ApplyScene& scene, bool exchange) {
  if (!exchange) scene.withoutExchange();
  scene.system.uuid = laterUUID;
  if (exists(scene.staged)) {
    scene.apply();
  } else {
    EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
    UpdateInstaller::sweepAbandonedReplacements(scene.platform, scene.installed, scene.staged);
  }
  EXPECT_TRUE(snapshotOf(scene.installed) == scene.newTree);
  EXPECT_FALSE(exists(scene.staged));
  EXPECT_TRUE(hiddenItemsIn(scene.destination).empty());
  EXPECT_TRUE(hiddenItemsIn(scene.staging).empty());
}

TEST(ReplacementCrash, AKillAtAnyStepLeavesACompleteApplicationAtIAndALaterRunFinishes) {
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
    expectALaterRunToFinish(scene, true);
  }
}

// Without an atomic exchange the installed path is empty between the two renames: the
// only moment a kill leaves no application at I, and then the previous one is whole
// under the backup name, where the next run finds it and moves it back first.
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
    expectALaterRunToFinish(scene, false);
  }
}

}  // namespace
}  // namespace lw::test
