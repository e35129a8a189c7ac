// A check run beside the steps that follow it is reported as if it had come first.

#include "install/preceding_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace lw {
namespace {

// What beside() raised, by its message; "" when it returned.
std::string raisedBy(PrecedingCheck& check, const std::function<void()>& steps) {
  try {
    check.beside(steps);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(PrecedingCheck, ItsFailureReplacesWhatTheStepsBesideItRaised) {
  struct Case {
    bool checkFails;
    bool stepsFail;
    const char* raised;
  };
  for (const Case& c : {Case{false, false, ""}, Case{false, true, "steps"},
                        Case{true, false, "check"}, Case{true, true, "check"}}) {
    SCOPED_TRACE(std::string(c.checkFails ? "check fails" : "check passes") + ", " +
                 (c.stepsFail ? "steps fail" : "steps pass"));
    std::atomic<int> runs = 0;
    PrecedingCheck check([&] {
      ++runs;
      if (c.checkFails) throw std::runtime_error("check");
    });
    EXPECT_EQ(raisedBy(check, [&] {
                if (c.stepsFail) throw std::runtime_error("steps");
              }),
              std::string(c.raised));
    // Joined again, as a later step does: the same outcome, from the one run.
    EXPECT_EQ(raisedBy(check, [] {}), std::string(c.checkFails ? "check" : ""));
    EXPECT_EQ(runs, 1);
  }
}

// The steps run while the check still runs: the check waits for them to start.
TEST(PrecedingCheck, TheStepsRunWhileTheCheckDoes) {
  std::promise<void> stepsStarted;
  std::future<void> started = stepsStarted.get_future();
  PrecedingCheck check([&] {
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw std::runtime_error("the steps did not run beside the check");
  });
  EXPECT_EQ(raisedBy(check, [&] { stepsStarted.set_value(); }), "");
}

}  // namespace
}  // namespace lw
