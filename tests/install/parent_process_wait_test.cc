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
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "support/fake_system_services.h"
#include "support/raised_case.h"
#include "support/test_platform.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when slept on, a probe that answers from a script
// (its last answer repeats) and a pidfd wait that gives a fixed answer (by default that
// it cannot wait, so the probe is used).
class ScriptedSystem final : public FakeSystemServices {
 public:
  explicit ScriptedSystem(std::vector<int> answers,
                          ProcessExitWait waited = ProcessExitWait::unavailable) {
    scriptClock(5'000s);  // any origin: only differences count
    answerProbes(std::move(answers));
    waitAnswer = waited;
  }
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

// Where the parent can be waited on, its answer stands and nothing is probed; the wait
// is given the whole 30 seconds.
TEST(WaitForParentExit, APidfdAnswerStandsWithoutProbing) {
  for (const auto& [waited, exits] : std::vector<std::pair<ProcessExitWait, bool>>{
           {ProcessExitWait::exited, true}, {ProcessExitWait::stillRunning, false}}) {
    SCOPED_TRACE(exits);
    PosixFileSystem fileSystem;
    ScriptedSystem system({0}, waited);
    TestPlatform parts{fileSystem, system};
    const auto error =
        raisedCase<UpdateInstallError>([&] { waitForParentExit(parts.platform, 4242); });
    EXPECT_EQ(error, exits ? std::nullopt : std::optional(UpdateInstallError::parentDidNotExit));
    EXPECT_EQ(system.waits, (std::vector<std::pair<std::int32_t, std::chrono::nanoseconds>>{
                                {4242, 30s}}));
    EXPECT_TRUE(system.probed.empty());
    EXPECT_TRUE(system.sleeps.empty());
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
    EXPECT_TRUE(system.waits.empty());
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

namespace lw::test {
namespace {

// The real services: a live parent holds the wait until it ends, or until the timeout.
TEST(WaitForParentExit, TheRealWaitEndsWithTheParentOrAtTheTimeout) {
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  TestPlatform parts{fileSystem, system};

  const pid_t exiting = ::fork();
  ASSERT_GE(exiting, 0);
  if (exiting == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  waitForParentExit(parts.platform, exiting);
  int status = 0;
  EXPECT_EQ(::waitpid(exiting, &status, WNOHANG), exiting);  // it had ended

  const pid_t staying = ::fork();
  ASSERT_GE(staying, 0);
  if (staying == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(raisedCase<UpdateInstallError>([&] { waitForParentExit(parts.platform, staying, 1s); }),
            UpdateInstallError::parentDidNotExit);
  EXPECT_EQ(::waitpid(staying, &status, WNOHANG), 0);  // still there
  ::kill(staying, SIGKILL);
  ::waitpid(staying, &status, 0);
}

}  // namespace
}  // namespace lw::test
