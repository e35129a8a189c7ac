#pragma once
// The one fake of the system services for tests: it answers from whatever a test sets
// and forwards the rest to the real services; probes, sleeps and waits are recorded
// either way.
//
//   test::FakeSystemServices system;
//   system.systemVersion = "14.0.0";
//   system.uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
//   system.scriptClock(5'000s);  // the monotonic clock now moves only when slept on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/system_services.h"
#include "platform/system_services.h"

namespace lw::test {

class PrivateInstallation;

class FakeSystemServices : public ForwardingSystemServices {
 public:
  FakeSystemServices() : ForwardingSystemServices(real_) {}
  // Services whose executable is the private installation's program, so that a
  // Platform built from them (test::TestPlatform) uses its tools and anchors.
  explicit FakeSystemServices(const PrivateInstallation& installation);
  FakeSystemServices(const FakeSystemServices&) = delete;
  FakeSystemServices& operator=(const FakeSystemServices&) = delete;

  std::optional<std::uint32_t> userId;
  std::optional<std::string> systemVersion;
  // The first UUID handed out; then laterUUIDs in order, and uuid again once they run out.
  std::optional<std::string> uuid;
  std::vector<std::string> laterUUIDs;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> environment;
  std::optional<std::uint32_t> fileCreationMask;

  // Answers probes when set; `probeEvents`, when set, gets "probe <pid>" for each.
  std::function<int(std::int32_t)> probe;
  std::vector<std::string>* probeEvents = nullptr;
  // The pidfd wait's answer when set.
  std::optional<ProcessExitWait> waitAnswer;

  std::chrono::nanoseconds now{};  // the scripted clock, once scriptClock() was called
  std::vector<std::int32_t> probed;
  std::vector<std::chrono::microseconds> sleeps;
  std::vector<std::pair<std::int32_t, std::chrono::nanoseconds>> waits;

  // From now on the monotonic clock starts at `origin` and moves only when slept on.
  void scriptClock(std::chrono::nanoseconds origin = {}) {
    now = origin;
    clockScripted_ = true;
  }
  // Probes answer from a script, its last answer repeating.
  void answerProbes(std::vector<int> answers) {
    probe = [this, answers = std::move(answers)](std::int32_t) {
      return answers[std::min(probed.size() - 1, answers.size() - 1)];
    };
  }

  std::uint32_t effectiveUserId() override { return userId ? *userId : target_.effectiveUserId(); }
  std::string runningSystemVersionText() override {
    return systemVersion ? *systemVersion : target_.runningSystemVersionText();
  }
  std::string randomUUID() override {
    if (!uuid) return target_.randomUUID();
    if (handedOut_++ == 0 || laterUUIDs.empty()) return *uuid;
    std::string next = laterUUIDs.front();
    laterUUIDs.erase(laterUUIDs.begin());
    return next;
  }
  std::chrono::nanoseconds monotonicNow() override {
    return clockScripted_ ? now : target_.monotonicNow();
  }
  void sleepFor(std::chrono::microseconds duration) override {
    sleeps.push_back(duration);
    if (clockScripted_)
      now += duration;
    else
      target_.sleepFor(duration);
  }
  int probeProcess(std::int32_t processIdentifier) override {
    probed.push_back(processIdentifier);
    if (probeEvents) probeEvents->push_back("probe " + std::to_string(processIdentifier));
    return probe ? probe(processIdentifier) : target_.probeProcess(processIdentifier);
  }
  ProcessExitWait waitForProcessExit(std::int32_t processIdentifier,
                                     std::chrono::nanoseconds timeout) override {
    waits.emplace_back(processIdentifier, timeout);
    return waitAnswer ? *waitAnswer : target_.waitForProcessExit(processIdentifier, timeout);
  }
  const std::string& executablePath() override {
    return executable ? *executable : target_.executablePath();
  }
  const std::vector<std::string>& startupEnvironment() override {
    return environment ? *environment : target_.startupEnvironment();
  }
  std::uint32_t startupFileCreationMask() override {
    return fileCreationMask ? *fileCreationMask : target_.startupFileCreationMask();
  }

 private:
  PosixSystemServices real_;
  bool clockScripted_ = false;
  int handedOut_ = 0;
};

}  // namespace lw::test
