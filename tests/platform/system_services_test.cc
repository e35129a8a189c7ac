#include "platform/linux/system_services.h"
#include "platform/system_services.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <set>

namespace lw {
namespace {

TEST(KernelRelease, GivesThreeDecimalNumbers) {
  struct Case {
    const char* release;
    const char* version;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15", "5.15.0"},
      {"5.15.0", "5.15.0"},
      {"6.18.44-fc-v3296", "6.18.44"},
      {"4.19.0.12", "4.19.0"},  // only the first three count
      {"6", "6.0.0"},
      {"6.", "6.0.0"},
      {"6.x.3", "6.0.0"},  // a missing number ends the version
      {"5.4.0rc1", "5.4.0"},
      {"6.07.010", "6.7.10"},  // leading zeros are dropped
      {"", "0.0.0"},
      {"linux", "0.0.0"},
      {"-6.1", "0.0.0"},
      {"9223372036854775807.1.2", "9223372036854775807.1.2"},
      {"1.9223372036854775808.2", "1.0.0"},  // beyond int64: it and the rest are 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(systemVersionFromKernelRelease(c.release), c.version) << '"' << c.release << '"';
}

TEST(PosixSystemServices, ReportsThisProcessAndSystem) {
  PosixSystemServices system;
  EXPECT_EQ(system.effectiveUserId(), ::geteuid());
  EXPECT_TRUE(
      std::regex_match(system.runningSystemVersionText(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST(PosixSystemServices, RandomUUIDsAreVersion4UpperCaseAndDistinct) {
  PosixSystemServices system;
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  // Also shows the fixed bits are set rather than merely possible: over 1000 UUIDs,
  // unset bits would show other values in those positions.
  for (int i = 0; i < 1000; ++i) {
    std::string uuid = system.randomUUID();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(PosixSystemServices, ProbeTellsALiveProcessFromAGoneOne) {
  PosixSystemServices system;
  EXPECT_EQ(system.probeProcess(::getpid()), 0);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Reaped, so the identifier names nothing (until the kernel hands it out again,
  // which takes a full wrap of the identifier space).
  EXPECT_EQ(system.probeProcess(child), ESRCH);
}

// The pidfd wait: an ended process is seen at once, reaped or not; a live one holds the
// wait until the timeout.
TEST(PosixSystemServices, WaitingForAnExitSeesTheEndWhetherReapedOrNot) {
  using namespace std::chrono_literals;
  PosixSystemServices system;
  EXPECT_EQ(system.waitForProcessExit(::getpid(), 50ms), ProcessExitWait::stillRunning);

  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(reaped, &status, 0), reaped);
  EXPECT_EQ(system.waitForProcessExit(reaped, 10s), ProcessExitWait::exited);

  // Ended but not yet reaped: a probe still finds the zombie, the pidfd knows better.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  EXPECT_EQ(system.waitForProcessExit(zombie, 10s), ProcessExitWait::exited);
  EXPECT_EQ(system.probeProcess(zombie), 0);
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);

  // Alive when the wait starts, ended while it lasts.
  const pid_t later = ::fork();
  if (later == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  EXPECT_EQ(system.waitForProcessExit(later, 10s), ProcessExitWait::exited);
  EXPECT_EQ(::waitpid(later, &status, WNOHANG), later);  // it had really ended
}

TEST(PosixSystemServices, SleepingAdvancesTheMonotonicClockAtLeastThatFar) {
  PosixSystemServices system;
  const std::chrono::nanoseconds before = system.monotonicNow();
  system.sleepFor(std::chrono::milliseconds(20));
  const std::chrono::nanoseconds after = system.monotonicNow();
  EXPECT_GE(after - before, std::chrono::milliseconds(20));
  system.sleepFor(std::chrono::microseconds(0));  // returns at once
  system.sleepFor(std::chrono::microseconds(-5));
  EXPECT_GE(system.monotonicNow(), after);
}

}  // namespace
}  // namespace lw
