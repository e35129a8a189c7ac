#pragma once
// The system services of a Linux process (/proc, getrandom, pidfd), made once by main.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_services.h"

namespace lw {

class PosixSystemServices final : public SystemServices {
 public:
  // Reads /proc/self/exe once; throws std::system_error when it cannot be read.
  // Without a startup mask given, the process's current one counts as it.
  explicit PosixSystemServices(std::vector<std::string> startupEnvironment = {},
                               std::optional<std::uint32_t> startupFileCreationMask = {});
  std::uint32_t effectiveUserId() override;
  // The first three numbers of the kernel release (uname), missing ones as 0.
  std::string runningSystemVersionText() override;
  std::string randomUUID() override;
  std::chrono::nanoseconds monotonicNow() override;
  std::chrono::system_clock::time_point wallClockNow() override;
  void sleepFor(std::chrono::microseconds duration) override;
  int probeProcess(std::int32_t processIdentifier) override;
  // pidfd_open, then poll on it for the remaining time. unavailable when no pidfd can
  // be had (an old kernel's ENOSYS, a sandbox's EPERM, EMFILE, ...); exited when the
  // process is already gone (ESRCH).
  ProcessExitWait waitForProcessExit(std::int32_t processIdentifier,
                                     std::chrono::nanoseconds timeout) override;
  const std::string& executablePath() override { return executablePath_; }
  const std::vector<std::string>& startupEnvironment() override { return environment_; }
  std::uint32_t startupFileCreationMask() override { return fileCreationMask_; }

 private:
  std::string executablePath_;
  std::vector<std::string> environment_;
  std::uint32_t fileCreationMask_;
};

// "6.1.0-18-amd64" -> "6.1.0", "5.15" -> "5.15.0", "" -> "0.0.0": the leading
// dot-separated decimal numbers of a kernel release, always three, without leading
// zeros. A number too large for int64 ends the parse (it and the rest count as 0).
std::string systemVersionFromKernelRelease(std::string_view release);

// The process's file-creation mask, read without changing it (the Umask line of
// /proc/self/status); where that line is missing, by setting and restoring it.
std::uint32_t currentFileCreationMask();

// Fills bytes from the kernel's random source (getrandom); throws std::system_error.
void fillWithRandomBytes(std::span<std::byte> bytes);

}  // namespace lw
