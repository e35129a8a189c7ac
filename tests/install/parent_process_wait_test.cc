// Waiting for the parent process on a clock the test controls: sleeping advances it,
// so the 30-second deadline costs no real time.

#include "install/parent_process_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "support/raised_case.h"
#include "support/test_platform.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when slept on, and a probe that answers from a
// script (its last answer repeats).
class ScriptedSystem final : public ForwardingSystemServices {
 public:
  explicit ScriptedSystem(std::vector<int> answers)
      : ForwardingSystemServices(real_), answers_(std::move(answers)) {}

  std::chrono::nanoseconds monotonicNow() override { return now; }
  void sleepFor(std::chrono::microseconds duration) override {
    sleeps.push_back(duration);
    now += duration;
  }
  int probeProcess(std::int32_t processIdentifier) override {
    probed.push_back(processIdentifier);
    const std::size_t index = std::min(probed.size() - 1, answers_.size() - 1);
    return answers_[index];
  }

  std::chrono::nanoseconds now = 5'000s;  // any origin: only differences count
  std::vector<std::int32_t> probed;
  std::vector<std::chrono::microseconds> sleeps;

 private:
  PosixSystemServices real_;
  std::vector<int> answers_;
};

struct WaitCase {
  const char* name;
  std::vector<int> answers;
  bool parentExits;
  std::size_t probes;
};

TEST(WaitForParentExit, ProbesAtOnceThenEvery200MillisecondsUntilGoneOrDeadline) {
  const std::vector<WaitCase> cases = {
      {"already gone: no sleep at all", {ESRCH}, true, 1},
      {"alive, then gone", {0, 0, ESRCH}, true, 3},
      {"someone else's process still counts as alive", {EPERM, EPERM, ESRCH}, true, 3},
      {"any other probe error keeps waiting", {EINVAL, ESRCH}, true, 2},
      // 30 s / 200 ms: probes at 0, 0.2, ..., 29.8 s; at 30 s the deadline has come.
      {"never exits", {0}, false, 150},
      {"never exits, not ours", {EPERM}, false, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixFileSystem fileSystem;
    ScriptedSystem system(c.answers);
    TestPlatform parts{fileSystem, system};
    const auto start = system.now;

    const auto error =
        raisedCase<UpdateInstallError>([&] { waitForParentExit(parts.platform, 4242); });

    EXPECT_EQ(error,
              c.parentExits ? std::nullopt : std::optional(UpdateInstallError::parentDidNotExit));
    EXPECT_EQ(system.probed.size(), c.probes);
    for (auto pid : system.probed) EXPECT_EQ(pid, 4242);
    // A sleep after every probe that did not find the process gone.
    EXPECT_EQ(system.sleeps.size(), c.parentExits ? c.probes - 1 : c.probes);
    for (auto sleep : system.sleeps) EXPECT_EQ(sleep, 200ms);
    if (!c.parentExits) {
      EXPECT_EQ(system.now - start, 30s);
    }
  }
}

TEST(WaitForParentExit, IdentifiersBelowTwoAreRefusedWithoutProbing) {
  for (std::int32_t pid : {1, 0, -1, -5}) {
    SCOPED_TRACE(pid);
    PosixFileSystem fileSystem;
    ScriptedSystem system({ESRCH});
    TestPlatform parts{fileSystem, system};
    EXPECT_EQ(raisedCase<UpdateInstallError>([&] { waitForParentExit(parts.platform, pid); }),
              UpdateInstallError::invalidCommand);
    EXPECT_TRUE(system.probed.empty());
  }
}

TEST(WaitForParentExit, TheRealProbeSeesAReapedChildAsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  PosixFileSystem fileSystem;
  PosixSystemServices system;
  TestPlatform parts{fileSystem, system};
  const auto before = std::chrono::steady_clock::now();
  waitForParentExit(parts.platform, child);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace lw::test
