#pragma once
// Runs a piece of a test in a forked child, for crash tests: the child can be killed
// halfway (FaultInjectingFileSystem::killAtMutatingStep) while the parent survives to
// look at what it left on disk.
//
//   for (int step = 1;; ++step) {
//     ChildOutcome outcome = runInChild([&] {
//       FaultInjectingFileSystem faults{posix};
//       faults.killAtMutatingStep(step);
//       ...run the driver...
//     });
//     ...check the disk...
//     if (!outcome.killed()) break;  // the run got past its last step
//   }

#include <functional>

namespace lw::test {

struct ChildOutcome {
  int exitCode = -1;  // when it exited: 0 when body returned, 1 when it threw
  int signal = 0;     // when a signal ended it
  bool killed() const { return signal != 0; }
  bool succeeded() const { return signal == 0 && exitCode == 0; }
};

// Forks, runs body in the child and waits for it. The child never returns into the
// test runner: it ends with _exit (no atexit handlers, no flushing of the parent's
// buffers twice). GoogleTest assertions do not reach the parent from there; report
// through the exit status or the disk.
ChildOutcome runInChild(const std::function<void()>& body);

}  // namespace lw::test
