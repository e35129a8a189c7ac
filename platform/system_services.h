#pragma once
// Operating-system facts, time, processes and randomness, behind a seam so tests can
// fix them. ForwardingSystemServices lets a test double override one call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// How a wait for another process to end came out.
enum class ProcessExitWait {
  exited,       // it has ended (a zombie not yet reaped has ended too)
  stillRunning, // the time ran out first
  unavailable,  // no way to wait on it here: the caller probes instead
};

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual std::uint32_t effectiveUserId() = 0;
  // The running system's version as "major.minor.patch" in decimal.
  virtual std::string runningSystemVersionText() = 0;
  // A random (version 4) UUID in its 36-character upper-case form.
  virtual std::string randomUUID() = 0;

  // A clock that never jumps (CLOCK_MONOTONIC); only differences mean anything.
  virtual std::chrono::nanoseconds monotonicNow() = 0;
  // The wall clock, for time stamps written into records.
  virtual std::chrono::system_clock::time_point wallClockNow() = 0;
  // Sleeps for at least `duration` (resumes after EINTR).
  virtual void sleepFor(std::chrono::microseconds duration) = 0;
  // kill(pid, 0): 0 when the process exists and may be signalled, else the errno
  // (ESRCH: no such process; EPERM: it exists but belongs to someone else).
  virtual int probeProcess(std::int32_t processIdentifier) = 0;
  // Waits up to `timeout` for the process to end, woken by its exit rather than by
  // polling. The default has no such means and answers unavailable at once.
  virtual ProcessExitWait waitForProcessExit(std::int32_t processIdentifier,
                                             std::chrono::nanoseconds timeout) {
    (void)processIdentifier;
    (void)timeout;
    return ProcessExitWait::unavailable;
  }
  // The absolute path of this program's own executable, resolved once at start-up.
  virtual const std::string& executablePath() = 0;
  // The environment the program was started with ("NAME=value" entries). The process
  // itself runs with an empty one; only the relaunched application gets this back.
  virtual const std::vector<std::string>& startupEnvironment() = 0;
  // The file-creation mask (umask) the program was started with, before it made its
  // own private; only the relaunched application gets it back.
  virtual std::uint32_t startupFileCreationMask() = 0;
};

// Forwards every call to another SystemServices; subclass it to change one call.
class ForwardingSystemServices : public SystemServices {
 public:
  explicit ForwardingSystemServices(SystemServices& target) : target_(target) {}
  std::uint32_t effectiveUserId() override { return target_.effectiveUserId(); }
  std::string runningSystemVersionText() override { return target_.runningSystemVersionText(); }
  std::string randomUUID() override { return target_.randomUUID(); }
  std::chrono::nanoseconds monotonicNow() override { return target_.monotonicNow(); }
  std::chrono::system_clock::time_point wallClockNow() override { return target_.wallClockNow(); }
  void sleepFor(std::chrono::microseconds duration) override { target_.sleepFor(duration); }
  int probeProcess(std::int32_t processIdentifier) override {
    return target_.probeProcess(processIdentifier);
  }
  ProcessExitWait waitForProcessExit(std::int32_t processIdentifier,
                                     std::chrono::nanoseconds timeout) override {
    return target_.waitForProcessExit(processIdentifier, timeout);
  }
  const std::string& executablePath() override { return target_.executablePath(); }
  const std::vector<std::string>& startupEnvironment() override {
    return target_.startupEnvironment();
  }
  std::uint32_t startupFileCreationMask() override { return target_.startupFileCreationMask(); }

 protected:
  SystemServices& target_;
};

}  // namespace lw
